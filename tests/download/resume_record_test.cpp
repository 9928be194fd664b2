// The resume record's bytes: what is written reads back, and anything torn, altered or foreign
// is refused; the missing ranges cut up for the connections.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "download/resume_record.h"

namespace {

// A first-form record. The missing ranges are sorted, disjoint and half-open, and the last is the
// single final byte. The address holds a space and a query, which have to survive the round trip.
ResumeRecord MakeRecord() {
    ResumeRecord record;
    record.url = "http://127.0.0.1:47800/files/up date.exe?x=1";
    record.length = 1200000;
    record.etag = "\"5f2a-124f80\"";
    record.lastModified = "Sat, 12 Dec 2026 10:00:00 GMT";
    record.missing = {{10000, 240000}, {250000, 480000}, {1199999, 1200000}};
    return record;
}

// 64 lower-case hexadecimal characters, the only shape the hash rows accept.
const std::string kFileHash = "5e884898da28047151d0e56f8dc6292773603d0d6aabbdd62a11ef721d1542d8";

// A record named by its file hash, with verified pieces of 65536 bytes (19 of them).
ResumeRecord MakeHashRecord() {
    ResumeRecord record;
    record.url = "http://127.0.0.1:47800/files/release.exe";
    record.length = 1200000;
    // 262144..393216 is exactly pieces 4 and 5 of 65536 bytes, the gap between the verified runs.
    // 1100000..1200000 starts inside piece 16 and runs through piece 18.
    record.missing = {{262144, 393216}, {1100000, 1200000}};
    record.fileHash = kFileHash;
    record.pieceLength = 65536;
    // Half-open runs of piece indices: pieces 0 to 3 and 6 to 15 are verified.
    record.verified = {{0, 4}, {6, 16}};
    return record;
}

bool Parses(const std::string& bytes, ResumeRecord* out) {
    return ParseResumeRecord(bytes.data(), bytes.size(), out);
}

// Turns ranges into (from, to) pairs so EXPECT_EQ can compare whole lists and print them. It
// serves both ByteRange and PieceRange.
template <typename Range>
std::vector<std::pair<int64_t, int64_t>> AsPairs(const std::vector<Range>& ranges) {
    std::vector<std::pair<int64_t, int64_t>> pairs;
    pairs.reserve(ranges.size());
    for (const Range& range : ranges) pairs.emplace_back(range.from, range.to);
    return pairs;
}

// Every field is compared, so a field the formatter drops or the parser misreads shows up.
void ExpectSame(const ResumeRecord& a, const ResumeRecord& b) {
    EXPECT_EQ(a.url, b.url);
    EXPECT_EQ(a.length, b.length);
    EXPECT_EQ(a.etag, b.etag);
    EXPECT_EQ(a.lastModified, b.lastModified);
    EXPECT_EQ(AsPairs(a.missing), AsPairs(b.missing));
    EXPECT_EQ(a.fileHash, b.fileHash);
    EXPECT_EQ(a.validatorSource, b.validatorSource);
    EXPECT_EQ(a.pieceLength, b.pieceLength);
    EXPECT_EQ(AsPairs(a.verified), AsPairs(b.verified));
}

TEST(ResumeRecord, WhatIsWrittenReadsBack) {
    // The aggregates list fields in declaration order: url, length, etag, lastModified, missing,
    // fileHash, validatorSource, pieceLength, verified. In the last hashed row, a piece length of
    // 2 gives the 5-byte file three pieces. Pieces 0 and 1 cover bytes 0..3, which leaves 4..5
    // missing.
    const ResumeRecord kinds[] = {
        MakeRecord(),
        // A date alone, or a tag alone, is a usable validator.
        ResumeRecord{"http://h/a", 5, "", "Thu, 01 Jan 2026 00:00:00 GMT", {{0, 5}}, "", "", 0, {}},
        ResumeRecord{"http://h/a", 5, "\"x\"", "", {{4, 5}}, "", "", 0, {}},
        // Named by the file's hash: no validator needed, verified pieces or none.
        MakeHashRecord(),
        ResumeRecord{"http://h/a", 5, "", "", {{0, 5}}, kFileHash, "", 0, {}},
        ResumeRecord{"http://h/a", 5, "", "", {{0, 5}}, kFileHash, "", 2, {}},
        ResumeRecord{"http://h/a", 5, "", "", {{4, 5}}, kFileHash, "", 2, {{0, 2}}},
        // The validators of a mirror, not of the task's address.
        ResumeRecord{"http://h/a", 5, "\"x\"", "", {{4, 5}}, "", "http://mirror/a", 0, {}},
    };
    for (const ResumeRecord& record : kinds) {
        ResumeRecord read;
        // The formatted text goes into the message, so a refusal shows what was written.
        ASSERT_TRUE(Parses(FormatResumeRecord(record), &read)) << FormatResumeRecord(record);
        ExpectSame(read, record);
    }
}

// A record named by url and that address's validators keeps the first form, byte for byte as
// before the second form existed; the others take the second.
TEST(ResumeRecord, EachRecordHasItsForm) {
    // The check line must agree with the other bytes, so editing any of them requires a new check
    // value.
    const std::string earlier =
        "tilvoro resume 1\nurl http://127.0.0.1:47800/DAVAVI5.exe\nlength 1200000\netag \"5f2a-124f80\"\n"
        "modified Sat, 12 Dec 2026 10:00:00 GMT\nmissing 10000 240000\nmissing 250000 480000\n"
        "missing 1199999 1200000\ncheck 133f9f7951f061a3\n";
    ResumeRecord read;
    ASSERT_TRUE(Parses(earlier, &read));
    // Reformatting must give back the very same bytes, so the first form's layout and line order
    // are fixed.
    EXPECT_EQ(FormatResumeRecord(read), earlier);
    EXPECT_TRUE(read.fileHash.empty());
    EXPECT_TRUE(read.validatorSource.empty());
    EXPECT_EQ(read.pieceLength, 0);
    // The second form writes every field line, empty ones included (source, etag, modified), then
    // the piece length and one line per verified run. The comparison stops before the first
    // missing line.
    const std::string hashed = FormatResumeRecord(MakeHashRecord());
    EXPECT_EQ(hashed.substr(0, hashed.find("missing")),
              "tilvoro resume 2\nurl http://127.0.0.1:47800/files/release.exe\nlength 1200000\nsha256 " +
                  kFileHash + "\nsource \netag \nmodified \npieces 65536\nverified 0 4\nverified 6 16\n");
}

// A record cut anywhere, or with any one byte changed, is refused: a torn write never reads as
// another, valid record.
TEST(ResumeRecord, EveryTornOrAlteredRecordIsRefused) {
    // The same damage is applied to a record of each form.
    for (const ResumeRecord& record : {MakeRecord(), MakeHashRecord()}) {
        const std::string bytes = FormatResumeRecord(record);
        ResumeRecord read;
        // Every prefix shorter than the whole record must fail, the empty one included.
        for (size_t size = 0; size < bytes.size(); ++size) {
            EXPECT_FALSE(ParseResumeRecord(bytes.data(), size, &read)) << "cut at " << size;
        }
        for (size_t at = 0; at < bytes.size(); ++at) {
            std::string altered = bytes;
            // XOR with 0x04 flips one bit, so the altered byte always differs from the original.
            altered[at] = static_cast<char>(altered[at] ^ 0x04);
            EXPECT_FALSE(Parses(altered, &read)) << "byte " << at;
        }
        // A doubled record and a single extra newline must fail too, so no bytes may follow the
        // record's end.
        EXPECT_FALSE(Parses(bytes + bytes, &read));
        EXPECT_FALSE(Parses(bytes + "\n", &read));
    }
}

// Records whose check sums up right but whose content no task of ours writes.
TEST(ResumeRecord, WellSummedButUnusableRecordsAreRefused) {
    struct Case {
        const char* name;
        void (*change)(ResumeRecord*);
    };
    // Each row starts from MakeRecord and changes one thing. The etag and date rows show that a
    // weak tag alone, an unquoted tag, a blank date or a date with a control byte gives no
    // validator.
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
             // One-byte ranges at even offsets stay sorted and disjoint, so only their number,
             // kMaxMissingRanges + 1, is out of bounds.
             r->missing.clear();
             for (int64_t i = 0; i <= static_cast<int64_t>(kMaxMissingRanges); ++i)
                 r->missing.push_back({i * 2, i * 2 + 1});
         }},
        {"too large", [](ResumeRecord* r) { r->url = "http://h/" + std::string(kMaxResumeRecordSize, 'a'); }},
    };
    // The 'too large' row pads the address with kMaxResumeRecordSize bytes, so the record's size
    // alone is out of bounds.
    for (const Case& c : cases) {
        ResumeRecord record = MakeRecord();
        c.change(&record);
        ResumeRecord read;
        EXPECT_FALSE(Parses(FormatResumeRecord(record), &read)) << c.name;
    }
    // Records of the second form.
    const Case hashCases[] = {
        {"a short hash", [](ResumeRecord* r) { r->fileHash.pop_back(); }},
        {"a hash in capitals", [](ResumeRecord* r) { r->fileHash[0] = 'E'; }},
        {"a hash that is not hexadecimal", [](ResumeRecord* r) { r->fileHash[0] = 'g'; }},
        {"a hash and an entity tag", [](ResumeRecord* r) { r->etag = "\"x\""; }},
        {"a hash and a date", [](ResumeRecord* r) { r->lastModified = "Sat, 12 Dec 2026 10:00:00 GMT"; }},
        {"a hash and a validators' address", [](ResumeRecord* r) { r->validatorSource = "http://m/a"; }},
        {"verified pieces without a piece length", [](ResumeRecord* r) { r->pieceLength = 0; }},
        {"a verified piece past the last", [](ResumeRecord* r) { r->verified.back().to = 20; }},
        {"an empty verified range", [](ResumeRecord* r) { r->verified[0].to = r->verified[0].from; }},
        {"overlapping verified ranges", [](ResumeRecord* r) { r->verified[1].from = 3; }},
        {"unsorted verified ranges", [](ResumeRecord* r) { std::swap(r->verified[0], r->verified[1]); }},
        {"too many verified ranges",
         [](ResumeRecord* r) {
             // A piece length of 1 makes each of the 1200000 bytes a piece. The loop then writes
             // kMaxVerifiedRanges + 1 one-piece runs at even indices.
             r->pieceLength = 1;
             r->verified.clear();
             for (int64_t i = 0; i <= static_cast<int64_t>(kMaxVerifiedRanges); ++i)
                 r->verified.push_back({i * 2, i * 2 + 1});
         }},
        {"no hash, validators of the task's address in the second form",
         [](ResumeRecord* r) {
             // Without a hash, the second form is accepted only for validators of another address;
             // a source equal to url is refused.
             r->fileHash.clear(), r->pieceLength = 0, r->verified.clear(), r->etag = "\"x\"";
             r->validatorSource = r->url;
         }},
        {"no hash and no validator",
         [](ResumeRecord* r) {
             // A mirror source is refused when it comes with neither an entity tag nor a date.
             r->fileHash.clear(), r->pieceLength = 0, r->verified.clear(), r->validatorSource = "http://m/a";
         }},
        {"no hash and verified pieces",
         [](ResumeRecord* r) { r->fileHash.clear(), r->etag = "\"x\"", r->validatorSource = "http://m/a"; }},
    };
    // Each row starts from MakeHashRecord, so the piece length and verified runs stay unless the
    // change clears them. The last row keeps them but drops the hash.
    for (const Case& c : hashCases) {
        ResumeRecord record = MakeHashRecord();
        c.change(&record);
        ResumeRecord read;
        EXPECT_FALSE(Parses(FormatResumeRecord(record), &read)) << c.name;
    }
    ResumeRecord read;
    // Foreign bytes: empty input, a check line alone, a second-form header line with only a check
    // after it, an unknown third form, zero bytes, and bytes that are not text.
    const std::string foreign[] = {"",
                                   "check 0000000000000000\n",
                                   "tilvoro resume 2\ncheck 0\n",
                                   "tilvoro resume 3\ncheck 0\n",
                                   std::string(200, '\0'),
                                   "\xff\xfe garbage\n"};
    for (const std::string& bytes : foreign) EXPECT_FALSE(Parses(bytes, &read)) << bytes;
}

// An entity tag is strong only when it has a quote at each end and no quote or space inside; the
// empty quoted tag counts. A date is usable when nonempty and free of CR and LF. A weak tag beside
// a usable date still gives a usable validator.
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

// The verified pieces kept as runs, and read back as marks.
TEST(ResumeRecord, VerifiedPiecesAreKeptAsRuns) {
    struct Case {
        const char* name;
        std::vector<bool> marked;
        std::vector<std::pair<int64_t, int64_t>> runs;
    };
    const Case cases[] = {
        {"none", {false, false}, {}},
        {"all", {true, true, true}, {{0, 3}}},
        {"two runs", {true, false, true, true, false}, {{0, 1}, {2, 4}}},
        {"the last", {false, false, true}, {{2, 3}}},
        {"no pieces", {}, {}},
    };
    for (const Case& c : cases) {
        // Each row must survive both directions: marks to runs, and those runs back to the same
        // marks for that many pieces.
        EXPECT_EQ(AsPairs(JoinMarkedPieces(c.marked)), c.runs) << c.name;
        EXPECT_EQ(MarkPieces(JoinMarkedPieces(c.marked), static_cast<int64_t>(c.marked.size())), c.marked)
            << c.name;
    }
    // Past the bound, later runs are left out: their pieces are only checked again.
    std::vector<bool> alternating(2 * kMaxVerifiedRanges + 10, false);
    // Marking every even piece gives kMaxVerifiedRanges + 5 one-piece runs. Only the first
    // kMaxVerifiedRanges are kept, and the last kept run starts at piece 2 × (kMaxVerifiedRanges −
    // 1).
    for (size_t i = 0; i < alternating.size(); i += 2) alternating[i] = true;
    const std::vector<PieceRange> kept = JoinMarkedPieces(alternating);
    ASSERT_EQ(kept.size(), kMaxVerifiedRanges);
    EXPECT_EQ(kept.back().from, static_cast<int64_t>(2 * (kMaxVerifiedRanges - 1)));
    // Ranges past the file's pieces mark nothing.
    EXPECT_EQ(MarkPieces({{1, 5}}, 3), (std::vector<bool>{false, true, true}));
}

// Which file a record names: by hash and length where the task has a hash, by address otherwise.
TEST(ResumeRecord, ARecordNamesItsFileByHashOrByAddress) {
    const ResumeRecord plain = MakeRecord();
    const ResumeRecord hashed = MakeHashRecord();
    const std::string otherHash(64, 'a');
    struct Case {
        const char* name;
        const ResumeRecord& record;
        // FileIdentity reads as {address, hash, size}. An empty hash means the task has none, and
        // -1 means no size is given.
        FileIdentity file;
        bool names;
    };
    // A record without a hash does not name a task that has one, and a hashed record does not name
    // a task without one, even at the same address. Between hashed records and tasks, the address
    // does not matter, and a size that is given must equal the record's length.
    const Case cases[] = {
        {"same address", plain, {plain.url, "", -1}, true},
        {"another address", plain, {plain.url + "x", "", -1}, false},
        {"same address, the task with a hash", plain, {plain.url, kFileHash, -1}, false},
        {"same hash and length", hashed, {hashed.url, kFileHash, hashed.length}, true},
        {"same hash, another address", hashed, {"http://mirror/other.exe", kFileHash, hashed.length}, true},
        {"same hash, no size given", hashed, {"http://mirror/other.exe", kFileHash, -1}, true},
        {"same hash, another length", hashed, {hashed.url, kFileHash, hashed.length + 1}, false},
        {"another hash", hashed, {hashed.url, otherHash, hashed.length}, false},
        {"same address, the task without a hash", hashed, {hashed.url, "", -1}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(NamesFile(c.record, c.file), c.names) << c.name;
}

TEST(ResumeRecord, MissingRangesAreCutForTheConnections) {
    struct Case {
        const char* name;
        std::vector<ByteRange> missing;
        int count;
        std::vector<ByteRange> pieces;
    };
    // Ties go to the earliest range. 300000 is halved into two of 150000, then into four of 75000,
    // and the fifth piece comes from halving the first of those into 37500 and 37500. 30000 would
    // halve to 15000, below 20480, so it stays whole. Ranges are not joined: three ranges for two
    // connections stay three.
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
        // 20480 is the smallest piece the cutting may produce.
        const std::vector<ByteRange> pieces = SplitMissingRanges(c.missing, c.count, 20480);
        // ASSERT_EQ ends the test on a count mismatch before the loop reads c.pieces[i].
        ASSERT_EQ(pieces.size(), c.pieces.size()) << c.name;
        for (size_t i = 0; i < pieces.size(); ++i) {
            EXPECT_EQ(pieces[i].from, c.pieces[i].from) << c.name << " " << i;
            EXPECT_EQ(pieces[i].to, c.pieces[i].to) << c.name << " " << i;
        }
    }
}

}  // namespace
