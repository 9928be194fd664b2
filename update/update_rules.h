// Platform-free rules of the online update: reading version numbers and writing the replacement
// script. Texts are bytes in the ANSI code page (GBK).
#pragma once

#include <string>

// The GBK full-width forms of ASCII characters (A3 A1..A3 FE) become their ASCII forms, the
// ideographic space (A1 A1) a blank, A1 AB a tilde and A1 EE / A1 EF an asterisk. Every other
// byte and double-byte character stays; a lead byte at the very end is dropped. Null reads as empty.
std::string MapFullWidthForms(const char* text);

// The number at the start of text as atof reads it in the "C" locale: white space skipped, an
// optional sign, digits with an optional point, an optional exponent; 0 without digits.
double ConvertTextToDouble(const char* text);

// A version number: the full-width mapping, then ConvertTextToDouble, narrowed to a float.
float ReadVersionNumber(const char* text);

// True exactly when the own version reads as a smaller float than the remote one.
bool IsUpdateDue(const char* ownVersion, const char* remoteVersion);

// The name as the replacement script writes it: unchanged when the command interpreter reads
// it literally, otherwise in double quotes with every % doubled.
std::string QuoteForScript(const char* programFileName);

// How often the replacement script tries to put the new program in place, about a second apart,
// before it gives up and starts the old program again.
constexpr int kReplacementTries = 25;

// The replacement script for the program file programFileName (lines end in CR LF, the last one
// without): it ends the program, replaces its file with "DAVAVI5.exe.tmp" without the name ever
// going missing, and starts whichever program then stands under the name.
std::string BuildReplacementScript(const char* programFileName);
