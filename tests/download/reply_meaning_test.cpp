// The rules that judge a reply for the request that asked for it: which copy its validators name,
// what it means for the file, when the connection tries again, and how the file is divided.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "download/connection_end.h"
#include "download/copy_check.h"
#include "download/range_plan.h"
#include "download/reply.h"
#include "download/reply_meaning.h"

namespace {

// Each entry in lines ends with its own CRLF, so the final CRLF is the empty line that closes the
// header. A parse failure is reported, but the caller still gets a default ReplyHeader, so its own
// expectation then fails as well.
ReplyHeader ParseLines(const std::string& statusLine, const std::string& lines) {
    const std::string text = statusLine + "\r\n" + lines + "\r\n";
    ReplyHeader reply;
    EXPECT_TRUE(ParseReplyHeader(text.data(), text.size(), &reply)) << text;
    return reply;
}

// The three accepted forms (IMF-fixdate, RFC 850 with a two-digit year, and asctime) give the same
// epoch seconds. Dates before 1970 come out negative. Second 60 rolls into the next day: 29 Feb
// 2028 23:59:60 reads as 1 Mar 2028 00:00:00, that is 21244 days × 86400 = 1835481600.
TEST(DownloadCopyCheck, ReadsHttpDatesInEachForm) {
    struct Case {
        const char* text;
        // A false row expects refusal. The refused inputs are a zone other than GMT, a one-digit
        // day, a lower-case month, hour 24, day 32, trailing text, a missing weekday, a two-digit
        // year in the IMF form, ISO 8601, and an empty string.
        bool parsed;
        int64_t seconds;
    };
    const Case cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", true, 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", true, 784111777},
        {"Sun Nov  6 08:49:37 1994", true, 784111777},
        {"Thu, 01 Jan 1970 00:00:00 GMT", true, 0},
        {"Wed, 31 Dec 1969 23:59:59 GMT", true, -1},
        {"Sat, 12 Dec 2026 10:00:00 GMT", true, 1797069600},
        {"Saturday, 12-Dec-26 10:00:00 GMT", true, 1797069600},
        {"Wed, 01 Mar 2000 00:00:00 GMT", true, 951868800},
        {"Tue, 29 Feb 2028 23:59:60 GMT", true, 1835481600},
        {"Sun, 06 Nov 1994 08:49:37 UTC", false, 0},
        {"Sun, 6 Nov 1994 08:49:37 GMT", false, 0},
        {"Sun, 06 nov 1994 08:49:37 GMT", false, 0},
        {"Sun, 06 Nov 1994 24:00:00 GMT", false, 0},
        {"Sun, 32 Nov 1994 08:49:37 GMT", false, 0},
        {"Sun, 06 Nov 1994 08:49:37 GMT x", false, 0},
        {"06 Nov 1994 08:49:37 GMT", false, 0},
        {"Sun, 06 Nov 94 08:49:37 GMT", false, 0},
        {"1994-11-06T08:49:37Z", false, 0},
        {"", false, 0},
    };
    for (const Case& c : cases) {
        int64_t seconds = 0;
        // ASSERT_EQ ends the test at the first wrong accept or refuse, before seconds is compared
        // for a text that should not parse.
        ASSERT_EQ(ParseHttpDate(c.text, &seconds), c.parsed) << c.text;
        if (c.parsed) {
            EXPECT_EQ(seconds, c.seconds) << c.text;
        }
    }
}

// If-Range names a strong entity tag, else, for a copy with no entity tag at all, a date at least a
// minute older than the reply; nothing otherwise, and such a copy cannot be resumed.
TEST(DownloadCopyCheck, IfRangeCarriesOnlyAStrongValidator) {
    // Every row measures its Date lines against this Last-Modified of 10:00:00.
    const std::string modified = "Last-Modified: Sat, 12 Dec 2026 10:00:00 GMT\r\n";
    struct Case {
        const char* name;
        std::string lines;
        // Expected If-Range text, empty when nothing may be sent. A date in the RFC 850 form is
        // carried as written, not rewritten into another form.
        std::string ifRange;
    };
    // The edges: Date 10:01:00 is 60 s after 10:00:00 and qualifies, while 10:00:59 is 59 s after
    // and does not. A Date earlier than Last-Modified, no Date, two disagreeing Date lines, or an
    // unparsable Last-Modified give nothing. A weak entity tag blocks the date even where the date
    // would qualify.
    const Case cases[] = {
        {"strong entity tag", "ETag: \"a\"\r\n", "\"a\""},
        {"strong entity tag and a strong date",
         "ETag: \"a\"\r\n" + modified + "Date: Sun, 13 Dec 2026 10:00:00 GMT\r\n", "\"a\""},
        {"weak entity tag and a strong date",
         "ETag: W/\"a\"\r\n" + modified + "Date: Sun, 13 Dec 2026 10:00:00 GMT\r\n", ""},
        {"date two minutes before the reply", modified + "Date: Sat, 12 Dec 2026 10:02:00 GMT\r\n",
         "Sat, 12 Dec 2026 10:00:00 GMT"},
        {"date a minute before the reply", modified + "Date: Sat, 12 Dec 2026 10:01:00 GMT\r\n",
         "Sat, 12 Dec 2026 10:00:00 GMT"},
        {"date 59 s before the reply", modified + "Date: Sat, 12 Dec 2026 10:00:59 GMT\r\n", ""},
        {"date after the reply", modified + "Date: Sat, 12 Dec 2026 09:00:00 GMT\r\n", ""},
        {"date without the reply's", modified, ""},
        {"date in the RFC 850 form",
         "Last-Modified: Saturday, 12-Dec-26 10:00:00 GMT\r\nDate: Sat, 12 Dec 2026 11:00:00 GMT\r\n",
         "Saturday, 12-Dec-26 10:00:00 GMT"},
        {"date that is no date", "Last-Modified: yesterday\r\nDate: Sat, 12 Dec 2026 11:00:00 GMT\r\n", ""},
        {"two Date lines that disagree",
         modified + "Date: Sat, 12 Dec 2026 11:00:00 GMT\r\nDate: Sat, 12 Dec 2026 12:00:00 GMT\r\n", ""},
        {"no validator", "Date: Sat, 12 Dec 2026 11:00:00 GMT\r\n", ""},
    };
    for (const Case& c : cases) {
        // Every row uses a 206 status line; only the header lines change.
        const ReplyHeader reply = ParseLines("HTTP/1.1 206 Partial Content", c.lines);
        // ReadCopyValidators takes the validators from the reply, and MakeIfRange chooses what to
        // send. One comparison therefore covers both.
        EXPECT_EQ(MakeIfRange(ReadCopyValidators(reply)), c.ifRange) << c.name;
    }
}

// A reply judged against what the request asked and what is already known of the file.
struct MeaningCase {
    const char* name;
    const char* statusLine;
    std::string lines;
    // AskedRequest reads as {first byte asked, asked with If-Range}. A first byte of -1 stands for
    // a request with no range, as '206 to no range' shows.
    AskedRequest asked;
    // FileCopy reads as {length, {entity tag, Last-Modified, date is the strong validator}}.
    // kFirst knows neither length nor validators.
    FileCopy copy;
    ReplyMeaning meaning;
    int64_t length;  // for kPart and kWhole
};

// The Last-Modified of kTagged and kDated. Replies carrying 13 Dec instead are treated as another
// date.
const std::string kDate = "Sat, 12 Dec 2026 10:00:00 GMT";
const FileCopy kFirst{};
// The length is known, but there is no validator, so only a reply's length and the place of its
// bytes can show another copy.
const FileCopy kPlain{300000, {"", "", false}};
// A strong tag plus a date that is not flagged as the validator, so only the tag decides. The same
// tag with another date is still kPart, and a matching date alone does not prove the copy.
const FileCopy kTagged{300000, {"\"v1\"", kDate, false}};
// The date is flagged as the strong validator, so a 200 on condition counts as kWhole only with
// this very Last-Modified.
const FileCopy kDated{300000, {"", kDate, true}};
// A weak tag gives no If-Range value, so every row with this copy asks unconditionally.
const FileCopy kWeak{300000, {"W/\"w\"", "", false}};
// kFirstPiece and kFromZero hold the same {0, false}. Their rows differ only through the copy
// passed along: kFirst takes a 200's length as the file's, while a copy with a length demands that
// same length.
const AskedRequest kFirstPiece{0, false};
const AskedRequest kWholeFile{-1, false};
const AskedRequest kFromZero{0, false};
// Asks from byte 60000. kRestRange answers that exactly. A reply with its bytes elsewhere, or
// without a total, is kMisplaced.
const AskedRequest kRest{60000, false};
const AskedRequest kFromZeroOnCondition{0, true};
const AskedRequest kRestOnCondition{60000, true};
const char* const k200 = "HTTP/1.1 200 OK";
const char* const k206 = "HTTP/1.1 206 Partial Content";
// Ends in CRLF so that further header lines can be appended with +.
const std::string kRestRange = "Content-Range: bytes 60000-119999/300000\r\n";

// Transfer-Encoding outweighs Content-Length: a chunked 200 to kFirst is kNoLength even with
// Content-Length 300000. A chunked 206 still takes its length from Content-Range, and a chunked
// 200 with the matching strong tag takes it from the copy. gzip, alone or before chunked, is
// kRefused. An oversized total is kNoLength for kFirst but kOtherCopy against a copy of known
// length.
const MeaningCase kMeaningCases[] = {
    // A fresh task's first piece: the reply places the file and gives its length, or cannot.
    {"first piece", k206, "Content-Range: bytes 0-20479/300000\r\n", kFirstPiece, kFirst, ReplyMeaning::kPart,
     300000},
    {"first piece, chunked", k206, "Content-Range: bytes 0-20479/300000\r\nTransfer-Encoding: chunked\r\n",
     kFirstPiece, kFirst, ReplyMeaning::kPart, 300000},
    {"whole file to the first piece", k200, "Content-Length: 300000\r\n", kFirstPiece, kFirst,
     ReplyMeaning::kWhole, 300000},
    {"chunked whole file", k200, "Transfer-Encoding: chunked\r\nContent-Length: 300000\r\n", kFirstPiece,
     kFirst, ReplyMeaning::kNoLength, 0},
    {"whole file without a length", k200, "", kFirstPiece, kFirst, ReplyMeaning::kNoLength, 0},
    {"whole file too long", k200, "Content-Length: 2147483648\r\n", kFirstPiece, kFirst,
     ReplyMeaning::kNoLength, 0},
    {"first piece of a file too long", k206, "Content-Range: bytes 0-4/2147483648\r\n", kFirstPiece, kFirst,
     ReplyMeaning::kNoLength, 0},
    {"another piece", k206, "Content-Range: bytes 5-9/10\r\n", kFirstPiece, kFirst, ReplyMeaning::kAskWhole,
     0},
    {"piece of no known length", k206, "Content-Range: bytes 0-9/*\r\n", kFirstPiece, kFirst,
     ReplyMeaning::kAskWhole, 0},
    {"416 to the first piece", "HTTP/1.1 416 Range Not Satisfiable", "Content-Range: bytes */0\r\n",
     kFirstPiece, kFirst, ReplyMeaning::kAskWhole, 0},
    {"404", "HTTP/1.1 404 Not Found", "", kFirstPiece, kFirst, ReplyMeaning::kRefused, 0},
    {"gzip transfer coding", k200, "Transfer-Encoding: gzip\r\nContent-Length: 300000\r\n", kFirstPiece,
     kFirst, ReplyMeaning::kRefused, 0},
    {"gzip and chunked", k206, "Content-Range: bytes 0-20479/300000\r\nTransfer-Encoding: gzip, chunked\r\n",
     kFirstPiece, kFirst, ReplyMeaning::kRefused, 0},
    // A first piece whose length a Metalink gives before any reply: every reply must agree with it.
    {"first piece of the Metalink's size", k206, "Content-Range: bytes 0-20479/300000\r\n", kFirstPiece,
     kPlain, ReplyMeaning::kPart, 300000},
    {"whole file of the Metalink's size", k200, "Content-Length: 300000\r\n", kFirstPiece, kPlain,
     ReplyMeaning::kWhole, 300000},
    {"first piece of another size than the Metalink's", k206, "Content-Range: bytes 0-20479/310000\r\n",
     kFirstPiece, kPlain, ReplyMeaning::kOtherCopy, 0},
    {"whole file of another size than the Metalink's", k200, "Content-Length: 299999\r\n", kFirstPiece,
     kPlain, ReplyMeaning::kOtherCopy, 0},
    {"first piece of no known length, the Metalink's size known", k206, "Content-Range: bytes 0-9/*\r\n",
     kFirstPiece, kPlain, ReplyMeaning::kMisplaced, 0},
    // The whole file asked for after a first piece that could not be placed.
    {"whole file", k200, "Content-Length: 300000\r\n", kWholeFile, kFirst, ReplyMeaning::kWhole, 300000},
    {"206 to no range", k206, "Content-Range: bytes 0-9/10\r\n", kWholeFile, kFirst, ReplyMeaning::kNoLength,
     0},
    {"416 to no range", "HTTP/1.1 416 Range Not Satisfiable", "", kWholeFile, kFirst, ReplyMeaning::kRefused,
     0},
    {"chunked whole file asked whole", k200, "Transfer-Encoding: chunked\r\n", kWholeFile, kFirst,
     ReplyMeaning::kNoLength, 0},
    // A segment's range from a copy without validators: its length and place decide.
    {"the rest", k206, kRestRange, kRest, kPlain, ReplyMeaning::kPart, 300000},
    {"the rest, chunked", k206, kRestRange + "Transfer-Encoding: chunked\r\n", kRest, kPlain,
     ReplyMeaning::kPart, 300000},
    {"the rest of a longer copy", k206, "Content-Range: bytes 60000-119999/310000\r\n", kRest, kPlain,
     ReplyMeaning::kOtherCopy, 0},
    {"another range", k206, "Content-Range: bytes 0-59999/300000\r\n", kRest, kPlain,
     ReplyMeaning::kMisplaced, 0},
    {"the rest of no known length", k206, "Content-Range: bytes 60000-119999/*\r\n", kRest, kPlain,
     ReplyMeaning::kMisplaced, 0},
    {"206 without its range", k206, "Content-Length: 60000\r\n", kRest, kPlain, ReplyMeaning::kMisplaced, 0},
    {"whole copy to the rest", k200, "Content-Length: 300000\r\n", kRest, kPlain, ReplyMeaning::kMisplaced,
     0},
    {"whole shorter copy to the rest", k200, "Content-Length: 240000\r\n", kRest, kPlain,
     ReplyMeaning::kOtherCopy, 0},
    {"416 to the rest", "HTTP/1.1 416 Range Not Satisfiable", "Content-Range: bytes */50000\r\n", kRest,
     kPlain, ReplyMeaning::kOtherCopy, 0},
    {"500 to the rest", "HTTP/1.1 500 Internal Server Error", "", kRest, kPlain, ReplyMeaning::kRefused, 0},
    {"302 to the rest", "HTTP/1.1 302 Found", "Location: /elsewhere\r\n", kRest, kPlain,
     ReplyMeaning::kRefused, 0},
    {"gzip to the rest", k206, kRestRange + "Transfer-Encoding: gzip\r\n", kRest, kPlain,
     ReplyMeaning::kRefused, 0},
    // A 200 to a range from byte 0 is the whole of some copy: the file's only with its length.
    {"whole copy from byte 0, same length", k200, "Content-Length: 300000\r\n", kFromZero, kPlain,
     ReplyMeaning::kWhole, 300000},
    {"whole copy from byte 0, shorter", k200, "Content-Length: 240000\r\n", kFromZero, kPlain,
     ReplyMeaning::kOtherCopy, 0},
    {"whole copy from byte 0, longer", k200, "Content-Length: 300001\r\n", kFromZero, kPlain,
     ReplyMeaning::kOtherCopy, 0},
    {"whole copy from byte 0, too long", k200, "Content-Length: 99999999999\r\n", kFromZero, kPlain,
     ReplyMeaning::kOtherCopy, 0},
    {"whole copy from byte 0 without a length", k200, "", kFromZero, kPlain, ReplyMeaning::kMisplaced, 0},
    {"whole copy from byte 0, chunked", k200, "Transfer-Encoding: chunked\r\n", kFromZero, kPlain,
     ReplyMeaning::kMisplaced, 0},
    // A copy with a strong entity tag: a validator the reply sends must be the copy's, and a 200 to a
    // range asked on condition is another copy unless it carries that very tag.
    {"whole copy on condition, same tag", k200, "ETag: \"v1\"\r\nContent-Length: 300000\r\n",
     kFromZeroOnCondition, kTagged, ReplyMeaning::kWhole, 300000},
    {"whole copy on condition, chunked, same tag", k200, "ETag: \"v1\"\r\nTransfer-Encoding: chunked\r\n",
     kFromZeroOnCondition, kTagged, ReplyMeaning::kWhole, 300000},
    {"whole copy on condition, no tag", k200, "Content-Length: 300000\r\n", kFromZeroOnCondition, kTagged,
     ReplyMeaning::kOtherCopy, 0},
    {"whole copy on condition, same date only", k200,
     "Last-Modified: " + kDate + "\r\nContent-Length: 300000\r\n", kFromZeroOnCondition, kTagged,
     ReplyMeaning::kOtherCopy, 0},
    {"whole copy on condition, another tag", k200, "ETag: \"v2\"\r\nContent-Length: 300000\r\n",
     kFromZeroOnCondition, kTagged, ReplyMeaning::kOtherCopy, 0},
    {"whole copy past byte 0 on condition, same tag", k200, "ETag: \"v1\"\r\nContent-Length: 300000\r\n",
     kRestOnCondition, kTagged, ReplyMeaning::kMisplaced, 0},
    {"the rest on condition, same tag", k206, kRestRange + "ETag: \"v1\"\r\n", kRestOnCondition, kTagged,
     ReplyMeaning::kPart, 300000},
    {"the rest on condition, no validator", k206, kRestRange, kRestOnCondition, kTagged, ReplyMeaning::kPart,
     300000},
    {"the rest, another tag", k206, kRestRange + "ETag: \"v2\"\r\n", kRest, kTagged, ReplyMeaning::kOtherCopy,
     0},
    {"the rest, the tag made weak", k206, kRestRange + "ETag: W/\"v1\"\r\n", kRest, kTagged,
     ReplyMeaning::kOtherCopy, 0},
    {"the rest, same tag, another date", k206,
     kRestRange + "ETag: \"v1\"\r\nLast-Modified: Sun, 13 Dec 2026 10:00:00 GMT\r\n", kRest, kTagged,
     ReplyMeaning::kPart, 300000},
    {"the rest, no tag, another date", k206, kRestRange + "Last-Modified: Sun, 13 Dec 2026 10:00:00 GMT\r\n",
     kRest, kTagged, ReplyMeaning::kOtherCopy, 0},
    // A copy whose strong validator is its date.
    {"whole copy on condition, same date", k200, "Last-Modified: " + kDate + "\r\nContent-Length: 300000\r\n",
     kFromZeroOnCondition, kDated, ReplyMeaning::kWhole, 300000},
    {"whole copy on condition, another date", k200,
     "Last-Modified: Sun, 13 Dec 2026 10:00:00 GMT\r\nContent-Length: 300000\r\n", kFromZeroOnCondition,
     kDated, ReplyMeaning::kOtherCopy, 0},
    {"the rest, another date", k206, kRestRange + "Last-Modified: Sun, 13 Dec 2026 10:00:00 GMT\r\n",
     kRestOnCondition, kDated, ReplyMeaning::kOtherCopy, 0},
    {"the rest, no validator", k206, kRestRange, kRestOnCondition, kDated, ReplyMeaning::kPart, 300000},
    // A weak entity tag proves no sameness, but another one shows another copy.
    {"the rest, same weak tag", k206, kRestRange + "ETag: W/\"w\"\r\n", kRest, kWeak, ReplyMeaning::kPart,
     300000},
    {"the rest, another weak tag", k206, kRestRange + "ETag: W/\"x\"\r\n", kRest, kWeak,
     ReplyMeaning::kOtherCopy, 0},
    {"whole copy from byte 0, same weak tag", k200, "ETag: W/\"w\"\r\nContent-Length: 300000\r\n", kFromZero,
     kWeak, ReplyMeaning::kWhole, 300000},
};

TEST(DownloadReplyMeaning, EachReplyForTheRequestThatAskedIt) {
    for (const MeaningCase& c : kMeaningCases) {
        const ReplyHeader reply = ParseLines(c.statusLine, c.lines);
        int64_t length = 0;
        // length starts at 0 and is compared only for kPart and kWhole, the meanings that place
        // the reply's bytes in the file.
        EXPECT_EQ(JudgeReply(reply, c.asked, c.copy, &length), c.meaning) << c.name;
        if (c.meaning == ReplyMeaning::kPart || c.meaning == ReplyMeaning::kWhole) {
            EXPECT_EQ(length, c.length) << c.name;
        }
    }
}

// The last argument, 3, is the retry limit. kNetworkFailure, and kClosed with nothing received,
// retry below 3 and give up at 3. kClosed after at least one byte ends whatever the count.
// kStopped ends in both rows, and kUnusableReply and kOtherCopy give up with no retry used.
TEST(DownloadConnectionEnd, RetriesEndsOrGivesUp) {
    struct Case {
        Setback setback;
        // Bytes received before the setback. Only the kClosed rows depend on it; a network failure
        // after 500 bytes still retries.
        int64_t received;
        int retries;
        ConnectionStep step;
    };
    const Case cases[] = {
        {Setback::kStopped, 0, 0, ConnectionStep::kEnd},
        {Setback::kStopped, 500, 3, ConnectionStep::kEnd},
        {Setback::kNetworkFailure, 0, 0, ConnectionStep::kRetry},
        {Setback::kNetworkFailure, 500, 2, ConnectionStep::kRetry},
        {Setback::kNetworkFailure, 0, 3, ConnectionStep::kGiveUp},
        {Setback::kClosed, 1, 0, ConnectionStep::kEnd},
        {Setback::kClosed, 1, 3, ConnectionStep::kEnd},
        {Setback::kClosed, 0, 0, ConnectionStep::kRetry},
        {Setback::kClosed, 0, 3, ConnectionStep::kGiveUp},
        {Setback::kUnusableReply, 0, 0, ConnectionStep::kGiveUp},
        {Setback::kOtherCopy, 500, 0, ConnectionStep::kGiveUp},
    };
    for (const Case& c : cases) {
        // The setback is printed as its integer value so that a failing row can be told apart.
        EXPECT_EQ(DecideConnectionStep(c.setback, c.received, c.retries, 3), c.step)
            << static_cast<int>(c.setback) << " " << c.received << " " << c.retries;
    }
}

// Before a reply's body, a reply the server ends is a failure like any other; inside it, the end of
// the reply.
TEST(DownloadConnectionEnd, ReadsWhatAFailedSendOrReceiveWas) {
    struct Case {
        NetResult result;
        // Whether the reply's body had begun when the send or receive failed.
        bool inBody;
        Setback setback;
    };
    // A timeout or other failure stays kNetworkFailure even inside the body, and kStopped stays
    // kStopped either way. Only kClosed changes meaning with inBody.
    const Case cases[] = {
        {NetResult::kStopped, false, Setback::kStopped},
        {NetResult::kStopped, true, Setback::kStopped},
        {NetResult::kClosed, false, Setback::kNetworkFailure},
        {NetResult::kClosed, true, Setback::kClosed},
        {NetResult::kTimedOut, true, Setback::kNetworkFailure},
        {NetResult::kFailed, true, Setback::kNetworkFailure},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ReadNetSetback(c.result, c.inBody), c.setback)
            << static_cast<int>(c.result) << " " << c.inBody;
    }
}

// Segments of equal length, the first holding the whole first piece.
TEST(DownloadRangePlan, DividesTheFileAfterTheFirstPiece) {
    struct Case {
        int64_t length;
        int count;
        std::vector<int64_t> starts;  // each segment's first byte; each ends where the next starts
    };
    // The first segment gets the larger of length / count and 20480 bytes. The rest is shared by
    // the other segments, each taking the floor, with the last taking the remainder. 102399 into
    // 5: 20480 first, then 81919 / 4 = 20479 each, and the last gets 20482. 50000 into 5: 10000 is
    // below 20480, so 20480 first, then 29520 / 4 = 7380.
    const Case cases[] = {
        {300000, 5, {0, 60000, 120000, 180000, 240000}},
        {300007, 5, {0, 60001, 120002, 180003, 240004}},
        {102400, 5, {0, 20480, 40960, 61440, 81920}},
        {102399, 5, {0, 20480, 40959, 61438, 81917}},
        {50000, 5, {0, 20480, 27860, 35240, 42620}},
        {50000, 2, {0, 25000}},
        {20482, 5, {0, 20480, 20481}},
        {20480, 5, {0}},
        {1000, 1, {0}},
        {0, 1, {0}},
    };
    // With too few bytes, fewer segments come back. 20482 into 5 leaves 2 bytes after the first
    // piece, so three segments, the last two one byte each. 20480 gives one segment, and length 0
    // gives one empty segment [0, 0).
    for (const Case& c : cases) {
        const std::vector<ByteRange> pieces = DivideFile(c.length, c.count);
        // ASSERT_EQ ends the test on a count mismatch before starts[i] and starts[i + 1] are read.
        ASSERT_EQ(pieces.size(), c.starts.size()) << c.length << "/" << c.count;
        for (size_t i = 0; i < pieces.size(); ++i) {
            EXPECT_EQ(pieces[i].from, c.starts[i]) << c.length << "/" << c.count;
            // The last segment must end at the file length, so the segments cover the file with no
            // gap or overlap.
            EXPECT_EQ(pieces[i].to, i + 1 < pieces.size() ? c.starts[i + 1] : c.length)
                << c.length << "/" << c.count;
        }
    }
}

}  // namespace
