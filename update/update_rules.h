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

// True exactly when the own version reads as a smaller float than the remote one and the remote one
// is a finite number: a version that reads as infinity could never be held or outgrown.
bool IsUpdateDue(const char* ownVersion, const char* remoteVersion);

// The files of a replacement, in the run folder: the download, the old program kept aside while
// the new one is on probation, the probation mark (the version under trial, one line), the hold
// (versions rolled back, one per line) and the script.
constexpr char kUpdateFileName[] = "DAVAVI5.exe.tmp";
// Where a patch for the own version is saved while it is fetched (see update/patch.h).
constexpr char kPatchFileName[] = "DAVAVI5.exe.patch";
constexpr char kAsideFileName[] = "DAVAVI5.exe.bak";
constexpr char kProbationMarkName[] = "DAVAVI5.exe.try";
constexpr char kHoldFileName[] = "DAVAVI5.exe.hold";
constexpr char kScriptFileName[] = "5update.bat";
// The environment that hands the script the program's file name and process id (the name never
// stands in the script's text, so no code page comes between it and the interpreter), and that
// tells a program started by the script that it is on probation.
constexpr char kScriptProgramVariable[] = "TILVORO_PROGRAM";
constexpr char kScriptProcessVariable[] = "TILVORO_PROCESS";
// The probation variable names the version the script started on probation.
constexpr char kProbationVariable[] = "TILVORO_ON_PROBATION";
// Set for every program the script starts: it takes over as the running copy of the program file
// while the script still holds the program's single-copy object (shell/single_copy.h).
constexpr char kHandoverVariable[] = "TILVORO_HANDOVER";
// Set for the one run of the old program's aside copy that watches the new program's probation
// (update/probation.h, WatchProbation).
constexpr char kWatchVariable[] = "TILVORO_WATCH";

// How often the replacement script tries to copy or move a file that is held, about a second
// apart, before it gives up.
constexpr int kReplacementTries = 25;

// How the script reads the program's name from the environment. Windows' interpreter inserts a
// variable's value as it is; Wine's looks at the inserted text again and takes its % (or, when
// expanded with !, its !) for further variables. So a name with % is read with delayed
// expansion (!TILVORO_PROGRAM!), any other with %TILVORO_PROGRAM%.
enum class NameExpansion { kPercent, kDelayed };

// The replacement script (lines end in CR LF, the last one without), the same for every program
// name read the same way: it ends the program by its process id, keeps a copy of it aside,
// replaces its file with the download without the name ever going missing and has the aside copy
// start the new program on probation and watch it. Should that end before it confirms itself,
// with any code but 0, or stay unconfirmed past the deadline, the old program is put back and
// started; the mark stays for it, and it holds the version. The script is run by
// `cmd.exe /d /v:off /c` (see RunReplacementScript) and works in its own folder whatever the
// interpreter was started in.
std::string BuildReplacementScript(NameExpansion expansion);

// What a program makes of the probation mark beside it at start.
enum class ProbationFinding {
    kNone,         // no mark
    kOnProbation,  // the mark and the script's probation variable name this version: it is on trial
    kFailed,       // the mark names another version, which failed; this one is the program it replaced
    kNotOwn,       // a probation is under way, but not this program's: a second copy; it touches nothing
    // The mark names this version, the aside copy stands beside it, and no probation is under way
    // (the script and its watch were ended: a logoff, a reboot, a power loss): it was never
    // confirmed, so it counts as failed and hands over to the old program.
    kInterrupted,
    // No probation under way and nothing to go back to (the aside copy gone: the confirmation
    // was cut short after removing it), or a mark that names no version: only the mark goes.
    kStale,
};

// markText: the mark's bytes (markExists false: no mark); probationVariable: the variable's value
// (empty when it is not set); soleCopy: this program is the one running copy of its file and not
// started by the script, so no script nor probation of the file is under way; asideExists: the
// aside copy stands in the folder.
ProbationFinding ReadProbationFinding(bool markExists, const std::string& markText,
                                      const std::string& probationVariable, float ownVersion, bool soleCopy,
                                      bool asideExists);

// A version number as the shortest text that reads back as the same float.
std::string FormatVersionNumber(float version);

// Whether the hold (lines of version numbers) names version.
bool IsVersionHeld(const std::string& hold, float version);

// The hold with the mark's version added, unless it names it already; a mark that holds no finite
// number leaves the hold as it is.
std::string AddHeldVersion(const std::string& hold, const std::string& markText);

// The hold without the versions that ownVersion has outgrown: one normalised line per version
// still above it, empty when none is.
std::string DropOutgrownVersions(const std::string& hold, float ownVersion);
