#include "update/update_rules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace {

struct VersionCase {
    const char* remote;  // null: the key is missing
    bool due;
};

// Own version "0.1" against the remote one.
const VersionCase kVersionCases[] = {
    {"0.1", false},
    {"0.10", false},
    {"0.1000000001", false},
    {"0.1000001", true},
    {"0.2", true},
    {"1.0", true},
    {"3.5", true},
    {"1,5", true},
    {"\xA3\xB0\xA3\xAE\xA3\xB2", true},  // full-width 0.2
    {"\xA1\xA1\xA3\xB1", true},          // ideographic space, full-width 1
    {"\xA3\xAD\xA3\xB1", false},         // full-width -1
    {"", false},
    {nullptr, false},
    {"-1", false},
    {"version", false},
    {"\xB0\xA1"
     "2",
     false},  // a Chinese character before the digit
    {"  0.2", true},
    {"\t\n0.2x", true},
    {"0.2\xB0", true},  // lead byte at the end dropped
    {"0.05", false},
    {"1e-1", false},
    {"2e-1", true},
    // A version that reads as infinity could never be held or outgrown: never due.
    {"1e999", false},
    {"1e39", false},
    {"12345678901234567890123456789012345678901", false},  // 41 digits
    {"1e38", true},
    {"3.4e38", true},
    {"-1e999", false},
    {"1e-999", false},
};

TEST(UpdateRules, VersionTable) {
    for (const VersionCase& c : kVersionCases) {
        EXPECT_EQ(IsUpdateDue("0.1", c.remote), c.due) << (c.remote != nullptr ? c.remote : "(missing)");
    }
}

TEST(UpdateRules, VersionsCompareAsFloats) {
    EXPECT_EQ(ReadVersionNumber("0.1"), 0.1f);
    EXPECT_EQ(ReadVersionNumber("0.1000000001"), 0.1f);
    EXPECT_GT(ReadVersionNumber("0.1000001"), 0.1f);
    EXPECT_EQ(ReadVersionNumber("\xA3\xB3\xA3\xAE\xA3\xB5"), 3.5f);
    EXPECT_EQ(ReadVersionNumber("1,5"), 1.0f);
    EXPECT_TRUE(std::isinf(ReadVersionNumber("1e39")));  // fits a double, not a float
}

struct MappingCase {
    const char* text;
    const char* mapped;
};

const MappingCase kMappingCases[] = {
    {"\xA3\xB0\xA3\xB9\xA3\xAE\xA3\xAD\xA3\xAB", "09.-+"},
    {"\xA3\xC1\xA3\xE1\xA3\xA1\xA3\xFE", "Aa!~"},
    {"\xA1\xA1x\xA1\xA1", " x "},
    {"\xA1\xAB\xA1\xEE\xA1\xEF", "~**"},
    {"\xA1\xA2\xB0\xA1\xA3\xA0", "\xA1\xA2\xB0\xA1\xA3\xA0"},  // other double-byte characters stay
    {"1\xA3", "1"},                                            // lead byte at the very end
    {"a\x80"
     "b\xFF",
     "a\x80"
     "b\xFF"},                     // not lead bytes
    {"\xB0\xA3\xB1", "\xB0\xA3"},  // A3 here is a trail byte; B1 is a lone lead byte
    {"", ""},
};

TEST(UpdateRules, FullWidthMapping) {
    for (const MappingCase& c : kMappingCases) EXPECT_EQ(MapFullWidthForms(c.text), c.mapped) << c.text;
    EXPECT_EQ(MapFullWidthForms(nullptr), "");
}

TEST(UpdateRules, ConversionFollowsAtofGrammar) {
    const struct {
        const char* text;
        double value;
    } cases[] = {
        {"", 0.0},
        {".", 0.0},
        {"-", 0.0},
        {"+.5", 0.5},
        {"5.", 5.0},
        {"-2.5e1x", -25.0},
        {"2e", 2.0},
        {"2e+", 2.0},
        {"2E-2", 0.02},
        {" \v\f\r7", 7.0},
        {"1 2", 1.0},
        {"0x10", 0.0},
        {"e5", 0.0},
        {"--1", 0.0},
        {"007.50", 7.5},
        {"1e400", HUGE_VAL},
        {"-1e400", -HUGE_VAL},
        {"1e-400", 0.0},
        {"0.000e999999999999", 0.0},
    };
    for (const auto& c : cases) EXPECT_EQ(ConvertTextToDouble(c.text), c.value) << c.text;
    EXPECT_EQ(ConvertTextToDouble(nullptr), 0.0);
}

TEST(UpdateRules, ConversionMatchesPlatformAtof) {
    // Decimal forms only: the platform's atof may also read hexadecimal, infinities or a D exponent.
    const char* texts[] = {"0.1",
                           "0.10",
                           "0.1000000001",
                           "0.1000001",
                           "3.5",
                           "1,5",
                           "  -0.25e-3z",
                           "123456789012345678901234567890",
                           "1.7976931348623157e308",
                           "4.9e-324",
                           "2.2250738585072011e-308",
                           ".000000000000000000000000000000001",
                           "1e",
                           "+"};
    for (const char* text : texts) EXPECT_EQ(ConvertTextToDouble(text), std::atof(text)) << text;
}

std::vector<std::string> SplitLines(const std::string& script) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = script.find("\r\n", start)) != std::string::npos; start = end + 2) {
        lines.push_back(script.substr(start, end - start));
    }
    lines.push_back(script.substr(start));
    return lines;
}

size_t CountOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// The script's text holds no name, so no code page can change how the interpreter reads it; its
// run is tested under Wine (update_replacement_script).
TEST(UpdateRules, ScriptIsPlainAsciiWithEveryJumpTargetInIt) {
    const struct {
        NameExpansion expansion;
        const char* program;  // how the script names the program
        size_t killLine;
    } cases[] = {
        {NameExpansion::kPercent, "\"%TILVORO_PROGRAM%\"", 2},
        {NameExpansion::kDelayed, "\"!TILVORO_PROGRAM!\"", 3},
    };
    for (const auto& c : cases) {
        const std::string script = BuildReplacementScript(c.expansion);
        for (const char ch : script) {
            EXPECT_TRUE(ch == '\r' || ch == '\n' || (ch >= 0x20 && ch < 0x7F)) << static_cast<int>(ch);
        }
        EXPECT_EQ(script.find("\r\n\r\n"), std::string::npos);
        EXPECT_EQ(script.compare(0, 11, "@echo off\r\n"), 0);
        EXPECT_EQ(script.compare(script.size() - 12, 12, "Del %0\r\nExit"), 0);
        EXPECT_EQ(script.find("setlocal EnableDelayedExpansion") != std::string::npos,
                  c.expansion == NameExpansion::kDelayed);

        const std::vector<std::string> lines = SplitLines(script);
        // It works in its own folder, which it reads before delayed expansion could take a ! out.
        EXPECT_EQ(lines[1], "cd /d \"%~dp0\"");
        std::set<std::string> labels;
        for (const std::string& line : lines) {
            if (line[0] == ':') {
                EXPECT_TRUE(labels.insert(line.substr(1)).second) << line;
            }
        }
        for (const std::string& line : lines) {
            const size_t jump = line.find("goto ");
            if (jump != std::string::npos) {
                EXPECT_EQ(labels.count(line.substr(jump + 5)), 1u) << line;
            }
        }
        // The program is ended by its own process id, never by its image name, and never deleted.
        EXPECT_EQ(lines[c.killLine], "taskkill /f /pid %TILVORO_PROCESS% >nul 2>nul");
        EXPECT_EQ(script.find("/im"), std::string::npos);
        EXPECT_EQ(script.find(std::string("del ") + c.program), std::string::npos);
        // Every mention of the name is the quoted expansion of the chosen kind.
        EXPECT_EQ(CountOf(script, c.program), 5u);
        // Read as %, the old program's restart drops the name's variable on the line that reads it.
        const size_t restarts = c.expansion == NameExpansion::kPercent ? 2 : 0;
        EXPECT_EQ(CountOf(script, "TILVORO_PROGRAM"), CountOf(script, c.program) + restarts);
        EXPECT_EQ(CountOf(script, "set TILVORO_PROGRAM=& start \"\" " + std::string(c.program)), restarts);
        // The old program's aside copy starts the new one and watches it, and only that run of it
        // has the watch's variable; the script waits for it and takes its code.
        EXPECT_NE(
            script.find("\r\n:try\r\nset TILVORO_WATCH=1\r\nDAVAVI5.exe.bak\r\nset code=%errorlevel%\r\n"
                        "set TILVORO_WATCH=\r\n"),
            std::string::npos);
        EXPECT_EQ(CountOf(script, "TILVORO_WATCH"), 2u);
        EXPECT_EQ(script.find("/wait"), std::string::npos);
        // The script writes no record: the hold is written whole by the program.
        EXPECT_EQ(script.find(">>"), std::string::npos);
    }
}

TEST(UpdateRules, VersionNumbersReadBackAsTheSameFloat) {
    for (const char* text : {"0.2", "0.1000001", "3.5", "1e-07", "12345.678", "0"}) {
        const float version = ReadVersionNumber(text);
        EXPECT_EQ(ReadVersionNumber(FormatVersionNumber(version).c_str()), version) << text;
    }
    EXPECT_EQ(FormatVersionNumber(ReadVersionNumber("0.2")), "0.2");
    EXPECT_EQ(FormatVersionNumber(ReadVersionNumber("\xA3\xB0\xA3\xAE\xA3\xB3")), "0.3");  // full-width
}

// Each start of the old program clears the probation and process variables first; after a failure
// the mark stays for the old program, which holds the version it names; a move back that keeps
// failing starts the old program from its aside copy.
TEST(UpdateRules, ScriptOrdersTheRollback) {
    for (const NameExpansion expansion : {NameExpansion::kPercent, NameExpansion::kDelayed}) {
        const std::vector<std::string> lines = SplitLines(BuildReplacementScript(expansion));
        const auto at = [&lines](const std::string& line, size_t from) {
            for (size_t i = from; i < lines.size(); ++i) {
                if (lines[i] == line) return i;
            }
            ADD_FAILURE() << "no line " << line;
            return lines.size();
        };
        const size_t watch = at("DAVAVI5.exe.bak", 0);
        EXPECT_EQ(lines[watch - 1], "set TILVORO_WATCH=1");
        for (size_t i = watch; i < at(":kept", 0); ++i) {
            EXPECT_EQ(lines[i].find("del DAVAVI5.exe.try"), std::string::npos) << lines[i];
        }
        EXPECT_EQ(at("if %tries% geq 25 goto stranded", 0) + 3, at(":restart", 0));
        EXPECT_EQ(at(":stranded", 0) + 3, at("DAVAVI5.exe.bak", watch + 1));
        for (size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].compare(0, 5, "start") != 0 && lines[i].find("& start") == std::string::npos &&
                lines[i] != "DAVAVI5.exe.bak") {
                continue;
            }
            if (i == watch) continue;
            ASSERT_GE(i, 2u);
            EXPECT_EQ(lines[i - 2], "set TILVORO_ON_PROBATION=") << lines[i];
            EXPECT_EQ(lines[i - 1], "set TILVORO_PROCESS=") << lines[i];
        }
    }
}

TEST(UpdateRules, ProbationTable) {
    const struct {
        bool markExists;
        const char* mark;
        const char* variable;  // the script's probation variable; empty: not set
        bool soleCopy;         // the one running copy, not started by the script
        bool asideExists;
        ProbationFinding finding;
    } cases[] = {
        {false, "", "", true, true, ProbationFinding::kNone},
        {false, "", "0.2", false, false, ProbationFinding::kNone},
        {true, "0.2\r\n", "0.2", false, true, ProbationFinding::kOnProbation},
        {true, "0.20\r\n", "0.2", false, true, ProbationFinding::kOnProbation},
        // A program the script did not start while a probation is under way: a second copy.
        {true, "0.2\r\n", "", false, true, ProbationFinding::kNotOwn},
        {true, "0.2\r\n", "1", false, true, ProbationFinding::kNotOwn},  // the variable of the script before
        {true, "0.2\r\n", "0.3", false, true, ProbationFinding::kNotOwn},
        // No probation under way: it was cut short before the program confirmed itself, and with
        // the old program aside it counts as failed; with nothing aside only the mark is left over.
        {true, "0.2\r\n", "", true, true, ProbationFinding::kInterrupted},
        {true, "0.2\r\n", "", true, false, ProbationFinding::kStale},
        // Another version's mark: that version failed, and this is the program it was to replace.
        {true, "0.3\r\n", "0.3", false, true, ProbationFinding::kFailed},
        {true, "0.3\r\n", "", true, true, ProbationFinding::kFailed},
        {true, "0.1\r\n", "", false, false, ProbationFinding::kFailed},
        // A mark that names no version (torn by an earlier writer) proves no failure: nothing but
        // itself goes, and only when no probation is under way.
        {true, "", "0.2", false, true, ProbationFinding::kNotOwn},
        {true, "", "", true, true, ProbationFinding::kStale},
        {true, "\r\n", "", true, false, ProbationFinding::kStale},
        {true, "inf\r\n", "0.2", false, true, ProbationFinding::kNotOwn},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ReadProbationFinding(c.markExists, c.mark, c.variable, 0.2f, c.soleCopy, c.asideExists),
                  c.finding)
            << c.markExists << " " << c.mark << " " << c.variable << " " << c.soleCopy << " "
            << c.asideExists;
    }
}

TEST(UpdateRules, AddHeldVersionTable) {
    const struct {
        const char* hold;
        const char* mark;
        const char* added;
    } cases[] = {
        {"", "0.2\r\n", "0.2\r\n"},
        {"0.2\r\n", "0.2\r\n", "0.2\r\n"},  // held already
        {"0.2\r\n", "0.20", "0.2\r\n"},     // the same float
        {"0.2\r\n", "0.3\r\n", "0.2\r\n0.3\r\n"},
        {"0.2", "0.3\r\n", "0.2\r\n0.3\r\n"},  // a last line without its end
        {"0.2\r\n", "", "0.2\r\n"},            // a torn mark names nothing
        {"0.2\r\n", "1e39\r\n", "0.2\r\n"},    // nor does infinity
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AddHeldVersion(c.hold, c.mark), c.added) << c.hold << " + " << c.mark;
    }
}

TEST(UpdateRules, HoldTable) {
    const struct {
        const char* hold;
        const char* version;
        bool held;
        const char* keptAboveOneFive;  // what DropOutgrownVersions(hold, 1.5) keeps
    } cases[] = {
        {"", "0.2", false, ""},
        {"0.2\r\n", "0.2", true, ""},
        {"0.2\r\n", "0.20", true, ""},
        {"0.2\r\n", "0.3", false, ""},
        {"0.2\r\n2\r\n", "2.0", true, "2\r\n"},
        {"2\n3\n", "3", true, "2\r\n3\r\n"},
        {"3", "3", true, "3\r\n"},                   // no line end after the last line
        {"\r\n\r\nx\r\n3\r\n", "3", true, "3\r\n"},  // lines without a number are left out
        {"1.5\r\n", "1.5", true, ""},
        {"2\r\n", "1e999", false, "2\r\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsVersionHeld(c.hold, ReadVersionNumber(c.version)), c.held) << c.hold << " " << c.version;
        EXPECT_EQ(DropOutgrownVersions(c.hold, 1.5f), c.keptAboveOneFive) << c.hold;
    }
}

}  // namespace
