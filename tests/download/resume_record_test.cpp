// The resume record's bytes: what is written reads back, and anything torn, altered or foreign
// is refused; the missing ranges cut up for the connections.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "download/resume_record.h"

namespace {

ResumeRecord MakeRecord() {
    ResumeRecord record;
    record.url = "http://127.0.0.1:47800/files/up date.exe?x=1";
    record.length = 1200000;
    record.etag = "\"5f2a-124f80\"";
    record.lastModified = "Sat, 12 Dec 2026 10:00:00 GMT";
    record.missing = {{10000, 240000}, {250000, 480000}, {1199999, 1200000}};
    return record;
}

bool Parses(const std::string& bytes, ResumeRecord* out) {
    return ParseResumeRecord(bytes.data(), bytes.size(), out);
}

void ExpectSame(const ResumeRecord& a, const ResumeRecord& b) {
    EXPECT_EQ(a.url, b.url);
    EXPECT_EQ(a.length, b.length);
    EXPECT_EQ(a.etag, b.etag);
    EXPECT_EQ(a.lastModified, b.lastModified);
    ASSERT_EQ(a.missing.size(), b.missing.size());
    for (size_t i = 0; i < a.missing.size(); ++i) {
        EXPECT_EQ(a.missing[i].from, b.missing[i].from);
        EXPECT_EQ(a.missing[i].to, b.missing[i].to);
    }
}

TEST(ResumeRecord, WhatIsWrittenReadsBack) {
    const ResumeRecord kinds[] = {
        MakeRecord(),
        // A date alone, or a tag alone, is a usable validator.
        ResumeRecord{"http://h/a", 5, "", "Thu, 01 Jan 2026 00:00:00 GMT", {{0, 5}}},
        ResumeRecord{"http://h/a", 5, "\"x\"", "", {{4, 5}}},
    };
    for (const ResumeRecord& record : kinds) {
        ResumeRecord read;
        ASSERT_TRUE(Parses(FormatResumeRecord(record), &read)) << FormatResumeRecord(record);
        ExpectSame(read, record);
    }
}

// A record cut anywhere, or with any one byte changed, is refused: a torn write never reads as
// another, valid record.
TEST(ResumeRecord, EveryTornOrAlteredRecordIsRefused) {
    const std::string bytes = FormatResumeRecord(MakeRecord());
    ResumeRecord read;
    for (size_t size = 0; size < bytes.size(); ++size) {
        EXPECT_FALSE(ParseResumeRecord(bytes.data(), size, &read)) << "cut at " << size;
    }
    for (size_t at = 0; at < bytes.size(); ++at) {
        std::string altered = bytes;
        altered[at] = static_cast<char>(altered[at] ^ 0x04);
        EXPECT_FALSE(Parses(altered, &read)) << "byte " << at;
    }
    EXPECT_FALSE(Parses(bytes + bytes, &read));
    EXPECT_FALSE(Parses(bytes + "\n", &read));
}

// Records whose check sums up right but whose content no task of ours writes.
TEST(ResumeRecord, WellSummedButUnusableRecordsAreRefused) {
    struct Case {
        const char* name;
        void (*change)(ResumeRecord*);
    };
    const Case cases[] = {
        {"no validator", [](ResumeRecord* r) { r->etag.clear(), r->lastModified.clear(); }},
        {"weak tag only", [](ResumeRecord* r) { r->etag = "W/\"x\"", r->lastModified.clear(); }},
        {"unquoted tag", [](ResumeRecord* r) { r->etag = "abc"; }},
        {"blank date", [](ResumeRecord* r) { r->etag.clear(), r->lastModified = " "; }},
        {"control byte in the date", [](ResumeRecord* r) { r->lastModified = "Sat,\t12 Dec"; }},
        {"control byte in the address", [](ResumeRecord* r) { r->url = "http://h/\x01"; }},
        {"no address", [](ResumeRecord* r) { r->url.clear(); }},
        {"zero length", [](ResumeRecord* r) { r->length = 0, r->missing.clear(); }},
        {"range past the end", [](ResumeRecord* r) { r->missing.back().to = r->length + 1; }},
        {"empty range", [](ResumeRecord* r) { r->missing[0].to = r->missing[0].from; }},
        {"overlapping ranges", [](ResumeRecord* r) { r->missing[1].from = r->missing[0].to - 1; }},
        {"unsorted ranges", [](ResumeRecord* r) { std::swap(r->missing[0], r->missing[1]); }},
        {"too many ranges",
         [](ResumeRecord* r) {
             r->missing.clear();
             for (int64_t i = 0; i <= static_cast<int64_t>(kMaxMissingRanges); ++i)
                 r->missing.push_back({i * 2, i * 2 + 1});
         }},
        {"too large", [](ResumeRecord* r) { r->url = "http://h/" + std::string(kMaxResumeRecordSize, 'a'); }},
    };
    for (const Case& c : cases) {
        ResumeRecord record = MakeRecord();
        c.change(&record);
        ResumeRecord read;
        EXPECT_FALSE(Parses(FormatResumeRecord(record), &read)) << c.name;
    }
    ResumeRecord read;
    const std::string foreign[] = {"", "check 0000000000000000\n", "tilvoro resume 2\ncheck 0\n",
                                   std::string(200, '\0'), "\xff\xfe garbage\n"};
    for (const std::string& bytes : foreign) EXPECT_FALSE(Parses(bytes, &read)) << bytes;
}

TEST(ResumeRecord, StrongTagsAndUsableDates) {
    EXPECT_TRUE(IsStrongEtag("\"abc\""));
    EXPECT_TRUE(IsStrongEtag("\"\""));
    EXPECT_FALSE(IsStrongEtag("W/\"abc\""));
    EXPECT_FALSE(IsStrongEtag("\"a\"b\""));
    EXPECT_FALSE(IsStrongEtag("\"a b\""));
    EXPECT_FALSE(IsStrongEtag("\""));
    EXPECT_FALSE(IsStrongEtag("abc"));
    EXPECT_TRUE(IsUsableDate("Sat, 12 Dec 2026 10:00:00 GMT"));
    EXPECT_FALSE(IsUsableDate(""));
    EXPECT_FALSE(IsUsableDate("Sat\r\n"));
    EXPECT_FALSE(HasUsableValidator("W/\"abc\"", ""));
    EXPECT_TRUE(HasUsableValidator("W/\"abc\"", "Sat, 12 Dec 2026 10:00:00 GMT"));
}

TEST(ResumeRecord, MissingRangesAreCutForTheConnections) {
    struct Case {
        const char* name;
        std::vector<ByteRange> missing;
        int count;
        std::vector<ByteRange> pieces;
    };
    const Case cases[] = {
        {"whole file into five",
         {{0, 300000}},
         5,
         {{0, 37500}, {37500, 75000}, {75000, 150000}, {150000, 225000}, {225000, 300000}}},
        {"enough ranges already", {{0, 10}, {20, 30}, {40, 50}}, 2, {{0, 10}, {20, 30}, {40, 50}}},
        {"the largest is halved",
         {{0, 100000}, {200000, 250000}},
         3,
         {{0, 50000}, {50000, 100000}, {200000, 250000}}},
        {"never below the smallest piece", {{270000, 300000}}, 5, {{270000, 300000}}},
        {"one connection", {{5, 900000}}, 1, {{5, 900000}}},
    };
    for (const Case& c : cases) {
        const std::vector<ByteRange> pieces = SplitMissingRanges(c.missing, c.count, 20480);
        ASSERT_EQ(pieces.size(), c.pieces.size()) << c.name;
        for (size_t i = 0; i < pieces.size(); ++i) {
            EXPECT_EQ(pieces[i].from, c.pieces[i].from) << c.name << " " << i;
            EXPECT_EQ(pieces[i].to, c.pieces[i].to) << c.name << " " << i;
        }
    }
}

}  // namespace
