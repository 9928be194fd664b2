// Text helpers every subsystem shares: owned zero-terminated texts, and the byte rules of texts
// in the system's ANSI code page (GBK).
#pragma once

#include <string>
#include <string_view>

// A new copy of text (null reads as empty); released with ReleaseText.
char* CopyText(const char* text);
// Releasing null does nothing.
void ReleaseText(char* text);

// '0' to '9' only, whatever the locale.
bool IsDigit(char c);
// The first byte of a GBK double-byte character.
bool IsLeadByte(unsigned char byte);
// a and b hold the same bytes once ASCII letters are folded to one case.
bool EqualsIgnoringCase(std::string_view a, std::string_view b);

// What TrimText takes off either end of a text, and how it reads the text.
enum class TrimRule {
    // HTTP header values, which are bytes rather than GBK texts: spaces, tabs and CRs, byte by byte.
    kHeaderBlanks,
    // GBK texts: ASCII spaces (20) and ideographic spaces (A1 A1); tabs, line ends and everything
    // else stay. The text is read in whole characters, so a double-byte character is never split
    // and the A1 A1 inside two neighbouring characters is no space.
    kSpaces,
};

// text without the blanks of rule at either end.
std::string TrimText(std::string_view text, TrimRule rule);
