// Resumable tasks against a scripted server on 127.0.0.1: a download interrupted at any point
// (stopped, or its process killed) carries on with only what is missing; a copy changed on the
// server, or a record that cannot be trusted, starts from zero and never mixes two copies.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "download/download.h"
#include "download/metalink.h"
#include "download/resume_record.h"
#include "tests/download/event_log.h"
#include "tests/download/test_server.h"

#ifndef _WIN32
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#endif

namespace {

constexpr int kWaitMs = 30000;
constexpr int64_t kLength = 300000;  // five segments of 60000 bytes
constexpr int64_t kAll = -1;         // a body budget without limit

// When the test server sends its replies: a day after every Last-Modified of the tests, so that
// each is a strong validator.
const char kReplyDate[] = "Mon, 14 Dec 2026 10:00:00 GMT";

// One copy of the file as the server holds it.
struct Copy {
    std::string content;
    std::string etag;               // sent as ETag when not empty
    std::string lastModified;       // sent as Last-Modified when not empty
    std::string date = kReplyDate;  // sent as Date when not empty
};

// How the server answers a ranged request.
enum class RangeAnswer {
    kHonourIfRange,  // 206, or 200 with the whole copy when If-Range names another one
    kIgnoreIfRange,  // 206 whatever If-Range says
    k416,            // 416 to a range whose If-Range names another copy
};

// The server's state, changed by the test between sessions.
class FileHost {
public:
    FileHost(Copy copy, RangeAnswer answer) : copy_(std::move(copy)), answer_(answer) {}

    void Change(Copy copy, RangeAnswer answer) {
        std::lock_guard<std::mutex> guard(lock_);
        copy_ = std::move(copy);
        answer_ = answer;
    }
    // Each reply sends at most budget(first byte) body bytes and then falls silent.
    void SetBudget(std::function<int64_t(int64_t)> budget) {
        std::lock_guard<std::mutex> guard(lock_);
        budget_ = std::move(budget);
    }

    void Serve(ServerLink& link, const RecordedRequest& request) {
        Copy copy;
        RangeAnswer answer;
        std::function<int64_t(int64_t)> budget;
        {
            std::lock_guard<std::mutex> guard(lock_);
            copy = copy_;
            answer = answer_;
            budget = budget_;
        }
        const auto length = static_cast<int64_t>(copy.content.size());
        std::string validators;
        if (!copy.etag.empty()) validators += "ETag: " + copy.etag + "\r\n";
        if (!copy.lastModified.empty()) validators += "Last-Modified: " + copy.lastModified + "\r\n";
        if (!copy.date.empty()) validators += "Date: " + copy.date + "\r\n";
        int64_t from = 0;
        bool ranged = request.rangeStart >= 0;
        const std::string ifRange = ReadIfRange(request.text);
        const bool otherCopy = !ifRange.empty() && ifRange != copy.etag && ifRange != copy.lastModified;
        if (ranged && answer == RangeAnswer::k416 && otherCopy) {
            link.Send("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" +
                      std::to_string(length) + "\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        if (ranged && answer == RangeAnswer::kHonourIfRange && otherCopy) ranged = false;
        if (ranged) from = request.rangeStart;
        const int64_t wanted = budget ? budget(from) : kAll;
        const int64_t body = wanted == kAll ? length - from : std::min(wanted, length - from);
        link.Send(MakeReplyHeader(ranged ? 206 : 200, from, length, validators) +
                  copy.content.substr(static_cast<size_t>(from), static_cast<size_t>(body)));
        if (body < length - from) link.Stall(kWaitMs);
    }

private:
    std::mutex lock_;  // guards the fields: the server's link threads read, the test writes
    Copy copy_;
    RangeAnswer answer_;
    std::function<int64_t(int64_t)> budget_;
};

bool ReadRecord(const std::string& savePath, ResumeRecord* record) {
    const std::string bytes = ReadWholeFile(MakeResumeRecordPath(savePath));
    return ParseResumeRecord(bytes.data(), bytes.size(), record);
}

std::vector<std::pair<int64_t, int64_t>> AsPairs(const std::vector<ByteRange>& ranges) {
    std::vector<std::pair<int64_t, int64_t>> pairs;
    pairs.reserve(ranges.size());
    for (const ByteRange& range : ranges) pairs.emplace_back(range.from, range.to);
    return pairs;
}

int64_t CountBytes(const std::vector<ByteRange>& ranges) {
    int64_t bytes = 0;
    for (const ByteRange& range : ranges) bytes += range.to - range.from;
    return bytes;
}

class ResumeTask : public ::testing::Test {
protected:
    // Runs one resumable task over five connections. With stopAt, it is stopped the way the
    // program's exit stops it once that holds; otherwise it runs to its end.
    void RunSession(const std::string& url, const std::function<bool()>& stopAt = nullptr) {
        ASSERT_TRUE(RunResumableTask(url, savePath_, 5, stopAt, kWaitMs));
    }

    // A first session whose replies each send 10000 bytes and fall silent (the budget the case's
    // host was given), stopped once all five have.
    void RunCutSession(TestServer* server) {
        RunSession(server->Url("/update.bin"), [&] {
            return server->Requests().size() == 5 && CountReceived() == 50000 &&
                   std::filesystem::exists(savePath_);
        });
    }

    bool RecordGone() const {
        return !std::filesystem::exists(MakeResumeRecordPath(savePath_)) &&
               !std::filesystem::exists(savePath_ + kResumeRecordNewSuffix);
    }

    // Starts a task over five connections with the test waits, of an object that allows resume
    // when resumable, checking the file against metalink when one is given; null when refused.
    Download* StartTask(const std::string& url, bool resumable, const Metalink* metalink = nullptr) const {
        TaskParam param;
        FillTestParam(&param, url, savePath_, 5);
        param.metalink = metalink;
        param.statusRoutine = RecordStatus;
        Download* download = CreateDownload();
        const DownloadWaits waits = TestWaits();
        SetDownloadWaits(download, &waits);
        if (resumable) AllowResume(download);
        const bool added = AddTask(download, &param);
        ReleaseTaskParamTexts(&param);
        if (added) return download;
        DestroyDownload(download);
        return nullptr;
    }

    TempFolder folder_;
    const std::string savePath_ = folder_.FileText("update.bin");
};

// Where a first session ends: each reply's body budget, the bytes then stored, and what the
// record must say is missing.
struct Interruption {
    const char* name;
    std::function<int64_t(int64_t)> budget;
    std::vector<ByteRange> missing;
    bool killed;  // the process is killed instead of the task stopped
};

std::vector<Interruption> MakeInterruptions() {
    const auto none = [](int64_t) -> int64_t { return 0; };
    const auto inside = [](int64_t) -> int64_t { return 10000; };
    const auto between = [](int64_t from) -> int64_t { return from < 240000 ? kAll : 0; };
    const auto last = [](int64_t from) -> int64_t { return from < 240000 ? kAll : 30000; };
    const std::vector<ByteRange> everySegment = {
        {10000, 60000}, {70000, 120000}, {130000, 180000}, {190000, 240000}, {250000, 300000}};
    std::vector<Interruption> cases = {
        {"before the first byte", none, {{0, kLength}}, false},
        {"inside a segment", inside, everySegment, false},
        {"between segments", between, {{240000, kLength}}, false},
        {"inside the last segment", last, {{270000, kLength}}, false},
    };
#ifndef _WIN32
    cases.push_back({"inside a segment, process killed", inside, everySegment, true});
    cases.push_back({"inside the last segment, process killed", last, {{270000, kLength}}, true});
#endif
    return cases;
}

#ifndef _WIN32
// Runs tilvoro-get -c (TILVORO_GET) until its record claims what the case stores, then kills it
// with SIGKILL: nothing of the program's own runs after that.
void RunKilledSession(const std::string& url, const std::string& savePath,
                      const std::vector<ByteRange>& missing) {
    const char* tool = std::getenv("TILVORO_GET");
    ASSERT_NE(tool, nullptr) << "TILVORO_GET names the tilvoro-get to run";
    char* argv[] = {const_cast<char*>(tool),
                    const_cast<char*>("-c"),
                    const_cast<char*>("-n"),
                    const_cast<char*>("5"),
                    const_cast<char*>(url.c_str()),
                    const_cast<char*>(savePath.c_str()),
                    nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, tool, nullptr, nullptr, argv, environ), 0);
    const bool claimed = WaitUntil(
        [&] {
            ResumeRecord record;
            return ReadRecord(savePath, &record) && AsPairs(record.missing) == AsPairs(missing);
        },
        kWaitMs);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(claimed);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}
#endif

TEST_F(ResumeTask, AnInterruptedDownloadFetchesOnlyWhatIsMissing) {
    const Copy copy{MakeContent(kLength, 31), "\"v1\"", "Sat, 12 Dec 2026 10:00:00 GMT"};
    for (const Interruption& c : MakeInterruptions()) {
        std::filesystem::remove(savePath_);
        FileHost host(copy, RangeAnswer::kHonourIfRange);
        host.SetBudget(c.budget);
        TestServer server(
            [&](ServerLink& link, const RecordedRequest& request) { host.Serve(link, request); });
        const std::string url = server.Url("/update.bin");
        const int64_t stored = kLength - CountBytes(c.missing);
        if (c.killed) {
#ifndef _WIN32
            RunKilledSession(url, savePath_, c.missing);
#endif
        } else {
            RunSession(url, [&] {
                return server.Requests().size() == 5 && CountReceived() == stored &&
                       std::filesystem::exists(savePath_);
            });
            EXPECT_FALSE(g_eventLog.completeAtEnd) << c.name;
        }
        ResumeRecord record;
        ASSERT_TRUE(ReadRecord(savePath_, &record)) << c.name;
        EXPECT_EQ(AsPairs(record.missing), AsPairs(c.missing)) << c.name;
        EXPECT_EQ(record.url, url) << c.name;
        EXPECT_EQ(record.etag, copy.etag) << c.name;

        const size_t before = server.Requests().size();
        host.SetBudget(nullptr);
        RunSession(url);
        EXPECT_TRUE(g_eventLog.completeAtEnd) << c.name;
        EXPECT_TRUE(ReadWholeFile(savePath_) == copy.content) << c.name;
        EXPECT_TRUE(RecordGone()) << c.name;
        const std::vector<RecordedEvent> events = TakeEvents();
        EXPECT_TRUE(EventsWithCode(events, kEventFileExists).empty()) << c.name;
        EXPECT_TRUE(EventsWithCode(events, kEventConnectionGaveUp).empty()) << c.name;
        EXPECT_EQ(g_eventLog.createdPath, savePath_) << c.name;
        // Only the missing bytes came, one range per piece, each on condition of the copy.
        EXPECT_EQ(CountReceived(), CountBytes(c.missing)) << c.name;
        std::multiset<int64_t> asked;
        const std::vector<RecordedRequest> requests = server.Requests();
        for (size_t i = before; i < requests.size(); ++i) {
            const RecordedRequest& request = requests[i];
            asked.insert(request.rangeStart);
            EXPECT_EQ(ReadIfRange(request.text), copy.etag) << c.name;
        }
        std::multiset<int64_t> pieces;
        for (const ByteRange& piece : SplitMissingRanges(c.missing, 5, 20480)) pieces.insert(piece.from);
        EXPECT_EQ(asked, pieces) << c.name;
    }
}

// A copy is resumed only under a strong validator, the one its ranges are then asked on condition
// of: its strong entity tag, else, with no entity tag at all, a date at least a minute before the
// reply's. Another copy is not asked for on condition, and keeps no record.
TEST_F(ResumeTask, OnlyAStrongValidatorMakesACopyResumable) {
    const std::string date = "Sat, 12 Dec 2026 10:00:00 GMT";
    struct Case {
        const char* name;
        Copy copy;
        std::string ifRange;  // empty: no record, and no If-Range
    };
    const Case cases[] = {
        {"strong entity tag", {MakeContent(kLength, 90), "\"s\"", ""}, "\"s\""},
        {"strong entity tag and a date", {MakeContent(kLength, 91), "\"s\"", date}, "\"s\""},
        {"weak entity tag and a strong date", {MakeContent(kLength, 92), "W/\"w\"", date}, ""},
        {"a date a day before the reply", {MakeContent(kLength, 93), "", date}, date},
        {"a date 30 s before the reply",
         {MakeContent(kLength, 94), "", date, "Sat, 12 Dec 2026 10:00:30 GMT"},
         ""},
        {"a date and no Date line", {MakeContent(kLength, 95), "", date, ""}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(savePath_);
        FileHost host(c.copy, RangeAnswer::kHonourIfRange);
        host.SetBudget([](int64_t) -> int64_t { return 10000; });
        TestServer server(
            [&](ServerLink& link, const RecordedRequest& request) { host.Serve(link, request); });
        RunCutSession(&server);
        ResumeRecord record;
        ASSERT_EQ(ReadRecord(savePath_, &record), !c.ifRange.empty());
        if (!c.ifRange.empty()) {
            EXPECT_EQ(c.ifRange, record.etag.empty() ? record.lastModified : record.etag);
        }
        const std::vector<RecordedRequest> requests = server.Requests();
        for (size_t i = 1; i < requests.size(); ++i) EXPECT_EQ(ReadIfRange(requests[i].text), c.ifRange);
        RemoveResumeFiles(savePath_, true);
    }
}

// A Metalink task stopped part-way keeps a record named by the file's hash, listing the pieces it
// stored and verified, even for a copy without any validator; the next task asks for the rest
// without If-Range and completes the file.
TEST_F(ResumeTask, AMetalinkTaskIsRecordedByItsHashWithItsVerifiedPieces) {
    constexpr int64_t kPiece = 65536;
    const Copy copy{MakeContent(kLength, 36), "", "", ""};
    Metalink metalink;
    metalink.size = kLength;
    metalink.hasFileHash = true;
    metalink.fileHash = HashSha256(copy.content.data(), copy.content.size());
    metalink.pieceLength = kPiece;
    for (int64_t at = 0; at < kLength; at += kPiece) {
        metalink.pieceHashes.push_back(
            HashSha256(copy.content.data() + at, static_cast<size_t>(std::min(kPiece, kLength - at))));
    }
    FileHost host(copy, RangeAnswer::kIgnoreIfRange);
    // The first four segments whole, nothing of the fifth.
    host.SetBudget([](int64_t from) -> int64_t { return from < 240000 ? kAll : 0; });
    TestServer server([&](ServerLink& link, const RecordedRequest& request) { host.Serve(link, request); });
    const std::string url = server.Url("/update.bin");
    ASSERT_TRUE(RunResumableTask(
        url, savePath_, 5,
        [&] {
            return server.Requests().size() == 5 && CountReceived() == 240000 &&
                   std::filesystem::exists(savePath_);
        },
        kWaitMs, &metalink));
    ResumeRecord record;
    ASSERT_TRUE(ReadRecord(savePath_, &record));
    EXPECT_EQ(record.fileHash, FormatSha256Text(metalink.fileHash));
    EXPECT_TRUE(record.etag.empty() && record.lastModified.empty());
    EXPECT_EQ(record.pieceLength, kPiece);
    // Pieces 0 to 2 are whole below byte 240000; the fourth is not.
    ASSERT_EQ(record.verified.size(), 1u);
    EXPECT_EQ(record.verified[0].from, 0);
    EXPECT_EQ(record.verified[0].to, 3);
    EXPECT_EQ(AsPairs(record.missing), AsPairs({{240000, kLength}}));

    host.SetBudget(nullptr);
    ASSERT_TRUE(RunResumableTask(url, savePath_, 5, nullptr, kWaitMs, &metalink));
    EXPECT_TRUE(g_eventLog.completeAtEnd);
    EXPECT_TRUE(ReadWholeFile(savePath_) == copy.content);
    EXPECT_TRUE(RecordGone());
    EXPECT_EQ(CountReceived(), kLength - 240000);
    for (const RecordedRequest& request : server.Requests()) EXPECT_TRUE(ReadIfRange(request.text).empty());
}

// Resumed with fewer connections than pieces are missing: two connections fetch all five pieces
// in turn, each only once.
TEST_F(ResumeTask, FewerConnectionsTakeTheMissingPiecesInTurn) {
    const Copy copy{MakeContent(kLength, 35), "\"v1\"", ""};
    FileHost host(copy, RangeAnswer::kHonourIfRange);
    host.SetBudget([](int64_t) -> int64_t { return 10000; });
    TestServer server([&](ServerLink& link, const RecordedRequest& request) { host.Serve(link, request); });
    RunCutSession(&server);
    host.SetBudget(nullptr);
    const size_t before = server.Requests().size();
    ASSERT_TRUE(RunResumableTask(server.Url("/update.bin"), savePath_, 2, nullptr, kWaitMs));
    EXPECT_TRUE(g_eventLog.completeAtEnd);
    EXPECT_TRUE(ReadWholeFile(savePath_) == copy.content);
    EXPECT_TRUE(RecordGone());
    const std::vector<RecordedEvent> events = TakeEvents();
    EXPECT_EQ(EventsWithCode(events, kEventConnectionStarted).size(), 2u);
    EXPECT_EQ(EventsWithCode(events, kEventSegmentMovedOn).size(), 3u);
    EXPECT_EQ(CountReceived(), kLength - 50000);
    std::multiset<int64_t> asked;
    const std::vector<RecordedRequest> requests = server.Requests();
    for (size_t i = before; i < requests.size(); ++i) asked.insert(requests[i].rangeStart);
    EXPECT_EQ(asked, (std::multiset<int64_t>{10000, 70000, 130000, 190000, 250000}));
}

// A copy changed on the server between two sessions: the stored bytes go, and the download
// starts from zero with the new copy, which is what ends up in the file.
TEST_F(ResumeTask, AChangedCopyStartsFromZeroAndNeverMixes) {
    const std::string date = "Sat, 12 Dec 2026 10:00:00 GMT";
    const std::string later = "Sun, 13 Dec 2026 10:00:00 GMT";
    struct Case {
        const char* name;
        Copy first;
        Copy second;
        RangeAnswer answer;
    };
    const Case cases[] = {
        // The server sees that If-Range names another copy and sends the new one whole (200).
        {"new ETag, 200 to If-Range",
         {MakeContent(kLength, 40), "\"a\"", date},
         {MakeContent(kLength, 41), "\"b\"", date},
         RangeAnswer::kHonourIfRange},
        {"new Last-Modified, 200 to If-Range",
         {MakeContent(kLength, 42), "", date},
         {MakeContent(kLength, 43), "", later},
         RangeAnswer::kHonourIfRange},
        {"other length",
         {MakeContent(kLength, 44), "\"a\"", date},
         {MakeContent(250000, 45), "\"a\"", date},
         RangeAnswer::kIgnoreIfRange},
        {"weak ETag only",
         {MakeContent(kLength, 46), "\"a\"", ""},
         {MakeContent(kLength, 47), "W/\"a\"", ""},
         RangeAnswer::kIgnoreIfRange},
        // A copy without validators is known as another only by a server that honours If-Range:
        // a 206 that leaves them out is no evidence either way.
        {"no validator",
         {MakeContent(kLength, 48), "\"a\"", date},
         {MakeContent(kLength, 49), "", ""},
         RangeAnswer::kHonourIfRange},
        {"416",
         {MakeContent(kLength, 50), "\"a\"", ""},
         {MakeContent(kLength, 51), "\"a2\"", ""},
         RangeAnswer::k416},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(savePath_);
        FileHost host(c.first, RangeAnswer::kHonourIfRange);
        host.SetBudget([](int64_t) -> int64_t { return 10000; });
        TestServer server(
            [&](ServerLink& link, const RecordedRequest& request) { host.Serve(link, request); });
        RunCutSession(&server);
        ResumeRecord record;
        ASSERT_TRUE(ReadRecord(savePath_, &record)) << c.name;

        host.Change(c.second, c.answer);
        host.SetBudget(nullptr);
        const size_t before = server.Requests().size();
        RunSession(server.Url("/update.bin"));
        EXPECT_TRUE(g_eventLog.completeAtEnd) << c.name;
        EXPECT_TRUE(ReadWholeFile(savePath_) == c.second.content) << c.name;
        EXPECT_TRUE(RecordGone()) << c.name;
        const std::vector<RecordedEvent> events = TakeEvents();
        ASSERT_EQ(EventsWithCode(events, kEventFileCreated).size(), 1u) << c.name;
        EXPECT_EQ(EventsWithCode(events, kEventFileCreated)[0].third,
                  static_cast<int64_t>(c.second.content.size()))
            << c.name;
        EXPECT_TRUE(EventsWithCode(events, kEventFileExists).empty()) << c.name;
        const std::vector<RecordedRequest> requests = server.Requests();
        ASSERT_GT(requests.size(), before + 1) << c.name;
        // The resumed request asked for the first missing byte on condition of the old copy.
        EXPECT_EQ(requests[before].rangeStart, 10000) << c.name;
        EXPECT_EQ(ReadIfRange(requests[before].text), c.first.etag.empty() ? date : c.first.etag) << c.name;
        // Whatever the answer, the task then starts afresh with the first piece, without condition.
        EXPECT_EQ(requests[before + 1].rangeStart, 0) << c.name;
        EXPECT_EQ(requests[before + 1].rangeLast, 20479) << c.name;
        // A copy without a usable validator is fetched without any condition, and keeps no record.
        const bool usable = HasUsableValidator(c.second.etag, c.second.lastModified);
        for (size_t i = before + 1; i < requests.size(); ++i) {
            EXPECT_EQ(ReadIfRange(requests[i].text).empty(), !usable || i == before + 1) << c.name;
            EXPECT_GE(requests[i].rangeLast, requests[i].rangeStart) << c.name;
        }
    }
}

// The copy changes while the task runs: the first reply was one copy, the further ranges come
// from another. No byte of the other copy is stored; a resumable task discards the file, since
// it can no longer be completed from one copy, unless the file is named by its Metalink hash: the
// address is then put aside as a mirror would be, and the file and its record stay for a later task.
TEST_F(ResumeTask, ACopyChangedDuringTheTaskIsNeverStitchedIn) {
    const Copy first{MakeContent(kLength, 60), "\"a\"", ""};
    const Copy second{MakeContent(kLength, 61), "\"b\"", ""};
    Metalink metalink;
    metalink.size = kLength;
    metalink.hasFileHash = true;
    metalink.fileHash = HashSha256(first.content.data(), first.content.size());
    enum class Kind { kResumable, kPlain, kNamedByHash };
    for (const Kind kind : {Kind::kResumable, Kind::kPlain, Kind::kNamedByHash}) {
        SCOPED_TRACE(static_cast<int>(kind));
        std::filesystem::remove(savePath_);
        ResetEventLog(0);
        TestServer server([&](ServerLink& link, const RecordedRequest& request) {
            if (request.rangeStart == 0) {
                ServeRange(link, request, first.content, "ETag: \"a\"\r\n");
            } else {
                FileHost host(second, RangeAnswer::kIgnoreIfRange);
                host.Serve(link, request);
            }
        });
        Download* download = StartTask(server.Url("/update.bin"), kind != Kind::kPlain,
                                       kind == Kind::kNamedByHash ? &metalink : nullptr);
        ASSERT_NE(download, nullptr);
        ASSERT_TRUE(WaitForTaskEnd(kWaitMs));
        DestroyDownload(download);
        EXPECT_FALSE(g_eventLog.completeAtEnd);
        EXPECT_EQ(RecordGone(), kind != Kind::kNamedByHash) << g_eventLog.lastError;
        if (kind == Kind::kResumable) {
            EXPECT_FALSE(std::filesystem::exists(savePath_));
        } else {
            EXPECT_TRUE(ReadWholeFile(savePath_) ==
                        first.content.substr(0, 20480) + std::string(kLength - 20480, '\0'));
        }
        if (kind == Kind::kNamedByHash) {
            ResumeRecord record;
            ASSERT_TRUE(ReadRecord(savePath_, &record));
            EXPECT_EQ(AsPairs(record.missing), AsPairs({{20480, kLength}}));
        }
    }
}

// A ranged reply is another copy only when a validator it sends contradicts the first reply's: a
// server answering a range need not repeat them. Whether the task keeps a record or not, the
// replies that leave a validator out complete the file; one with another ETag is refused.
TEST_F(ResumeTask, ARangedReplyIsAnotherCopyOnlyWhenAValidatorItSendsDiffers) {
    const std::string date = "Sat, 12 Dec 2026 10:00:00 GMT";
    const std::string content = MakeContent(kLength, 80);
    const std::string other = MakeContent(kLength, 81);
    struct Case {
        const char* name;
        std::string lines;  // the validators of every ranged reply after the first
        bool sameCopy;
    };
    const Case cases[] = {
        {"ETag only", "ETag: \"v\"\r\n", true},
        {"Last-Modified only", "Last-Modified: " + date + "\r\n", true},
        {"neither", "", true},
        {"both equal", "ETag: \"v\"\r\nLast-Modified: " + date + "\r\n", true},
        {"another ETag", "ETag: \"w\"\r\nLast-Modified: " + date + "\r\n", false},
    };
    for (const Case& c : cases) {
        for (const bool resumable : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (resumable ? ", resumable" : ", plain"));
            std::filesystem::remove(savePath_);
            ResetEventLog(0);
            TestServer server([&](ServerLink& link, const RecordedRequest& request) {
                if (request.rangeStart <= 0) {
                    ServeRange(link, request, content, "ETag: \"v\"\r\nLast-Modified: " + date + "\r\n");
                } else {
                    ServeRange(link, request, c.sameCopy ? content : other, c.lines);
                }
            });
            Download* download = StartTask(server.Url("/update.bin"), resumable);
            ASSERT_NE(download, nullptr);
            ASSERT_TRUE(WaitForTaskEnd(kWaitMs));
            DestroyDownload(download);
            EXPECT_EQ(g_eventLog.completeAtEnd, c.sameCopy);
            EXPECT_TRUE(RecordGone());
            if (c.sameCopy) {
                EXPECT_TRUE(ReadWholeFile(savePath_) == content);
            } else if (resumable) {
                EXPECT_FALSE(std::filesystem::exists(savePath_));
            } else {
                // No byte of the other copy was stored.
                const std::string stored = ReadWholeFile(savePath_);
                ASSERT_EQ(stored.size(), content.size());
                for (size_t i = 0; i < stored.size(); ++i) {
                    ASSERT_TRUE(stored[i] == content[i] || stored[i] == '\0') << i;
                }
                EXPECT_FALSE(stored == content);
            }
        }
    }
}

// A record that cannot be trusted, or that describes another download, is no reason to keep
// anything: the task removes it with the file and starts from zero under the save path.
TEST_F(ResumeTask, AnUnusableRecordStartsFromZero) {
    struct Case {
        const char* name;
        std::function<void(const std::string& savePath, const std::string& url)> spoil;
    };
    const auto rewrite = [](const std::string& savePath, const std::function<void(ResumeRecord*)>& change) {
        ResumeRecord record;
        ASSERT_TRUE(ReadRecord(savePath, &record));
        change(&record);
        WriteWholeFile(MakeResumeRecordPath(savePath), FormatResumeRecord(record));
    };
    const Case cases[] = {
        {"torn in half",
         [](const std::string& savePath, const std::string&) {
             const std::string bytes = ReadWholeFile(MakeResumeRecordPath(savePath));
             WriteWholeFile(MakeResumeRecordPath(savePath), bytes.substr(0, bytes.size() / 2));
         }},
        {"one byte changed",
         [](const std::string& savePath, const std::string&) {
             std::string bytes = ReadWholeFile(MakeResumeRecordPath(savePath));
             bytes[bytes.find("missing ") + 8] ^= 1;
             WriteWholeFile(MakeResumeRecordPath(savePath), bytes);
         }},
        {"garbage",
         [](const std::string& savePath, const std::string&) {
             WriteWholeFile(MakeResumeRecordPath(savePath), MakeContent(700, 5));
         }},
        {"empty", [](const std::string& savePath,
                     const std::string&) { WriteWholeFile(MakeResumeRecordPath(savePath), ""); }},
        {"another address",
         [&](const std::string& savePath, const std::string& url) {
             rewrite(savePath, [&](ResumeRecord* r) { r->url = url + "?old"; });
         }},
        {"another length",
         [&](const std::string& savePath, const std::string&) {
             rewrite(savePath, [](ResumeRecord* r) { r->length = kLength + 1; });
         }},
        {"its file gone",
         [](const std::string& savePath, const std::string&) { std::filesystem::remove(savePath); }},
    };
    const Copy copy{MakeContent(kLength, 70), "\"v\"", ""};
    for (const Case& c : cases) {
        std::filesystem::remove(savePath_);
        FileHost host(copy, RangeAnswer::kHonourIfRange);
        host.SetBudget([](int64_t) -> int64_t { return 10000; });
        TestServer server(
            [&](ServerLink& link, const RecordedRequest& request) { host.Serve(link, request); });
        const std::string url = server.Url("/update.bin");
        RunCutSession(&server);
        c.spoil(savePath_, url);
        host.SetBudget(nullptr);
        const size_t before = server.Requests().size();
        RunSession(url);
        EXPECT_TRUE(g_eventLog.completeAtEnd) << c.name;
        EXPECT_TRUE(ReadWholeFile(savePath_) == copy.content) << c.name;
        EXPECT_EQ(g_eventLog.createdPath, savePath_) << c.name;
        EXPECT_TRUE(EventsWithCode(TakeEvents(), kEventFileExists).empty()) << c.name;
        EXPECT_EQ(CountReceived(), kLength) << c.name;
        EXPECT_TRUE(RecordGone()) << c.name;
        ASSERT_GT(server.Requests().size(), before) << c.name;
        EXPECT_EQ(server.Requests()[before].rangeStart, 0) << c.name;
        EXPECT_EQ(server.Requests()[before].rangeLast, 20479) << c.name;
        EXPECT_TRUE(ReadIfRange(server.Requests()[before].text).empty()) << c.name;
    }
}

}  // namespace
