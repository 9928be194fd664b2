// The text helpers every subsystem shares.
#include "shell/text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct TrimCase {
    const char* text;
    const char* trimmed;
};

TEST(Text, TrimsSpacesOfGbkTexts) {
    const TrimCase cases[] = {
        {"  http://h/a b.exe  ", "http://h/a b.exe"},
        {"\xA1\xA1 x \xA1\xA1\xA1\xA1", "x"},
        {"\tx\r\n ", "\tx\r\n"},
        {"\xB0\xA1\xA1\xA1", "\xB0\xA1"},    // a character, then an ideographic space
        {"x\xB0\xA1\xA1", "x\xB0\xA1\xA1"},  // the A1 A1 here straddles a character
        {"\xB0 ", "\xB0 "},                  // a lead byte takes the next byte whatever it is
        {"x\xB0", "x\xB0"},                  // a lead byte at the end stands alone
        {"   ", ""},
        {"\xA1\xA1", ""},
        {"", ""},
    };
    for (const TrimCase& c : cases) EXPECT_EQ(TrimText(c.text, TrimRule::kSpaces), c.trimmed) << c.text;
}

TEST(Text, TrimsBlanksOfHeaderValuesByteByByte) {
    const TrimCase cases[] = {
        {" \t 77 \t\r", "77"},
        {"\r/x\r", "/x"},
        {"a b\tc", "a b\tc"},
        {"caf\xE9 ", "caf\xE9"},  // header bytes are no GBK text: no lead byte swallows the blank
        {"\xA1\xA1x\xA1\xA1", "\xA1\xA1x\xA1\xA1"},
        {"x\n", "x\n"},
        {" \t\r", ""},
        {"", ""},
    };
    for (const TrimCase& c : cases) EXPECT_EQ(TrimText(c.text, TrimRule::kHeaderBlanks), c.trimmed) << c.text;
    // Header bytes may hold a zero byte; it is kept like any other.
    EXPECT_EQ(TrimText(std::string(" 5\0x ", 5), TrimRule::kHeaderBlanks), std::string("5\0x", 3));
}

TEST(Text, ComparesIgnoringTheCaseOfAsciiLettersOnly) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    const Case cases[] = {
        {"Content-Length:", "content-length:", true},
        {"HTTP", "http", true},
        {"MmsT", "MMST", true},
        {"", "", true},
        {"http", "https", false},
        {"https", "http", false},
        {"@", "`", false},  // the bytes just before A and a
        {"[", "{", false},  // the bytes just after Z and z
        {"\xC1", "\xE1", false},
    };
    for (const Case& c : cases) EXPECT_EQ(EqualsIgnoringCase(c.a, c.b), c.equal) << c.a << " ~ " << c.b;
}

TEST(Text, DigitsAreTheTenAsciiDigits) {
    std::string digits;
    for (int byte = 0; byte < 256; ++byte) {
        if (IsDigit(static_cast<char>(byte))) digits += static_cast<char>(byte);
    }
    EXPECT_EQ(digits, "0123456789");
}

TEST(Text, LeadBytesAre81ToFE) {
    int count = 0;
    for (int byte = 0; byte < 256; ++byte) count += IsLeadByte(static_cast<unsigned char>(byte)) ? 1 : 0;
    EXPECT_EQ(count, 0xFE - 0x81 + 1);
    EXPECT_FALSE(IsLeadByte(0x80));
    EXPECT_TRUE(IsLeadByte(0x81));
    EXPECT_TRUE(IsLeadByte(0xFE));
    EXPECT_FALSE(IsLeadByte(0xFF));
}

TEST(Text, CopiesAreNewAndNullReadsAsEmpty) {
    const char original[] = "\xD3\xCE\xCF\xB7.exe";
    char* copy = CopyText(original);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, original);
    EXPECT_STREQ(copy, original);
    ReleaseText(copy);
    char* empty = CopyText(nullptr);
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty, "");
    ReleaseText(empty);
    ReleaseText(nullptr);
}

}  // namespace
