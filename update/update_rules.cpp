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

// Bytes the command interpreter treats specially in an argument (or splits arguments at).
bool NeedsQuoting(const char* name) {
    static const char kSpecial[] = " \t&|<>^()%!,;=\"";
    for (const char* p = name; *p != '\0'; ++p) {
        const unsigned char byte = static_cast<unsigned char>(*p);
        if (byte < 0x20 || byte == 0x7F || std::strchr(kSpecial, *p) != nullptr) return true;
    }
    return false;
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
    return ReadVersionNumber(ownVersion) < ReadVersionNumber(remoteVersion);
}

std::string QuoteForScript(const char* programFileName) {
    const char* name = programFileName != nullptr ? programFileName : "";
    if (!NeedsQuoting(name)) return name;
    // Inside quotes the interpreter takes blanks, & ^ ( ) < > | literally; % is expanded before
    // quotes are looked at, so it is doubled.
    std::string quoted = "\"";
    for (const char* p = name; *p != '\0'; ++p) {
        quoted += *p;
        if (*p == '%') quoted += '%';
    }
    quoted += '"';
    return quoted;
}

std::string BuildReplacementScript(const char* programFileName) {
    const std::string name = QuoteForScript(programFileName);
    // start takes a first quoted argument for the window title, so a quoted name needs an empty
    // title in front of it.
    const std::string startTarget = name.empty() || name[0] != '"' ? name : "\"\" " + name;
    const std::string tries = std::to_string(kReplacementTries);
    // The program's name never goes missing: move /y puts the new file in place of the old one in
    // one step, and only when it can; until then the old program stays where it is. A file that
    // is briefly held (a virus scanner reading the fresh program, the killed program not yet gone)
    // makes the move fail, so it is tried again about once a second. ping is the one wait every
    // version of the command interpreter has; it waits a second between its two echoes. When the
    // tries run out, the old program is started again and the download waits for the next start.
    const std::string lines[] = {
        "@echo off",
        "Taskkill /f /im " + name,
        "set tries=0",
        ":replace",
        "move /y DAVAVI5.exe.tmp " + name + " >nul 2>nul",
        "if not exist DAVAVI5.exe.tmp goto start",
        "set /a tries+=1",
        "if %tries% geq " + tries + " goto start",
        "ping -n 2 127.0.0.1 >nul",
        "goto replace",
        ":start",
        "start " + startTarget,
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
