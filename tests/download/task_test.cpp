// The download service against a scripted server on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "download/download.h"
#include "download/metalink.h"
#include "download/net.h"
#include "download/resume_record.h"
#include "tests/download/event_log.h"
#include "tests/download/test_server.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kTaskEndWaitMs = 60000;
constexpr const char* kUserAgentLine = "User-Agent: Mozilla/4.0 (compatible; MSIE 5.00; Windows 98)\r\n";

class DownloadTask : public ::testing::Test {
protected:
    void SetUp() override { ResetEventLog(0); }

    // Runs one task to its event 4; false when refused or when event 4 did not come.
    bool Run(const std::string& url, const std::string& savePath, int32_t connections,
             const std::function<void(TaskParam*)>& adjust = nullptr, DownloadWaits waits = TestWaits()) {
        TaskParam param;
        FillTestParam(&param, url, savePath, connections);
        if (adjust) adjust(&param);
        Download* download = CreateDownload();
        SetDownloadWaits(download, &waits);
        if (resumable_) AllowResume(download);
        const bool added = AddTask(download, &param);
        ReleaseTaskParamTexts(&param);
        const bool ended = added && WaitForTaskEnd(kTaskEndWaitMs);
        DestroyDownload(download);
        return ended;
    }

    std::string SavePath(const std::string& name) const { return folder_.FileText(name); }

    TempFolder folder_;
    bool resumable_ = false;  // Run allows the task to resume a file its record describes
};

std::string ExpectedRequest(int port, const std::string& path, const std::string& referer,
                            const std::string& line6) {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nAccept: */*\r\nReferer: " + referer + "\r\n" + kUserAgentLine + line6 +
           "Pragma: no-cache\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n";
}

// Every event but 18 on one thread that is not the caller's, event 4 last and once, one
// ending event (8 or 9) for each started connection.
void ExpectEventOrder(const std::vector<RecordedEvent>& events) {
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().code, kEventTaskEnded);
    EXPECT_EQ(EventsWithCode(events, kEventTaskEnded).size(), 1u);
    EXPECT_EQ(EventsWithCode(events, kEventConnectionStarted).size(),
              EventsWithCode(events, kEventConnectionEnded).size() +
                  EventsWithCode(events, kEventConnectionGaveUp).size());
    const std::thread::id control = events.back().thread;
    EXPECT_NE(control, std::this_thread::get_id());
    for (const RecordedEvent& event : events) {
        if (event.code == kEventFileExists) {
            EXPECT_NE(event.thread, control);
        } else {
            EXPECT_EQ(event.thread, control) << "event " << event.code;
        }
        EXPECT_EQ(event.task, events.back().task);
    }
}

bool FolderIsEmpty(const TempFolder& folder) {
    return std::filesystem::directory_iterator(folder.Path()) == std::filesystem::directory_iterator();
}

// The first request asks for the first piece; the first connection then asks for the rest of its
// segment, the other for its own: closed ranges, each byte asked for once.
TEST_F(DownloadTask, RequestsClosedRangesWithExactBytes) {
    const std::string content = MakeContent(100000, 1);
    TestServer server([&](ServerLink& link, const RecordedRequest& request) {
        ServeContent(link, request, content, true);
    });
    ASSERT_TRUE(Run(server.Url("/files/big file.bin"), SavePath("out.bin"), 2));
    std::vector<RecordedRequest> requests = server.Requests();
    ASSERT_EQ(requests.size(), 3u);
    std::sort(requests.begin(), requests.end(),
              [](const RecordedRequest& a, const RecordedRequest& b) { return a.rangeStart < b.rangeStart; });
    const std::string referer = server.Url("/files");
    const char* ranges[] = {"Range: bytes=0-20479\r\n", "Range: bytes=20480-49999\r\n",
                            "Range: bytes=50000-99999\r\n"};
    for (size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].text,
                  ExpectedRequest(server.Port(), "/files/big%20file.bin", referer, ranges[i]));
    }
    EXPECT_EQ(server.Requests()[0].rangeStart, 0);
    EXPECT_EQ(ReadWholeFile(SavePath("out.bin")), content);
    EXPECT_TRUE(g_eventLog.completeAtEnd);
}

TEST_F(DownloadTask, FollowsARedirectWithItsCookieAndReferer) {
    const std::string content = MakeContent(1000, 2);
    TestServer server([&](ServerLink& link, const RecordedRequest& request) {
        if (request.path == "/old/a.bin") {
            link.Send("HTTP/1.1 302 Found\r\nSet-Cookie: sid=abc; path=/\r\nLocation: /new/b.bin\r\n\r\n");
        } else {
            ServeContent(link, request, content, true);
        }
    });
    ASSERT_TRUE(Run(server.Url("/old/a.bin"), SavePath("r.bin"), 5,
                    [](TaskParam* param) { SetTaskText(&param->referer, "http://referer.example/page"); }));
    const std::vector<RecordedRequest> requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].text, ExpectedRequest(server.Port(), "/old/a.bin", "http://referer.example/page",
                                                "Range: bytes=0-20479\r\n"));
    EXPECT_EQ(requests[1].text, ExpectedRequest(server.Port(), "/new/b.bin", server.Url("/new"),
                                                "Range: bytes=0-20479\r\nCookie: sid=abc\r\n"));
    EXPECT_EQ(ReadWholeFile(SavePath("r.bin")), content);
    EXPECT_TRUE(g_eventLog.completeAtEnd);
}

TEST_F(DownloadTask, ARedirectsCookieGoesWithEveryRequestToTheFile) {
    struct Case {
        const char* name;
        std::vector<std::string> setCookies;  // the Set-Cookie value of each redirect /r0, /r1, ...
        std::string sent;                     // the cookie every request to the file carries
    };
    const Case cases[] = {
        {"one redirect", {"token=abc; path=/"}, "token=abc"},
        {"the newest of two", {"first=1", "second=2; HttpOnly"}, "second=2"},
        {"no cookie", {""}, ""},
    };
    const std::string content = MakeContent(300000, 16);
    for (const Case& c : cases) {
        ResetEventLog(0);
        TempFolder folder;
        // The file's first request and its first range from 120000 fail before any reply.
        std::atomic<bool> wholeFailed{false};
        std::atomic<bool> rangeFailed{false};
        TestServer server([&](ServerLink& link, const RecordedRequest& request) {
            if (request.path != "/files/f.bin") {
                const size_t hop = std::stoul(request.path.substr(2));
                const std::string next =
                    hop + 1 < c.setCookies.size() ? "/r" + std::to_string(hop + 1) : "/files/f.bin";
                std::string reply = "HTTP/1.1 302 Found\r\n";
                if (!c.setCookies[hop].empty()) reply += "Set-Cookie: " + c.setCookies[hop] + "\r\n";
                reply += "Location: " + next + "\r\n\r\n";
                link.Send(reply);
                return;
            }
            if (request.cookie != c.sent) {
                link.Send("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
                return;
            }
            if (request.rangeStart == 0 && !wholeFailed.exchange(true)) return;
            if (request.rangeStart == 120000 && !rangeFailed.exchange(true)) return;
            ServeContent(link, request, content, true);
        });
        ASSERT_TRUE(Run(server.Url("/r0"), folder.FileText("f.bin"), 5)) << c.name;
        EXPECT_EQ(ReadWholeFile(folder.Path() / "f.bin"), content) << c.name;
        EXPECT_TRUE(g_eventLog.completeAtEnd) << c.name;
        EXPECT_TRUE(EventsWithCode(TakeEvents(), kEventConnectionGaveUp).empty()) << c.name;
        // Every request's exact bytes: a redirect's cookie goes with the request to where it led.
        std::string cookie;
        std::multiset<int64_t> ranges;
        for (const RecordedRequest& request : server.Requests()) {
            if (request.path == "/files/f.bin") {
                ranges.insert(request.rangeStart);
                cookie = c.sent;
            } else {
                const size_t hop = std::stoul(request.path.substr(2));
                cookie = hop == 0 ? "" : c.setCookies[hop - 1].substr(0, c.setCookies[hop - 1].find(';'));
            }
            // The first piece, the rest of the first segment, or a whole segment.
            const int64_t last =
                request.rangeStart == 0 ? 20479 : (request.rangeStart / 60000 + 1) * 60000 - 1;
            const std::string range = request.rangeStart < 0
                                          ? ""
                                          : "Range: bytes=" + std::to_string(request.rangeStart) + "-" +
                                                std::to_string(last) + "\r\n";
            const std::string cookieLine = cookie.empty() ? "" : "Cookie: " + cookie + "\r\n";
            const std::string referer = server.Url(request.path == "/files/f.bin" ? "/files" : "");
            EXPECT_EQ(request.text, ExpectedRequest(server.Port(), request.path, referer, range + cookieLine))
                << c.name;
        }
        EXPECT_EQ(server.Requests().size(), c.setCookies.size() + 8) << c.name;
        EXPECT_EQ(ranges, (std::multiset<int64_t>{0, 0, 20480, 60000, 120000, 120000, 180000, 240000}))
            << c.name;
    }
}

TEST_F(DownloadTask, GivesUpOnEndlessOrForeignRedirects) {
    struct Case {
        const char* location;
        size_t requests;
    };
    // https only where the object allows it (AllowSecureAddresses), which this one does not.
    const Case cases[] = {
        {"/loop.bin", 11}, {"ftp://127.0.0.1/file.bin", 1}, {"", 1}, {"https://127.0.0.1/file.bin", 1}};
    for (const Case& c : cases) {
        ResetEventLog(0);
        TestServer server([&](ServerLink& link, const RecordedRequest&) {
            link.Send(std::string("HTTP/1.1 301 Moved\r\nLocation: ") + c.location + "\r\n\r\n");
        });
        ASSERT_TRUE(Run(server.Url("/loop.bin"), SavePath("loop.bin"), 1)) << c.location;
        EXPECT_EQ(server.Requests().size(), c.requests) << c.location;
        const std::vector<RecordedEvent> events = TakeEvents();
        EXPECT_EQ(EventsWithCode(events, kEventConnectionGaveUp).size(), 1u);
        EXPECT_EQ(events.back().third, 0);
        EXPECT_TRUE(FolderIsEmpty(folder_));
    }
}

// Whatever a redirect's Location and Set-Cookie hold, every request written is well-formed: only
// CR LF ends a line, and no other control byte appears. A relative Location is relative whatever
// its query holds.
TEST_F(DownloadTask, RedirectValuesNeverPutBytesOfTheirOwnIntoARequest) {
    struct Case {
        const char* name;
        std::string location;   // the redirect's Location value
        std::string setCookie;  // its Set-Cookie value, none when empty
        std::string target;     // the request path the download goes on with; empty: the task ends
        std::string cookie;     // the Cookie the target's requests carry
    };
    const Case cases[] = {
        {"CR in the Location", "/new\rX-Injected: yes", "a=b", "", ""},
        {"NUL in the Location", std::string("/new\0x", 6), "", "", ""},
        {"escape byte in the Location", "/new\x1b[0m", "", "", ""},
        {"DEL in the Location", "/new\x7f", "", "", ""},
        {"CR in the cookie", "/files/new.bin", "a=b\rX-Evil: 1; path=/", "/files/new.bin", ""},
        {"LF-less control byte in the cookie", "/files/new.bin", "a=\x01; path=/", "/files/new.bin", ""},
        {"tab in the cookie", "/files/new.bin", "a=b\tc; path=/", "/files/new.bin", "a=b\tc"},
        {"query with an https address", "/dl?next=https://cdn.example/f.exe", "",
         "/dl?next=https://cdn.example/f.exe", ""},
        {"relative with an ftp address", "f.exe?src=ftp://x", "", "/files/f.exe?src=ftp://x", ""},
        {"relative with ../", "../up/./f.exe?u=../x", "", "/up/f.exe?u=../x", ""},
        {"fragment", "/files/g.exe#part", "", "/files/g.exe", ""},
    };
    const std::string content = MakeContent(50000, 21);
    for (const Case& c : cases) {
        ResetEventLog(0);
        TempFolder folder;
        TestServer server([&](ServerLink& link, const RecordedRequest& request) {
            if (request.path == "/files/start.bin") {
                std::string reply = "HTTP/1.1 302 Found\r\nLocation: " + c.location + "\r\n";
                if (!c.setCookie.empty()) reply += "Set-Cookie: " + c.setCookie + "\r\n";
                link.Send(reply + "\r\n");
            } else {
                ServeContent(link, request, content, true);
            }
        });
        ASSERT_TRUE(Run(server.Url("/files/start.bin"), folder.FileText("f.bin"), 2)) << c.name;
        const std::vector<RecordedRequest> requests = server.Requests();
        for (const RecordedRequest& request : requests) {
            const std::string& text = request.text;
            for (size_t i = 0; i < text.size(); ++i) {
                const auto byte = static_cast<unsigned char>(text[i]);
                const bool lineEnd = (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ||
                                     (text[i] == '\n' && i > 0 && text[i - 1] == '\r');
                ASSERT_TRUE(lineEnd || byte == '\t' || (byte >= 0x20 && byte != 0x7F))
                    << c.name << ": byte " << int(byte) << " at " << i << " of " << text;
            }
        }
        if (c.target.empty()) {
            EXPECT_EQ(requests.size(), 1u) << c.name;
            EXPECT_FALSE(g_eventLog.completeAtEnd) << c.name;
            EXPECT_TRUE(FolderIsEmpty(folder)) << c.name;
            continue;
        }
        ASSERT_GE(requests.size(), 2u) << c.name;
        for (size_t i = 1; i < requests.size(); ++i) {
            EXPECT_EQ(requests[i].path, c.target) << c.name;
            EXPECT_EQ(requests[i].cookie, c.cookie) << c.name;
        }
        EXPECT_EQ(ReadWholeFile(folder.Path() / "f.bin"), content) << c.name;
        EXPECT_TRUE(g_eventLog.completeAtEnd) << c.name;
    }
}

// Every connection asks for no byte it does not store: a server is handed out the file once (and
// the first piece again where its reply could not place it), whatever the file's length and
// however it answers. A chunked body is stored without its framing.
TEST_F(DownloadTask, EachConnectionIsHandedOnlyTheBytesItStores) {
    struct Case {
        const char* name;
        size_t length;
        bool honoursRanges;
        bool redirected;         // the address first redirects, with a cookie, to the file
        bool refusesEmptyRange;  // a 416 to a range of the empty file, as conforming servers answer
        bool hidesLength;        // ranges answered with "/*" for the length: the whole file is asked for
        int32_t connections = 5;
        size_t chunkSize = 0;  // every reply chunked, in chunks of this size
    };
    const Case cases[] = {
        {"300007 bytes", 300007, true, false, false, false},
        {"20479 bytes, one segment", 20479, true, false, false, false},
        {"1 byte", 1, true, false, false, false},
        {"0 bytes", 0, true, false, false, false},
        {"0 bytes, 416 to the range", 0, true, false, true, false},
        {"a server that ignores ranges", 300007, false, false, false, false},
        {"a redirect to a ranged server", 300007, true, true, false, false},
        {"a range without the file's length", 300007, true, false, false, true},
        // Too short to give five segments the first piece each: divided after it.
        {"50000 bytes", 50000, true, false, false, false},
        {"chunked replies", 300007, true, false, false, false, 5, 7000},
        {"chunked replies, one connection", 300007, true, false, false, false, 1, 7000},
        {"chunks of 100 bytes", 50000, true, false, false, false, 5, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetEventLog(0);
        TempFolder folder;
        const std::string content = MakeContent(c.length, 20);
        std::atomic<int64_t> handed{0};
        auto server = std::make_unique<TestServer>([&](ServerLink& link, const RecordedRequest& request) {
            if (request.path == "/r") {
                link.Send("HTTP/1.1 302 Found\r\nSet-Cookie: edge=7\r\nLocation: /f.bin\r\n\r\n");
            } else if (c.refusesEmptyRange && request.rangeStart >= 0) {
                link.Send("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */0\r\n\r\n");
            } else if (c.hidesLength && request.rangeStart >= 0) {
                const auto last = static_cast<size_t>(request.rangeLast);
                if (link.Send("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-" +
                              std::to_string(last) + "/*\r\n\r\n") &&
                    link.Send(content.substr(0, last + 1))) {
                    handed += static_cast<int64_t>(last + 1);
                }
            } else if (c.honoursRanges) {
                ServeRange(link, request, content, "", &handed, c.chunkSize);
            } else {
                RecordedRequest whole = request;
                whole.rangeStart = -1;
                ServeRange(link, whole, content, "", &handed, c.chunkSize);
            }
        });
        ASSERT_TRUE(
            Run(server->Url(c.redirected ? "/r" : "/f.bin"), folder.FileText("f.bin"), c.connections));
        EXPECT_TRUE(ReadWholeFile(folder.Path() / "f.bin") == content);
        EXPECT_TRUE(g_eventLog.completeAtEnd);
        const std::vector<RecordedEvent> events = TakeEvents();
        ExpectEventOrder(events);
        const auto connections = static_cast<int64_t>(EventsWithCode(events, kEventConnectionStarted).size());
        int64_t received = 0;
        for (const RecordedEvent& event : EventsWithCode(events, kEventDataReceived)) received += event.third;
        EXPECT_TRUE(EventsWithCode(events, kEventConnectionGaveUp).empty());
        EXPECT_EQ(events.back().third, static_cast<int64_t>(c.length));
        EXPECT_EQ(received, static_cast<int64_t>(c.length));
        EXPECT_EQ(connections,
                  c.connections == 1 || c.length < 20480 || !c.honoursRanges || c.hidesLength ? 1 : 5);
        const std::vector<RecordedRequest> requests = server->Requests();
        // Every link has sent what it sends, and counted it, once the server is gone.
        server.reset();
        if (c.hidesLength) {
            EXPECT_LE(handed.load(), static_cast<int64_t>(c.length) + 20480);
        } else {
            EXPECT_EQ(handed.load(), static_cast<int64_t>(c.length));
        }
        for (const RecordedRequest& request : requests) {
            if (request.path != "/f.bin") continue;
            EXPECT_EQ(request.cookie, c.redirected ? "edge=7" : "");
            // Every range is closed.
            if (request.rangeStart >= 0) {
                EXPECT_GE(request.rangeLast, request.rangeStart) << request.text;
            }
        }
    }
}

TEST_F(DownloadTask, FillsEverySegmentOverHonouredRanges) {
    const std::string content = MakeContent(300000, 3);
    TestServer server([&](ServerLink& link, const RecordedRequest& request) {
        ServeContent(link, request, content, true);
    });
    ASSERT_TRUE(Run(server.Url("/f.bin"), SavePath("f.bin"), 5));
    EXPECT_EQ(ReadWholeFile(SavePath("f.bin")), content);
    EXPECT_TRUE(g_eventLog.completeAtEnd);
    std::set<int64_t> ranges;
    for (const RecordedRequest& request : server.Requests()) ranges.insert(request.rangeStart);
    EXPECT_EQ(ranges, (std::set<int64_t>{0, 20480, 60000, 120000, 180000, 240000}));
    const std::vector<RecordedEvent> events = TakeEvents();
    ExpectEventOrder(events);
    const std::vector<RecordedEvent> created = EventsWithCode(events, kEventFileCreated);
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].second, static_cast<int64_t>(created[0].task));
    EXPECT_EQ(created[0].third, 300000);
    EXPECT_EQ(g_eventLog.createdPath, SavePath("f.bin"));
    std::set<std::pair<int64_t, int64_t>> begun;
    for (const RecordedEvent& event : EventsWithCode(events, kEventSegmentBegun))
        begun.insert({event.third, event.fourth});
    EXPECT_EQ(begun, (std::set<std::pair<int64_t, int64_t>>{
                         {0, 60000}, {60000, 120000}, {120000, 180000}, {180000, 240000}, {240000, 300000}}));
    int64_t received = 0;
    for (const RecordedEvent& event : EventsWithCode(events, kEventDataReceived)) received += event.third;
    EXPECT_EQ(received, 300000);
    EXPECT_EQ(events.back().third, 300000);
}

// One connection of five is far slower than the others, or silent after its header: the others,
// done with their own segments, take over its rest, split where both should end together, and the
// slow one's range is closed where the taken part begins. Each byte is asked for once; the slow
// connection is handed only a small part of its segment.
TEST_F(DownloadTask, AConnectionDoneWithItsOwnTakesOverASlowOnesRest) {
    struct Case {
        const char* name;
        bool silent;  // the slow connection sends its header and then nothing
    };
    const Case cases[] = {{"128 KiB/s", false}, {"silent after its header", true}};
    constexpr int64_t kLength = int64_t{8} * 1024 * 1024;
    constexpr int64_t kSegment = kLength / 5;
    constexpr int64_t kSlowStart = 2 * kSegment;
    const std::string content = MakeContent(static_cast<size_t>(kLength), 22);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetEventLog(0);
        TempFolder folder;
        std::atomic<bool> slowServed{false};
        std::atomic<int64_t> slowHanded{0};
        TestServer server([&](ServerLink& link, const RecordedRequest& request) {
            if (request.rangeStart != kSlowStart || slowServed.exchange(true)) {
                ServeContent(link, request, content, true);
                return;
            }
            if (!link.Send(MakeRangeHeader(kSlowStart, request.rangeLast, kLength, "")) || c.silent) {
                link.Stall(20000);
                return;
            }
            // 8 KiB every 62 ms: 128 KiB/s, until the client closes.
            for (int64_t at = kSlowStart; at <= request.rangeLast; at += 8192) {
                const int64_t size = std::min<int64_t>(8192, request.rangeLast + 1 - at);
                if (!link.Send(content.substr(static_cast<size_t>(at), static_cast<size_t>(size)))) return;
                slowHanded += size;
                link.Stall(62);
            }
        });
        // A silence as long as this would end in a retry, which a connection whose rest was taken
        // over never needs.
        ASSERT_TRUE(Run(server.Url("/f.bin"), folder.FileText("f.bin"), 5, [](TaskParam* param) {
            param->receiveTimeout = 30000;
            param->statusRoutine = RecordStatus;
        }));
        EXPECT_TRUE(ReadWholeFile(folder.Path() / "f.bin") == content);
        EXPECT_TRUE(g_eventLog.completeAtEnd);
        EXPECT_EQ(g_eventLog.retryReports, 0);
        EXPECT_LT(slowHanded.load(), kSegment / 2);
        const std::vector<RecordedEvent> events = TakeEvents();
        ExpectEventOrder(events);
        EXPECT_TRUE(EventsWithCode(events, kEventConnectionGaveUp).empty());
        // A taking connection's event 7 names the part it took. The slow one may be taken over
        // more than once (a second connection done while it still crawls takes more of its rest),
        // so its range now ends where the lowest part taken from its segment begins.
        int64_t takenFrom = -1;
        for (const RecordedEvent& event : EventsWithCode(events, kEventSegmentMovedOn)) {
            if (event.third >= kSlowStart && event.third < kSlowStart + kSegment &&
                (takenFrom < 0 || event.third < takenFrom))
                takenFrom = event.third;
        }
        ASSERT_GE(takenFrom, kSlowStart);
        if (c.silent) {
            EXPECT_EQ(takenFrom, kSlowStart);
        } else {
            EXPECT_GT(takenFrom, kSlowStart);
        }
        // The slow connection ends where its range was closed.
        bool slowEnded = false;
        for (const RecordedEvent& event : EventsWithCode(events, kEventConnectionEnded)) {
            slowEnded = slowEnded || event.third == takenFrom;
        }
        EXPECT_TRUE(slowEnded);
        // Every range is closed, and no byte the slow connection kept is asked for again.
        bool slowRequest = true;
        for (const RecordedRequest& request : server.Requests()) {
            EXPECT_GE(request.rangeLast, request.rangeStart) << request.text;
            if (request.rangeStart == kSlowStart && slowRequest) {
                slowRequest = false;
                continue;
            }
            EXPECT_TRUE(request.rangeStart < kSlowStart || request.rangeStart >= takenFrom) << request.text;
        }
    }
}

// Several addresses of one file: the connections spread over them; a mirror that refuses, is
// dead or announces another length is put aside at its first answer and its work goes to the
// others; a busy one (503) sends the connection elsewhere. So does the first address when it
// refuses, is dead or is busy at the first request: the first good reply fixes the length. The
// task fails only when no source is left, and never reports a file complete that is not. Bytes an earlier
// task stored are checked too, and convict no source: nobody knows who sent them.
TEST_F(DownloadTask, MirrorsShareTheWorkAndBadOnesArePutAside) {
    enum class Mirror { kGood, kSlow, kRefuses, kBusy, kOtherLength, kDead, kChanged };
    enum class Hashes { kNone, kSize, kPieces, kOtherFile };
    struct Case {
        const char* name;
        std::vector<Mirror> mirrors;
        // The task's Metalink: none, the file's size alone, with its piece hashes, with another
        // file's hash.
        Hashes hashes;
        bool firstServesRanges;  // the first address serves ranges after the first piece
        bool complete;
        // The task resumes a file whose first bytes, to inside a piece, came from the changed copy.
        bool resumedFromLiar = false;
        // The first address: good, refusing (404), dead, busy (503) or of another length.
        Mirror first = Mirror::kGood;
    };
    const Case cases[] = {
        {"three mirrors of different speeds",
         {Mirror::kGood, Mirror::kSlow, Mirror::kGood},
         Hashes::kNone,
         true,
         true},
        {"a refusing mirror", {Mirror::kRefuses, Mirror::kGood}, Hashes::kNone, true, true},
        {"a busy mirror", {Mirror::kBusy, Mirror::kGood}, Hashes::kNone, true, true},
        {"a mirror with another length", {Mirror::kOtherLength}, Hashes::kNone, true, true},
        {"a dead mirror", {Mirror::kDead, Mirror::kGood}, Hashes::kNone, true, true},
        {"a mirror with one changed byte per piece",
         {Mirror::kChanged, Mirror::kGood},
         Hashes::kPieces,
         true,
         true},
        {"every source failing",
         {Mirror::kRefuses, Mirror::kOtherLength, Mirror::kDead},
         Hashes::kNone,
         false,
         false},
        {"a file whose whole hash differs", {Mirror::kGood}, Hashes::kOtherFile, true, false},
        {"a resumed file stored partly from a mirror with changed bytes",
         {Mirror::kChanged},
         Hashes::kPieces,
         true,
         true,
         true},
        {"the first address refusing", {Mirror::kGood}, Hashes::kNone, true, true, false, Mirror::kRefuses},
        {"the first address dead",
         {Mirror::kSlow, Mirror::kGood},
         Hashes::kNone,
         true,
         true,
         false,
         Mirror::kDead},
        {"the first address busy", {Mirror::kGood}, Hashes::kPieces, true, true, false, Mirror::kBusy},
        // The Metalink's size is the file's before any reply: a first reply of another length puts
        // its source aside, and the file is never created at that length.
        {"the first address announcing another length than the Metalink's",
         {Mirror::kGood},
         Hashes::kSize,
         true,
         true,
         false,
         Mirror::kOtherLength},
        {"the only address announcing another length than the Metalink's",
         {},
         Hashes::kSize,
         true,
         false,
         false,
         Mirror::kOtherLength},
    };
    constexpr int64_t kLength = 1000000;
    const std::string content = MakeContent(static_cast<size_t>(kLength), 23);
    const std::string longer = MakeContent(static_cast<size_t>(kLength + 1000), 23);
    constexpr int64_t kPiece = 65536;
    std::string changed = content;
    for (size_t at = 1000; at < changed.size(); at += kPiece) changed[at] = static_cast<char>(~changed[at]);
    // Inside the fifth piece, past its changed byte.
    constexpr int64_t kStoredBefore = 4 * kPiece + 2000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetEventLog(0);
        TempFolder folder;
        TestServer first([&](ServerLink& link, const RecordedRequest& request) {
            if (c.first == Mirror::kBusy) {
                link.Send("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
            } else if (c.first == Mirror::kOtherLength) {
                ServeContent(link, request, longer, true);
            } else if (c.first == Mirror::kRefuses || (request.index > 0 && !c.firstServesRanges)) {
                link.Send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
            } else {
                ServeRange(link, request, content, "ETag: \"v1\"\r\n");
            }
        });
        const std::string firstUrl = c.first == Mirror::kDead
                                         ? "http://127.0.0.1:" + std::to_string(FindClosedPort()) + "/f.bin"
                                         : first.Url("/f.bin");
        resumable_ = c.resumedFromLiar;
        if (c.resumedFromLiar) {
            WriteWholeFile(folder.Path() / "f.bin",
                           changed.substr(0, kStoredBefore) + std::string(kLength - kStoredBefore, '\0'));
            ASSERT_TRUE(SaveResumeRecord(
                folder.FileText("f.bin"),
                ResumeRecord{
                    first.Url("/f.bin"), kLength, "\"v1\"", "", {{kStoredBefore, kLength}}, "", "", 0, {}}));
        }
        std::vector<std::unique_ptr<TestServer>> servers;
        std::string mirrorUrls;
        for (const Mirror mirror : c.mirrors) {
            std::string url = "http://127.0.0.1:" + std::to_string(FindClosedPort()) + "/f.bin";
            if (mirror != Mirror::kDead) {
                servers.push_back(std::make_unique<TestServer>([&, mirror](ServerLink& link,
                                                                           const RecordedRequest& request) {
                    switch (mirror) {
                        case Mirror::kRefuses:
                            link.Send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
                            break;
                        case Mirror::kBusy:
                            link.Send("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
                            break;
                        case Mirror::kOtherLength:
                            ServeContent(link, request, longer, true);
                            break;
                        case Mirror::kChanged:
                            ServeContent(link, request, changed, true);
                            break;
                        case Mirror::kSlow:
                            if (link.Send(
                                    MakeRangeHeader(request.rangeStart, request.rangeLast, kLength, ""))) {
                                link.SendInPieces(content.substr(static_cast<size_t>(request.rangeStart),
                                                                 static_cast<size_t>(request.rangeLast + 1 -
                                                                                     request.rangeStart)),
                                                  16384, 20);
                            }
                            break;
                        default:
                            ServeContent(link, request, content, true);
                    }
                }));
                url = servers.back()->Url("/f.bin");
            }
            mirrorUrls += url + "\n";
        }
        Metalink metalink;
        metalink.size = kLength;
        if (c.hashes == Hashes::kPieces) {
            metalink.pieceLength = kPiece;
            for (int64_t at = 0; at < kLength; at += kPiece) {
                const size_t size = static_cast<size_t>(std::min(kPiece, kLength - at));
                metalink.pieceHashes.push_back(HashSha256(content.data() + at, size));
            }
        } else if (c.hashes == Hashes::kOtherFile) {
            metalink.hasFileHash = true;
            metalink.fileHash = HashSha256(changed.data(), changed.size());
        }
        ASSERT_TRUE(Run(firstUrl, folder.FileText("f.bin"), 5, [&](TaskParam* param) {
            SetTaskText(&param->mirrorUrls, mirrorUrls.c_str());
            if (c.hashes != Hashes::kNone) param->metalink = &metalink;
        }));
        EXPECT_EQ(g_eventLog.completeAtEnd, c.complete);
        const std::vector<RecordedEvent> events = TakeEvents();
        ExpectEventOrder(events);
        if (c.complete) {
            EXPECT_TRUE(ReadWholeFile(folder.Path() / "f.bin") == content);
            EXPECT_TRUE(EventsWithCode(events, kEventConnectionGaveUp).empty());
        } else if (c.hashes == Hashes::kNone) {
            EXPECT_FALSE(EventsWithCode(events, kEventConnectionGaveUp).empty());
        }
        // A file is only ever made at the length every source must give.
        for (const RecordedEvent& created : EventsWithCode(events, kEventFileCreated)) {
            EXPECT_EQ(created.third, kLength);
        }
        if (c.first == Mirror::kOtherLength && !c.complete) {
            EXPECT_TRUE(EventsWithCode(events, kEventFileCreated).empty());
            EXPECT_FALSE(std::filesystem::exists(folder.Path() / "f.bin"));
        }
        // A first address that refuses is asked once, at the first request; one that is busy
        // takes no connection then, and the mirrors serve the rest.
        if (c.first == Mirror::kRefuses || c.first == Mirror::kOtherLength) {
            EXPECT_EQ(first.Requests().size(), 1u);
        } else if (c.first == Mirror::kBusy) {
            EXPECT_GE(first.Requests().size(), 1u);
        }
        size_t server = 0;
        for (const Mirror mirror : c.mirrors) {
            if (mirror == Mirror::kDead) continue;
            const size_t requests = servers[server++]->Requests().size();
            // Every source is asked: one nobody asked yet comes first. One put aside is asked by
            // no connection again: at most once by each of the five, those that asked it before
            // its first answer came.
            EXPECT_GE(requests, 1u);
            if (mirror == Mirror::kRefuses || mirror == Mirror::kOtherLength || mirror == Mirror::kChanged) {
                EXPECT_LE(requests, 5u);
            }
        }
    }
}

// A task carried on from a record its earlier task left. With a Metalink's whole-file hash the
// record names the file by that hash: any source may serve the missing bytes, whatever address the
// record was made under, judged by their length alone (no If-Range); pieces the record lists as
// verified are not read back, so one altered on disk is caught only by the whole file's hash, which
// discards the file. Without hashes the record names the address, and If-Range goes only to the
// source whose validators it holds. Either way the resumed request moves on past a dead address.
TEST_F(DownloadTask, AResumedTaskIsNamedByItsHashAndAsksEverySource) {
    constexpr int64_t kLength = 300000;
    constexpr int64_t kPiece = 65536;
    // Inside the third piece: the first two are stored whole.
    constexpr int64_t kStored = 2 * kPiece + 1000;
    constexpr int64_t kMissing = kLength - kStored;
    enum class Host { kTagged, kDead, kBare };  // ETag "a"; nothing listening; no validators at all
    struct Case {
        const char* name;
        Host first;
        bool mirror;         // a second address, ETag "m"
        bool hashes;         // a Metalink with the file's size, whole hash and piece hashes
        bool alteredOnDisk;  // a byte of the first piece changed in the stored file
        bool complete;
        int64_t received;  // bytes the task receives
        // The If-Range every request to each address carries; empty: none.
        std::string firstIfRange;
        std::string mirrorIfRange;
        // The record beside the file, from the addresses of the case.
        std::function<ResumeRecord(const std::string& first, const std::string& mirror)> record;
    };
    const std::string content = MakeContent(static_cast<size_t>(kLength), 37);
    const std::string fileHash = FormatSha256Text(HashSha256(content.data(), content.size()));
    const auto byHash = [fileHash](const std::string& url, std::vector<PieceRange> verified) {
        ResumeRecord record;
        record.url = url;
        record.length = kLength;
        record.missing = {{kStored, kLength}};
        record.fileHash = fileHash;
        record.pieceLength = kPiece;
        record.verified = std::move(verified);
        return record;
    };
    const auto byAddress = [](const std::string& url, const std::string& etag, const std::string& source) {
        return ResumeRecord{url, kLength, etag, "", {{kStored, kLength}}, "", source, 0, {}};
    };
    const Case cases[] = {
        {"by hash, from the mirror after the first address died", Host::kDead, true, true, false, true,
         kMissing, "", "",
         [&](const std::string& first, const std::string&) {
             return byHash(first, {{0, 2}});
         }},
        {"by hash, a copy without validators, recorded under another address", Host::kBare, false, true,
         false, true, kMissing, "", "",
         [&](const std::string&, const std::string&) {
             return byHash("http://127.0.0.1:1/old.bin", {{0, 2}});
         }},
        {"a record of another hash", Host::kTagged, false, true, false, true, kLength, "", "",
         [&](const std::string& first, const std::string&) {
             ResumeRecord record = byHash(first, {{0, 2}});
             record.fileHash = std::string(64, 'a');
             return record;
         }},
        {"a record by address for a task with a hash", Host::kTagged, false, true, false, true, kLength, "",
         "", [&](const std::string& first, const std::string&) { return byAddress(first, "\"a\"", ""); }},
        {"a verified piece altered on disk is caught by the whole hash alone", Host::kTagged, false, true,
         true, false, kMissing, "", "",
         [&](const std::string& first, const std::string&) {
             return byHash(first, {{0, 2}});
         }},
        {"an unverified piece altered on disk is checked and fetched again", Host::kTagged, false, true, true,
         true, kMissing + kPiece, "", "",
         [&](const std::string& first, const std::string&) { return byHash(first, {}); }},
        {"by address, from the mirror after the first address died", Host::kDead, true, false, false, true,
         kMissing, "", "",
         [&](const std::string& first, const std::string&) { return byAddress(first, "\"a\"", ""); }},
        {"by address, with the validators of the mirror", Host::kTagged, true, false, false, true, kMissing,
         "", "\"m\"",
         [&](const std::string&, const std::string& mirror) { return byAddress("", "\"m\"", mirror); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetEventLog(0);
        TempFolder folder;
        const std::string savePath = folder.FileText("f.bin");
        TestServer first([&](ServerLink& link, const RecordedRequest& request) {
            ServeRange(link, request, content, c.first == Host::kTagged ? "ETag: \"a\"\r\n" : "");
        });
        TestServer mirror([&](ServerLink& link, const RecordedRequest& request) {
            ServeRange(link, request, content, "ETag: \"m\"\r\n");
        });
        const std::string firstUrl = c.first == Host::kDead
                                         ? "http://127.0.0.1:" + std::to_string(FindClosedPort()) + "/f.bin"
                                         : first.Url("/f.bin");
        std::string stored = content.substr(0, kStored) + std::string(kLength - kStored, '\0');
        if (c.alteredOnDisk) stored[100] = static_cast<char>(~stored[100]);
        WriteWholeFile(savePath, stored);
        ResumeRecord record = c.record(firstUrl, mirror.Url("/f.bin"));
        if (record.url.empty()) record.url = firstUrl;
        ASSERT_TRUE(SaveResumeRecord(savePath, record));
        Metalink metalink;
        metalink.size = kLength;
        metalink.hasFileHash = true;
        metalink.fileHash = HashSha256(content.data(), content.size());
        metalink.pieceLength = kPiece;
        for (int64_t at = 0; at < kLength; at += kPiece) {
            metalink.pieceHashes.push_back(
                HashSha256(content.data() + at, static_cast<size_t>(std::min(kPiece, kLength - at))));
        }
        resumable_ = true;
        ASSERT_TRUE(Run(firstUrl, savePath, 5, [&](TaskParam* param) {
            param->statusRoutine = RecordStatus;
            if (c.mirror) SetTaskText(&param->mirrorUrls, (mirror.Url("/f.bin") + "\n").c_str());
            if (c.hashes) param->metalink = &metalink;
        }));
        EXPECT_EQ(g_eventLog.completeAtEnd, c.complete);
        EXPECT_EQ(CountReceived(), c.received);
        if (c.complete) {
            EXPECT_TRUE(ReadWholeFile(savePath) == content);
        } else {
            EXPECT_EQ(g_eventLog.lastError, "the file does not match its Metalink size or hash");
            EXPECT_FALSE(std::filesystem::exists(savePath));
        }
        EXPECT_FALSE(std::filesystem::exists(MakeResumeRecordPath(savePath)));
        const std::vector<RecordedEvent> events = TakeEvents();
        ExpectEventOrder(events);
        EXPECT_TRUE(EventsWithCode(events, kEventConnectionGaveUp).empty());
        // A task that starts afresh asks for the first piece first; one that resumes, for the first
        // missing byte.
        const std::vector<RecordedRequest> asked = (c.first == Host::kDead ? mirror : first).Requests();
        ASSERT_FALSE(asked.empty());
        EXPECT_EQ(asked[0].rangeStart, c.received == kLength ? 0 : kStored);
        for (const RecordedRequest& request : first.Requests()) {
            EXPECT_EQ(ReadIfRange(request.text), c.firstIfRange);
        }
        for (const RecordedRequest& request : mirror.Requests()) {
            EXPECT_EQ(ReadIfRange(request.text), c.mirrorIfRange);
        }
        if (c.mirror && c.first != Host::kDead) {
            EXPECT_FALSE(mirror.Requests().empty());
        }
    }
}

// A 200 to the first piece's range: the server ignores ranges, and the first connection takes
// the whole file alone, as one segment.
TEST_F(DownloadTask, AServerIgnoringRangesGivesTheWholeFileToOneConnection) {
    const std::string content = MakeContent(300000, 4);
    TestServer server([&](ServerLink& link, const RecordedRequest& request) {
        ServeContent(link, request, content, false);
    });
    ASSERT_TRUE(Run(server.Url("/f.bin"), SavePath("f.bin"), 5));
    EXPECT_EQ(ReadWholeFile(SavePath("f.bin")), content);
    EXPECT_TRUE(g_eventLog.completeAtEnd);
    EXPECT_EQ(server.Requests().size(), 1u);
    const std::vector<RecordedEvent> events = TakeEvents();
    ExpectEventOrder(events);
    EXPECT_EQ(EventsWithCode(events, kEventConnectionStarted).size(), 1u);
    EXPECT_TRUE(EventsWithCode(events, kEventConnectionGaveUp).empty());
    const std::vector<RecordedEvent> begun = EventsWithCode(events, kEventSegmentBegun);
    ASSERT_EQ(begun.size(), 1u);
    EXPECT_EQ(begun[0].third, 0);
    EXPECT_EQ(begun[0].fourth, 300000);
    EXPECT_EQ(events.back().third, 300000);
}

TEST_F(DownloadTask, ARangeAnsweredWithAnotherWholeFileStopsTheTask) {
    // The file changed on the server after the first reply: ranges now get all of the new one.
    const std::string content = MakeContent(300000, 17);
    const std::string changed = MakeContent(310000, 18);
    TestServer server([&](ServerLink& link, const RecordedRequest& request) {
        if (request.rangeStart <= 0) {
            ServeContent(link, request, content, true);
        } else if (link.Send(MakeReplyHeader(200, 0, 310000, ""))) {
            link.Send(changed);
        }
    });
    ASSERT_TRUE(Run(server.Url("/f.bin"), SavePath("f.bin"), 5,
                    [](TaskParam* param) { param->statusRoutine = RecordStatus; }));
    EXPECT_EQ(ReadWholeFile(SavePath("f.bin")), content.substr(0, 20480) + std::string(279520, '\0'));
    EXPECT_FALSE(g_eventLog.completeAtEnd);
    EXPECT_EQ(g_eventLog.lastError, "the server's copy changed; the download stops");
    const std::vector<RecordedEvent> events = TakeEvents();
    ExpectEventOrder(events);
    // The first to see the other copy gives up and stops the rest, each where its segment begins.
    const std::set<int64_t> starts{20480, 60000, 120000, 180000, 240000};
    EXPECT_FALSE(EventsWithCode(events, kEventConnectionGaveUp).empty());
    for (const int32_t code : {kEventConnectionGaveUp, kEventConnectionEnded}) {
        for (const RecordedEvent& event : EventsWithCode(events, code))
            EXPECT_EQ(starts.count(event.third), 1u);
    }
    EXPECT_EQ(events.back().third, 300000);
}

// The first reply announces the length and closes before any body byte, so the first connection
// asks again from byte 0. A 200 to that range is the whole of some copy: it is taken only when it
// is the file's (its length, and the copy's strong validator where the range asked on condition);
// otherwise the task stops, with no byte of the other copy in the file.
TEST_F(DownloadTask, ARetryFromByteZeroTakesA200OnlyOfTheFilesCopy) {
    struct Case {
        const char* name;
        std::string firstLines;  // the first reply's validators
        std::string lines;       // the validators of the 200 to the retry
        int64_t length;          // of the 200 to the retry
        int32_t connections;
        bool firstPiece;  // the first reply is the first piece's 206; else a 200 (ranges ignored)
        bool resumable;
        bool taken;
    };
    const std::string tag = "ETag: \"v1\"\r\n";
    const Case cases[] = {
        {"ranges ignored, the same length", "", "", 300000, 1, false, false, true},
        {"ranges ignored, the same length, five connections", "", "", 300000, 5, false, false, true},
        {"ranges ignored, the same length and tag, resumable", tag, tag, 300000, 5, false, true, true},
        {"ranges ignored, another length", "", "", 300001, 1, false, false, false},
        {"ranges ignored, another tag, resumable", tag, "ETag: \"v2\"\r\n", 300000, 5, false, true, false},
        {"ranges ignored, no tag, resumable", tag, "", 300000, 5, false, true, false},
        {"first piece cut, a shorter copy", "", "", 240000, 1, true, false, false},
        {"first piece cut, a shorter copy, five connections", "", "", 240000, 5, true, false, false},
    };
    const std::string content = MakeContent(300000, 19);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetEventLog(0);
        TempFolder folder;
        const std::string other = MakeContent(static_cast<size_t>(c.length), 22);
        const std::string& retried = c.length == 300000 && c.taken ? content : other;
        TestServer server([&](ServerLink& link, const RecordedRequest& request) {
            if (request.index == 0) {
                link.Send(c.firstPiece ? MakeRangeHeader(0, 20479, 300000, c.firstLines)
                                       : MakeReplyHeader(200, 0, 300000, c.firstLines));
            } else if (request.rangeStart > 0) {
                ServeRange(link, request, content, c.firstLines);
            } else if (link.Send(MakeReplyHeader(200, 0, c.length, c.lines))) {
                link.Send(retried);
            }
        });
        const std::string savePath = folder.FileText("f.bin");
        if (c.resumable) {
            ASSERT_TRUE(
                RunResumableTask(server.Url("/f.bin"), savePath, c.connections, nullptr, kTaskEndWaitMs));
        } else {
            ASSERT_TRUE(Run(server.Url("/f.bin"), savePath, c.connections,
                            [](TaskParam* param) { param->statusRoutine = RecordStatus; }));
        }
        bool retriedFromZero = false;
        for (const RecordedRequest& request : server.Requests())
            retriedFromZero = retriedFromZero || (request.index > 0 && request.rangeStart == 0);
        EXPECT_TRUE(retriedFromZero);
        EXPECT_EQ(g_eventLog.completeAtEnd, c.taken);
        EXPECT_EQ(EventsWithCode(TakeEvents(), kEventConnectionGaveUp).size(), c.taken ? 0u : 1u);
        if (c.taken) {
            EXPECT_TRUE(ReadWholeFile(savePath) == content);
            continue;
        }
        EXPECT_EQ(g_eventLog.lastError, c.resumable ? "the server's copy changed; the file is discarded"
                                                    : "the server's copy changed; the download stops");
        if (c.resumable) {
            EXPECT_FALSE(std::filesystem::exists(savePath));
            continue;
        }
        // No byte of the other copy: what is stored is the first copy's.
        const std::string stored = ReadWholeFile(savePath);
        ASSERT_EQ(stored.size(), content.size());
        for (size_t i = 0; i < stored.size(); ++i)
            ASSERT_TRUE(stored[i] == content[i] || stored[i] == '\0') << i;
    }
}

TEST_F(DownloadTask, UnusableFirstRepliesEndTheTaskWithoutAFile) {
    struct Case {
        const char* reply;
        int64_t endValue;
        size_t
            requests;  // a reply that does not place the first piece is followed by a request without a range
    };
    const Case cases[] = {
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 0, 1},
        {"HTTP/1.1 403 Forbidden\r\n\r\n", 0, 1},
        {"HTTP/1.1 200 OK\r\nServer: x\r\n\r\nbody without a length", -1, 1},
        {"HTTP/1.1 200 OK\r\nContent-Length: banana\r\n\r\n", -1, 1},
        {"HTTP/1.1 200 OK\r\nContent-Length: -300\r\n\r\n", -1, 1},
        {"HTTP/1.1 200 OK\r\nContent-Length: 4294967296\r\n\r\n", -1, 1},
        {"HTTP/1.1 200 OK\r\nContent-Length: 2147483648\r\n\r\n", -1, 1},
        {"HTTP/1.1 206 Partial Content\r\nContent-Length: 5\r\nContent-Range: bytes "
         "0-4/2147483648\r\n\r\n01234",
         -1, 1},
        {"HTTP/1.1 206 Partial Content\r\nContent-Length: 5\r\nContent-Range: bytes 5-9/10\r\n\r\n56789", -1,
         2},
        {"HTTP/1.1 206 Partial Content\r\nContent-Length: 10\r\nContent-Range: bytes 0-9/*\r\n\r\n0123456789",
         -1, 2},
        {"HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\n\r\n", 0, 2},
        {"garbage\r\n\r\n", 0, 1},
        // A length beside chunks says nothing of the body; chunks alone give no length.
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         -1, 1},
        {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-4/5\r\nTransfer-Encoding: gzip\r\n\r\nxxxxx",
         0, 1},
    };
    for (const Case& c : cases) {
        ResetEventLog(0);
        TestServer server([&](ServerLink& link, const RecordedRequest&) { link.Send(c.reply); });
        ASSERT_TRUE(Run(server.Url("/x.bin"), SavePath("x.bin"), 5)) << c.reply;
        const std::vector<RecordedRequest> requests = server.Requests();
        ASSERT_EQ(requests.size(), c.requests) << c.reply;
        EXPECT_EQ(requests[0].rangeStart, 0) << c.reply;
        EXPECT_EQ(requests[0].rangeLast, 20479) << c.reply;
        if (c.requests == 2) {
            EXPECT_EQ(requests[1].rangeStart, -1) << c.reply;
        }
        const std::vector<RecordedEvent> events = TakeEvents();
        ExpectEventOrder(events);
        ASSERT_GE(events.size(), 2u);
        EXPECT_EQ(events[events.size() - 2].code, kEventConnectionGaveUp) << c.reply;
        EXPECT_EQ(events.back().third, c.endValue) << c.reply;
        EXPECT_FALSE(g_eventLog.completeAtEnd);
        EXPECT_TRUE(FolderIsEmpty(folder_)) << c.reply;
    }
}

// Chunked framing that breaks off: what came before is stored, and the connection gives up rather
// than ask again for a reply it cannot read.
TEST_F(DownloadTask, BrokenChunkedFramingGivesUp) {
    const std::string content = MakeContent(20000, 23);
    TestServer server([&](ServerLink& link, const RecordedRequest&) {
        link.Send(
            "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-19999/20000\r\n"
            "Transfer-Encoding: chunked\r\n\r\n3e8\r\n" +
            content.substr(0, 1000) + "\r\nzz\r\n" + content.substr(1000, 100));
    });
    ASSERT_TRUE(Run(server.Url("/f.bin"), SavePath("f.bin"), 5,
                    [](TaskParam* param) { param->statusRoutine = RecordStatus; }));
    EXPECT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(ReadWholeFile(SavePath("f.bin")), content.substr(0, 1000) + std::string(19000, '\0'));
    EXPECT_FALSE(g_eventLog.completeAtEnd);
    EXPECT_EQ(g_eventLog.lastError, "broken chunked framing; giving up");
    const std::vector<RecordedEvent> events = TakeEvents();
    ExpectEventOrder(events);
    const std::vector<RecordedEvent> gaveUp = EventsWithCode(events, kEventConnectionGaveUp);
    ASSERT_EQ(gaveUp.size(), 1u);
    EXPECT_EQ(gaveUp[0].third, 1000);
}

TEST_F(DownloadTask, ADroppedSegmentKeepsItsDataAndIsFinishedByAnother) {
    const std::string content = MakeContent(300000, 5);
    std::atomic<bool> dropped{false};
    TestServer server([&](ServerLink& link, const RecordedRequest& request) {
        if (request.rangeStart == 120000 && !dropped.exchange(true)) {
            link.Send(MakeReplyHeader(206, 120000, 300000, "") + content.substr(120000, 10000));
            return;
        }
        // The last segment starts late, so a connection is still running when the drop happens.
        if (request.rangeStart == 240000) link.Stall(300);
        ServeContent(link, request, content, true);
    });
    ASSERT_TRUE(Run(server.Url("/f.bin"), SavePath("f.bin"), 5));
    EXPECT_EQ(ReadWholeFile(SavePath("f.bin")), content);
    EXPECT_TRUE(g_eventLog.completeAtEnd);
    const std::vector<RecordedEvent> events = TakeEvents();
    ExpectEventOrder(events);
    bool endedAtDrop = false;
    for (const RecordedEvent& event : EventsWithCode(events, kEventConnectionEnded)) {
        endedAtDrop = endedAtDrop || event.third == 130000;
    }
    EXPECT_TRUE(endedAtDrop);
    bool movedOn = false;
    for (const RecordedEvent& event : EventsWithCode(events, kEventSegmentMovedOn)) {
        movedOn = movedOn || (event.third == 130000 && event.fourth == 180000);
    }
    EXPECT_TRUE(movedOn);
    EXPECT_TRUE(EventsWithCode(events, kEventConnectionGaveUp).empty());
    std::set<int64_t> ranges;
    for (const RecordedRequest& request : server.Requests()) ranges.insert(request.rangeStart);
    EXPECT_EQ(ranges.count(130000), 1u);
}

TEST_F(DownloadTask, AStallLongerThanTheReceiveTimeoutIsRetried) {
    const std::string content = MakeContent(300000, 6);
    std::atomic<bool> stalled{false};
    TestServer server([&](ServerLink& link, const RecordedRequest& request) {
        if (request.rangeStart == 60000 && !stalled.exchange(true)) {
            link.Send(MakeReplyHeader(206, 60000, 300000, "") + content.substr(60000, 5000));
            link.Stall(5000);
            return;
        }
        ServeContent(link, request, content, true);
    });
    ASSERT_TRUE(Run(server.Url("/f.bin"), SavePath("f.bin"), 5, [](TaskParam* param) {
        param->receiveTimeout = 300;
        param->statusRoutine = RecordStatus;
    }));
    EXPECT_EQ(ReadWholeFile(SavePath("f.bin")), content);
    EXPECT_TRUE(g_eventLog.completeAtEnd);
    std::multiset<int64_t> ranges;
    for (const RecordedRequest& request : server.Requests()) ranges.insert(request.rangeStart);
    EXPECT_EQ(ranges.count(65000), 1u);
    EXPECT_EQ(g_eventLog.retryReports, 1);
    EXPECT_TRUE(EventsWithCode(TakeEvents(), kEventConnectionGaveUp).empty());
}

TEST_F(DownloadTask, AnUnreachablePortIsRetriedThenGivenUp) {
    const int port = FindClosedPort();
    ASSERT_TRUE(Run("http://127.0.0.1:" + std::to_string(port) + "/f.bin", SavePath("f.bin"), 5,
                    [](TaskParam* param) { param->statusRoutine = RecordStatus; }));
    const std::vector<RecordedEvent> events = TakeEvents();
    ExpectEventOrder(events);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].code, kEventConnectionStarted);
    EXPECT_EQ(events[1].code, kEventConnectionGaveUp);
    EXPECT_EQ(events[2].third, 0);
    EXPECT_EQ(g_eventLog.retryReports, TestWaits().retryLimit);
    EXPECT_TRUE(FolderIsEmpty(folder_));
}

TEST_F(DownloadTask, RenamesOnANameClashAndGivesUpAfter99) {
    const std::string content = MakeContent(5000, 7);
    struct Case {
        int existing;  // -1 none; 0 the name itself; n the name and (1) to (n)
        const char* created;
    };
    const Case cases[] = {
        {-1, "DAVAVI5.exe.tmp"}, {0, "DAVAVI5(1).exe.tmp"}, {1, "DAVAVI5(2).exe.tmp"}, {99, ""}};
    for (const Case& c : cases) {
        ResetEventLog(0);
        TempFolder folder;
        if (c.existing >= 0) WriteWholeFile(folder.Path() / "DAVAVI5.exe.tmp", "old");
        for (int n = 1; n <= c.existing; ++n) {
            WriteWholeFile(folder.Path() / ("DAVAVI5(" + std::to_string(n) + ").exe.tmp"), "old");
        }
        TestServer server([&](ServerLink& link, const RecordedRequest& request) {
            ServeContent(link, request, content, true);
        });
        ASSERT_TRUE(Run(server.Url("/DAVAVI5.exe.tmp"), folder.AsFolderText(), 5)) << c.existing;
        const std::vector<RecordedEvent> events = TakeEvents();
        ExpectEventOrder(events);
        const std::vector<RecordedEvent> exists = EventsWithCode(events, kEventFileExists);
        ASSERT_EQ(exists.size(), c.existing >= 0 ? 1u : 0u);
        if (!exists.empty()) {
            EXPECT_EQ(exists[0].second, 3);
            EXPECT_EQ(exists[0].third, 5000);
        }
        EXPECT_EQ(events.back().third, 5000);
        if (*c.created == '\0') {
            EXPECT_TRUE(EventsWithCode(events, kEventFileCreated).empty());
            EXPECT_EQ(EventsWithCode(events, kEventConnectionGaveUp).size(), 1u);
            EXPECT_EQ(static_cast<int>(std::distance(std::filesystem::directory_iterator(folder.Path()),
                                                     std::filesystem::directory_iterator())),
                      100);
            continue;
        }
        EXPECT_EQ(g_eventLog.createdPath, folder.FileText(c.created));
        EXPECT_EQ(ReadWholeFile(folder.Path() / c.created), content);
        if (c.existing >= 0) {
            EXPECT_EQ(ReadWholeFile(folder.Path() / "DAVAVI5.exe.tmp"), "old");
        }
    }
}

TEST_F(DownloadTask, EventFileExistsAnswerOneGivesUp) {
    ResetEventLog(1);
    const std::string content = MakeContent(5000, 8);
    WriteWholeFile(folder_.Path() / "keep.bin", "mine");
    TestServer server([&](ServerLink& link, const RecordedRequest& request) {
        ServeContent(link, request, content, true);
    });
    ASSERT_TRUE(Run(server.Url("/keep.bin"), SavePath("keep.bin"), 1));
    const std::vector<RecordedEvent> events = TakeEvents();
    EXPECT_EQ(EventsWithCode(events, kEventFileExists).size(), 1u);
    EXPECT_EQ(EventsWithCode(events, kEventConnectionGaveUp).size(), 1u);
    EXPECT_EQ(ReadWholeFile(folder_.Path() / "keep.bin"), "mine");
}

TEST_F(DownloadTask, ASmallFileTakesOneConnectionAndOneRequest) {
    const std::string content = MakeContent(20479, 9);
    TestServer server([&](ServerLink& link, const RecordedRequest& request) {
        ServeContent(link, request, content, true);
    });
    ASSERT_TRUE(Run(server.Url("/small.bin"), SavePath("small.bin"), 5));
    const std::vector<RecordedRequest> requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].text.find("\r\nRange: bytes=0-20479\r\n"), std::string::npos);
    EXPECT_EQ(ReadWholeFile(SavePath("small.bin")), content);
    const std::vector<RecordedEvent> events = TakeEvents();
    EXPECT_EQ(EventsWithCode(events, kEventConnectionStarted).size(), 1u);
    EXPECT_TRUE(g_eventLog.completeAtEnd);
}

TEST_F(DownloadTask, ContentDispositionNamesStayInTheFolder) {
    const char* names[] = {"../../evil.bin", "..\\..\\evil.bin", "C:\\evil.bin", "/evil.bin"};
    const std::string content = MakeContent(3000, 10);
    for (const char* name : names) {
        ResetEventLog(0);
        TempFolder folder;
        std::filesystem::create_directories(folder.Path() / "inner");
        TestServer server([&](ServerLink& link, const RecordedRequest&) {
            link.Send(MakeReplyHeader(
                          200, 0, 3000,
                          std::string("Content-Disposition: attachment; filename=\"") + name + "\"\r\n") +
                      content);
        });
        ASSERT_TRUE(
            Run(server.Url("/get"), (folder.Path() / "inner").string() + folder.AsFolderText().back(), 1));
        EXPECT_EQ(ReadWholeFile(folder.Path() / "inner" / "evil.bin"), content) << name;
        EXPECT_FALSE(std::filesystem::exists(folder.Path() / "evil.bin")) << name;
        EXPECT_TRUE(g_eventLog.completeAtEnd) << name;
    }
}

TEST_F(DownloadTask, MisplacedOrOverlongBodiesNeverOverwriteAnotherSegment) {
    const std::string content = MakeContent(300000, 11);
    const std::string junk(300000, '\xEE');
    TestServer server([&](ServerLink& link, const RecordedRequest& request) {
        if (request.rangeStart == 120000) {
            // Claims a range the client did not ask for.
            link.Send(MakeReplyHeader(206, 0, 300000, "") + content);
        } else if (request.rangeStart > 0) {
            // The asked segment, then bytes that belong nowhere.
            const size_t segmentEnd = static_cast<size_t>((request.rangeStart / 60000 + 1) * 60000);
            const size_t from = static_cast<size_t>(request.rangeStart);
            link.Send(MakeReplyHeader(206, request.rangeStart, 300000, "") +
                      content.substr(from, segmentEnd - from) + junk.substr(0, 300000 - segmentEnd));
        } else {
            ServeContent(link, request, content, true);
        }
    });
    ASSERT_TRUE(Run(server.Url("/f.bin"), SavePath("f.bin"), 5));
    std::string expected = content;
    std::fill(expected.begin() + 120000, expected.begin() + 180000, '\0');
    EXPECT_EQ(ReadWholeFile(SavePath("f.bin")), expected);
    const std::vector<RecordedEvent> events = TakeEvents();
    ExpectEventOrder(events);
    EXPECT_GE(EventsWithCode(events, kEventConnectionGaveUp).size(), 1u);
    EXPECT_FALSE(g_eventLog.completeAtEnd);
}

TEST_F(DownloadTask, StepSizeAndSpeedLimitBoundEachReceive) {
    struct Case {
        int32_t speedLimit;
        int32_t stepSize;
        int64_t largestStep;
    };
    const Case cases[] = {{0, 1000, 1000}, {4000, 20480, 4000}};
    const std::string content = MakeContent(10000, 12);
    for (const Case& c : cases) {
        ResetEventLog(0);
        TempFolder folder;
        TestServer server([&](ServerLink& link, const RecordedRequest& request) {
            ServeContent(link, request, content, true);
        });
        const Clock::time_point start = Clock::now();
        ASSERT_TRUE(Run(server.Url("/f.bin"), folder.FileText("f.bin"), 1, [&c](TaskParam* param) {
            param->speedLimit = c.speedLimit;
            param->receiveStepSize = c.stepSize;
        }));
        const auto elapsed = Clock::now() - start;
        EXPECT_EQ(ReadWholeFile(folder.Path() / "f.bin"), content);
        int64_t total = 0;
        for (const RecordedEvent& event : EventsWithCode(TakeEvents(), kEventDataReceived)) {
            EXPECT_LE(event.third, c.largestStep);
            total += event.third;
        }
        EXPECT_EQ(total, 10000);
        // At most 4000 bytes a second: 10000 bytes need at least two full steps.
        if (c.speedLimit > 0) {
            EXPECT_GE(elapsed, std::chrono::seconds(2));
        }
    }
}

// Servers that send in small pieces: every byte arrives in order and once, in receive steps of at
// most the step size, and a stop in the middle ends the task at once with what was received
// stored. Where a receive can wait for a byte count, a step gathers the pieces that come within
// its short wait instead of raising an event for each.
TEST_F(DownloadTask, ServersSendingSmallPiecesAreReceivedWholeAndStopPromptly) {
    struct Case {
        const char* name;
        size_t length;
        size_t pieceSize;
        int pauseMs;
        bool stopped;  // the task is stopped once 5000 bytes have been received
    };
    const Case cases[] = {
        {"one byte at a time", 60000, 1, 0, false},
        {"1 KiB every 10 ms", 30000, 1024, 10, false},
        {"one byte at a time, stopped", 600000, 1, 0, true},
        {"1 KiB every 10 ms, stopped", 300000, 1024, 10, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetEventLog(0);
        TempFolder folder;
        const std::string content = MakeContent(c.length, 21);
        const auto length = static_cast<int64_t>(c.length);
        TestServer server([&](ServerLink& link, const RecordedRequest& request) {
            const int64_t from = std::max<int64_t>(request.rangeStart, 0);
            const int64_t last = request.rangeLast < 0 ? length - 1 : request.rangeLast;
            const std::string header = request.rangeStart < 0 ? MakeReplyHeader(200, 0, length, "")
                                                              : MakeRangeHeader(from, last, length, "");
            if (link.Send(header)) {
                link.SendInPieces(
                    content.substr(static_cast<size_t>(from), static_cast<size_t>(last + 1 - from)),
                    c.pieceSize, c.pauseMs);
            }
        });
        TaskParam param;
        FillTestParam(&param, server.Url("/f.bin"), folder.FileText("f.bin"), 1);
        Download* download = CreateDownload();
        const DownloadWaits waits = TestWaits();
        SetDownloadWaits(download, &waits);
        ASSERT_TRUE(AddTask(download, &param));
        if (c.stopped) {
            ASSERT_TRUE(WaitUntil([] { return CountReceived() >= 5000; }, kTaskEndWaitMs));
            const Clock::time_point start = Clock::now();
            DestroyDownload(download);
            ASSERT_TRUE(WaitForTaskEnd(kTaskEndWaitMs));
            EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(param.stopWait + 1000));
        } else {
            ASSERT_TRUE(WaitForTaskEnd(kTaskEndWaitMs));
            DestroyDownload(download);
        }
        ReleaseTaskParamTexts(&param);
        const std::vector<RecordedEvent> events = TakeEvents();
        ExpectEventOrder(events);
        EXPECT_EQ(g_eventLog.completeAtEnd, !c.stopped);
        const std::vector<RecordedEvent> steps = EventsWithCode(events, kEventDataReceived);
        int64_t received = 0;
        for (const RecordedEvent& step : steps) {
            EXPECT_GT(step.third, 0);
            EXPECT_LE(step.third, param.receiveStepSize);
            received += step.third;
        }
        // One connection: what it received is the file's start, stored; the rest is untouched.
        ASSERT_LE(received, length);
        if (!c.stopped) {
            EXPECT_EQ(received, length);
        }
        std::string expected(c.length, '\0');
        expected.replace(0, static_cast<size_t>(received), content.substr(0, static_cast<size_t>(received)));
        EXPECT_TRUE(ReadWholeFile(folder.Path() / "f.bin") == expected);
        // Single bytes come far faster than one per 20 ms wait: a step holds many of them.
        if (c.pieceSize == 1 && CanWaitForBytes()) {
            EXPECT_GE(received / std::max<int64_t>(static_cast<int64_t>(steps.size()), 1), 256)
                << steps.size() << " steps";
        }
    }
}

TEST_F(DownloadTask, RefusedAddressesStartNothing) {
    TestServer server([](ServerLink&, const RecordedRequest&) {});
    const std::string base = "127.0.0.1:" + std::to_string(server.Port());
    const std::string refused[] = {"", "https://" + base + "/f.bin", "http://" + base,
                                   "http:/" + base + "/f.bin", "file:///etc/passwd"};
    for (const std::string& url : refused) {
        TaskParam param;
        FillTestParam(&param, url, SavePath("f.bin"), 5);
        Download* download = CreateDownload();
        EXPECT_FALSE(AddTask(download, &param)) << url;
        DestroyDownload(download);
        ReleaseTaskParamTexts(&param);
    }
    EXPECT_TRUE(TakeEvents().empty());
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_TRUE(FolderIsEmpty(folder_));
}

TEST_F(DownloadTask, LineEndsInTheAddressAreDropped) {
    const std::string content = MakeContent(1000, 13);
    TestServer server([&](ServerLink& link, const RecordedRequest& request) {
        ServeContent(link, request, content, true);
    });
    const std::string url = server.Url("/fi\r\nle.bin");
    ASSERT_TRUE(Run(url, SavePath("f\n.bin"), 1));
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0].path, "/file.bin");
    EXPECT_EQ(ReadWholeFile(SavePath("f.bin")), content);
}

// A server that sends each reply's first bytes and then falls silent.
void ServeThenStall(ServerLink& link, const RecordedRequest& request, const std::string& content) {
    const int64_t from = request.rangeStart < 0 ? 0 : request.rangeStart;
    const int status = request.rangeStart < 0 ? 200 : 206;
    link.Send(MakeReplyHeader(status, from, static_cast<int64_t>(content.size()), "") +
              content.substr(static_cast<size_t>(from), 1000));
    link.Stall(20000);
}

TEST_F(DownloadTask, ASecondTaskIsRefusedWhileOneRuns) {
    const std::string content = MakeContent(300000, 14);
    TestServer server(
        [&](ServerLink& link, const RecordedRequest& request) { ServeThenStall(link, request, content); });
    TaskParam param;
    FillTestParam(&param, server.Url("/f.bin"), SavePath("f.bin"), 2);
    Download* download = CreateDownload();
    ASSERT_TRUE(AddTask(download, &param));
    ASSERT_TRUE(WaitForEvent(kEventFileCreated, 10000));
    SetTaskText(&param.savePath, SavePath("second.bin").c_str());
    EXPECT_FALSE(AddTask(download, &param));
    DestroyDownload(download);
    ReleaseTaskParamTexts(&param);
    ASSERT_TRUE(WaitForTaskEnd(kTaskEndWaitMs));
    EXPECT_EQ(EventsWithCode(TakeEvents(), kEventFileCreated).size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(SavePath("second.bin")));
}

TEST_F(DownloadTask, DestroyDuringADownloadReturnsWithinStopWait) {
    const std::string content = MakeContent(300000, 15);
    TestServer server(
        [&](ServerLink& link, const RecordedRequest& request) { ServeThenStall(link, request, content); });
    TaskParam param;
    FillTestParam(&param, server.Url("/f.bin"), SavePath("f.bin"), 5);
    Download* download = CreateDownload();
    ASSERT_TRUE(AddTask(download, &param));
    ASSERT_TRUE(WaitForEvent(kEventFileCreated, 10000));
    // Every connection has its first bytes before the stop.
    for (int i = 0; i < 500 && server.Requests().size() < 5; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const Clock::time_point start = Clock::now();
    DestroyDownload(download);
    const auto took = Clock::now() - start;
    // The owner lets go of everything at once, as the program's exit does.
    ReleaseTaskParamTexts(&param);
    EXPECT_LT(took, std::chrono::milliseconds(param.stopWait + 1000));
    EXPECT_EQ(std::filesystem::file_size(SavePath("f.bin")), 300000u);
    ASSERT_TRUE(WaitForTaskEnd(kTaskEndWaitMs));
    // The stop cut the connections' receive waits short instead of letting them run out.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(param.stopWait + 1000));
    const std::vector<RecordedEvent> events = TakeEvents();
    ExpectEventOrder(events);
    EXPECT_EQ(events.back().third, 5000);
    EXPECT_FALSE(g_eventLog.completeAtEnd);
    std::string expected(300000, '\0');
    for (size_t from = 0; from < 300000; from += 60000)
        expected.replace(from, 1000, content.substr(from, 1000));
    EXPECT_EQ(ReadWholeFile(SavePath("f.bin")), expected);
}

TEST_F(DownloadTask, DestroyCutsShortARetryWaitAndAHeldRoutine) {
    // Shipped waits: a retry would pause 5000 ms.
    const DownloadWaits shipped{5000, 20, 999};
    const int port = FindClosedPort();
    TaskParam param;
    FillTestParam(&param, "http://127.0.0.1:" + std::to_string(port) + "/f.bin", SavePath("f.bin"), 1);
    param.statusRoutine = RecordStatus;
    Download* download = CreateDownload();
    SetDownloadWaits(download, &shipped);
    {
        std::lock_guard<std::mutex> guard(g_eventLog.lock);
        g_eventLog.holdOnCode = kEventConnectionStarted;
    }
    ASSERT_TRUE(AddTask(download, &param));
    ReleaseTaskParamTexts(&param);
    // The control thread sits inside the routine; the connection is in its retry wait.
    ASSERT_TRUE(WaitForEvent(kEventConnectionStarted, 10000));
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard<std::mutex> guard(g_eventLog.lock);
            if (g_eventLog.retryReports > 0) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const Clock::time_point start = Clock::now();
    DestroyDownload(download);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2000));
    ReleaseHeldEvent();
    ASSERT_TRUE(WaitForTaskEnd(kTaskEndWaitMs));
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(4000));
    const std::vector<RecordedEvent> events = TakeEvents();
    ExpectEventOrder(events);
    EXPECT_EQ(events.back().third, 0);
    EXPECT_FALSE(g_eventLog.completeAtEnd);
}

}  // namespace
