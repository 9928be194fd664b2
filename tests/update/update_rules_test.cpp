#include "update/update_rules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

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
    {"1e999", true},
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

TEST(UpdateRules, ScriptForPlainName) {
    EXPECT_EQ(BuildReplacementScript("game.exe"),
              "@echo off\r\n"
              "Taskkill /f /im game.exe\r\n"
              "set tries=0\r\n"
              ":replace\r\n"
              "move /y DAVAVI5.exe.tmp game.exe >nul 2>nul\r\n"
              "if not exist DAVAVI5.exe.tmp goto start\r\n"
              "set /a tries+=1\r\n"
              "if %tries% geq 25 goto start\r\n"
              "ping -n 2 127.0.0.1 >nul\r\n"
              "goto replace\r\n"
              ":start\r\n"
              "start game.exe\r\n"
              "Del %0\r\n"
              "Exit");
}

TEST(UpdateRules, ScriptQuotesSpecialNames) {
    const struct {
        const char* name;
        const char* quoted;   // as the name stands in the script
        const char* started;  // what follows "start "
    } cases[] = {
        {"game.exe", "game.exe", "game.exe"},
        {"\xD3\xCE\xCF\xB7.exe", "\xD3\xCE\xCF\xB7.exe", "\xD3\xCE\xCF\xB7.exe"},
        {"my game.exe", "\"my game.exe\"", "\"\" \"my game.exe\""},
        {"my & game.exe", "\"my & game.exe\"", "\"\" \"my & game.exe\""},
        {"100%.exe", "\"100%%.exe\"", "\"\" \"100%%.exe\""},
        {"x^(1);y=z,w!.exe", "\"x^(1);y=z,w!.exe\"", "\"\" \"x^(1);y=z,w!.exe\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QuoteForScript(c.name), c.quoted) << c.name;
        const std::string script = BuildReplacementScript(c.name);
        const std::string quoted = c.quoted;
        EXPECT_NE(script.find("\r\nTaskkill /f /im " + quoted + "\r\n"), std::string::npos) << c.name;
        EXPECT_NE(script.find("\r\nmove /y DAVAVI5.exe.tmp " + quoted + " >nul 2>nul\r\n"), std::string::npos)
            << c.name;
        EXPECT_NE(script.find("\r\nstart " + std::string(c.started) + "\r\n"), std::string::npos) << c.name;
        // Nothing in the script deletes the program's file: only the script deletes itself.
        EXPECT_EQ(script.find("Del " + quoted), std::string::npos) << c.name;
    }
}

}  // namespace
