#include "update/update_rules.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "shell/text.h"

namespace {

bool IsCSpace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The ASCII byte a double-byte character of the symbol rows stands for, or 0 when it stays.
char MapDoubleByte(unsigned char lead, unsigned char trail) {
    if (lead == 0xA3 && trail >= 0xA1 && trail <= 0xFE) return static_cast<char>(trail - 0x80);
    if (lead != 0xA1) return 0;
    switch (trail) {
        case 0xA1:
            return ' ';
        case 0xAB:
            return '~';
        case 0xEE:
        case 0xEF:
            return '*';
        default:
            return 0;
    }
}

// For a number out of a double's range: true when it overflows (atof gives HUGE_VAL), false
// when it underflows (atof gives 0). The range is so wide that the decimal position of the first
// significant digit plus the exponent tells the two apart.
bool ReadsAboveOne(const char* number, size_t integerDigits, size_t fractionDigits) {
    long long position = 0;
    const char* fraction = number + integerDigits + 1;
    size_t i = 0;
    while (i < integerDigits && number[i] == '0') ++i;
    if (i < integerDigits) {
        position = static_cast<long long>(integerDigits - i);
    } else {
        size_t j = 0;
        while (j < fractionDigits && fraction[j] == '0') ++j;
        position = -static_cast<long long>(j);
    }
    const char* exponent = number + integerDigits + (number[integerDigits] == '.' ? 1 + fractionDigits : 0);
    if (*exponent == 'e' || *exponent == 'E') {
        ++exponent;
        const bool negative = *exponent == '-';
        if (*exponent == '+' || *exponent == '-') ++exponent;
        long long value = 0;
        for (; IsDigit(*exponent); ++exponent) value = std::min(value * 10 + (*exponent - '0'), 1000000LL);
        position += negative ? -value : value;
    }
    return position > 0;
}

}  // namespace

std::string MapFullWidthForms(const char* text) {
    std::string mapped;
    if (text == nullptr) return mapped;
    for (const char* p = text; *p != '\0';) {
        const unsigned char byte = static_cast<unsigned char>(*p);
        if (!IsLeadByte(byte)) {
            mapped += *p++;
            continue;
        }
        if (p[1] == '\0') break;  // a lead byte without its trail byte is dropped
        const char ascii = MapDoubleByte(byte, static_cast<unsigned char>(p[1]));
        if (ascii != 0) {
            mapped += ascii;
        } else {
            mapped.append(p, 2);
        }
        p += 2;
    }
    return mapped;
}

double ConvertTextToDouble(const char* text) {
    if (text == nullptr) return 0.0;
    const char* p = text;
    while (IsCSpace(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';

    // The longest prefix of the form digits [. digits] [e [sign] digits], read without its
    // sign so that from_chars (locale-free) can read it.
    const char* start = p;
    while (IsDigit(*p)) ++p;
    const size_t integerDigits = static_cast<size_t>(p - start);
    size_t fractionDigits = 0;
    if (*p == '.') {
        const char* fraction = ++p;
        while (IsDigit(*p)) ++p;
        fractionDigits = static_cast<size_t>(p - fraction);
    }
    if (integerDigits + fractionDigits == 0) return 0.0;
    if (*p == 'e' || *p == 'E') {
        const char* exponent = p + 1;
        if (*exponent == '+' || *exponent == '-') ++exponent;
        if (IsDigit(*exponent)) {
            p = exponent;
            while (IsDigit(*p)) ++p;
        }
    }

    double value = 0.0;
    const std::from_chars_result result = std::from_chars(start, p, value, std::chars_format::general);
    if (result.ec == std::errc::result_out_of_range) {
        value = ReadsAboveOne(start, integerDigits, fractionDigits) ? HUGE_VAL : 0.0;
    }
    return negative ? -value : value;
}

float ReadVersionNumber(const char* text) {
    return static_cast<float>(ConvertTextToDouble(MapFullWidthForms(text).c_str()));
}

bool IsUpdateDue(const char* ownVersion, const char* remoteVersion) {
    const float remote = ReadVersionNumber(remoteVersion);
    return std::isfinite(remote) && ReadVersionNumber(ownVersion) < remote;
}

std::string BuildReplacementScript(NameExpansion expansion) {
    const bool delayed = expansion == NameExpansion::kDelayed;
    const char* const sign = delayed ? "!" : "%";
    const std::string program = std::string("\"") + sign + kScriptProgramVariable + sign + "\"";
    const std::string aside = kAsideFileName;
    const std::string mark = kProbationMarkName;
    const std::string update = kUpdateFileName;
    const std::string tries = std::to_string(kReplacementTries);
    // A held file (a virus scanner reading the fresh program, the ended program not yet gone)
    // makes a copy or move fail; it is tried again about once a second. ping is the one wait every
    // version of the interpreter has: a second between its two echoes.
    const std::string retry[] = {"set /a tries+=1", "ping -n 2 127.0.0.1 >nul"};
    // The old program, started again, must not take itself for a program on probation, nor hand
    // the script's variables to what it starts. The name's variable goes on the line that starts
    // it, which reads it before the line runs; read with delayed expansion it is read as the line
    // runs, so there the program drops it itself.
    const std::string clear[] = {std::string("set ") + kProbationVariable + "=",
                                 std::string("set ") + kScriptProcessVariable + "="};
    const std::string restart =
        delayed ? "start \"\" " + program
                : std::string("set ") + kScriptProgramVariable + "=& start \"\" " + program;
    const std::string lines[] = {
        "@echo off",
        // Every name below is relative: the script works in its own folder, the run folder,
        // whatever folder the interpreter started in. Read before delayed expansion is on, so a
        // folder with ! keeps it.
        delayed ? "cd /d \"%~dp0\"\r\nsetlocal EnableDelayedExpansion" : "cd /d \"%~dp0\"",
        std::string("taskkill /f /pid %") + kScriptProcessVariable + "% >nul 2>nul",
        // The old program is kept aside first: without that copy nothing is installed.
        "set tries=0",
        ":aside",
        "copy /b /y " + program + " " + aside + " >nul 2>nul",
        "if not errorlevel 1 goto replace",
        retry[0],
        "if %tries% geq " + tries + " goto keep",
        retry[1],
        "goto aside",
        // move /y puts the new file in place of the old one in one step, so the name always
        // stands for one of the two.
        ":replace",
        "set tries=0",
        ":move",
        "move /y " + update + " " + program + " >nul 2>nul",
        "if not exist " + update + " goto try",
        retry[0],
        "if %tries% geq " + tries + " goto keep",
        retry[1],
        "goto move",
        ":keep",
        "del " + aside + " >nul 2>nul",
        "del " + mark + " >nul 2>nul",
        clear[0],
        clear[1],
        restart,
        "goto end",
        // The old program, from its aside copy, starts the new one and waits for it, up to the
        // probation's deadline; its code is the new program's exit code (negative for a crash,
        // also for a program that cannot be loaded), or 1 when it ended a program that stayed
        // unconfirmed. Run as a plain command, which the interpreter waits for (start would look
        // for a program for the .bak ending). A program that confirmed itself has removed the
        // mark (and normally ended this interpreter); 0 is a user who quit at once.
        ":try",
        std::string("set ") + kWatchVariable + "=1",
        aside,
        "set code=%errorlevel%",
        std::string("set ") + kWatchVariable + "=",
        "if not exist " + mark + " goto end",
        "if \"%code%\"==\"0\" goto kept",
        // The mark stays until the old program, started again, has written the version into the
        // hold in one step: should the interpreter end anywhere from here (logoff, shutdown, a
        // killed process), the next start still finds the failed version named.
        "set tries=0",
        ":back",
        "move /y " + aside + " " + program + " >nul 2>nul",
        "if not exist " + aside + " goto restart",
        retry[0],
        "if %tries% geq " + tries + " goto stranded",
        retry[1],
        "goto back",
        ":restart",
        clear[0],
        clear[1],
        restart,
        "goto end",
        // The name stays held: the old program runs from its aside copy, which puts itself back
        // under the name once it can, with the mark and the name (kept for it) to go by. Started
        // directly, not through start, since start would look for a program for the .bak ending.
        ":stranded",
        clear[0],
        clear[1],
        aside,
        "goto end",
        ":kept",
        "del " + aside + " >nul 2>nul",
        "del " + mark + " >nul 2>nul",
        ":end",
        "Del %0",
        "Exit",
    };
    std::string script;
    for (const std::string& line : lines) {
        if (!script.empty()) script += "\r\n";
        script += line;
    }
    return script;
}

std::string FormatVersionNumber(float version) {
    char text[32];
    const std::to_chars_result result = std::to_chars(text, text + sizeof(text), version);
    return std::string(text, result.ptr);
}

namespace {

bool HoldsNumber(const std::string& text) {
    return text.find_first_of("0123456789") != std::string::npos;
}

// Calls take(version) for each line of the hold that reads as a number.
template <typename Take>
void ForEachHeldVersion(const std::string& hold, Take take) {
    size_t start = 0;
    while (start < hold.size()) {
        size_t end = hold.find('\n', start);
        if (end == std::string::npos) end = hold.size();
        const std::string line = hold.substr(start, end - start);
        if (HoldsNumber(line)) take(ReadVersionNumber(line.c_str()));
        start = end + 1;
    }
}

}  // namespace

ProbationFinding ReadProbationFinding(bool markExists, const std::string& markText,
                                      const std::string& probationVariable, float ownVersion, bool soleCopy,
                                      bool asideExists) {
    if (!markExists) return ProbationFinding::kNone;
    // The mark is written whole or not at all; one without a number (torn by a writer that did
    // not, or not ours) names no version, so it proves no failure and nothing is removed for it
    // but itself.
    if (!HoldsNumber(markText)) return soleCopy ? ProbationFinding::kStale : ProbationFinding::kNotOwn;
    if (ReadVersionNumber(markText.c_str()) != ownVersion) return ProbationFinding::kFailed;
    const bool startedForIt =
        HoldsNumber(probationVariable) && ReadVersionNumber(probationVariable.c_str()) == ownVersion;
    if (startedForIt) return ProbationFinding::kOnProbation;
    if (!soleCopy) return ProbationFinding::kNotOwn;
    return asideExists ? ProbationFinding::kInterrupted : ProbationFinding::kStale;
}

std::string AddHeldVersion(const std::string& hold, const std::string& markText) {
    const float version = ReadVersionNumber(markText.c_str());
    if (!HoldsNumber(markText) || !std::isfinite(version) || IsVersionHeld(hold, version)) return hold;
    std::string added = hold;
    if (!added.empty() && added.back() != '\n') added += "\r\n";
    return added + FormatVersionNumber(version) + "\r\n";
}

bool IsVersionHeld(const std::string& hold, float version) {
    bool held = false;
    ForEachHeldVersion(hold, [&](float heldVersion) { held = held || heldVersion == version; });
    return held;
}

std::string DropOutgrownVersions(const std::string& hold, float ownVersion) {
    std::string kept;
    ForEachHeldVersion(hold, [&](float heldVersion) {
        if (heldVersion > ownVersion) kept += FormatVersionNumber(heldVersion) + "\r\n";
    });
    return kept;
}
