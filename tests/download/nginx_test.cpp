// The service against a real nginx from Debian's packages, started on 127.0.0.1 by the test.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "download/download.h"
#include "download/resume_record.h"
#include "tests/download/event_log.h"
#include "tests/download/test_server.h"

#ifndef _WIN32
#include "tests/download/local_servers.h"

namespace {

class DownloadNginx : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(access(kNginx, X_OK), 0) << "nginx-light is part of the set-up";
        ResetEventLog(0);
        std::filesystem::create_directories(folder_.Path() / "www" / "files");
        WriteWholeFile(folder_.Path() / "www" / "update.bin", content_);
        WriteWholeFile(folder_.Path() / "www" / "files" / "update.bin", content_);
        std::filesystem::create_directories(folder_.Path() / "saved");
    }

    std::string SavePath(const std::string& name) const { return (folder_.Path() / "saved" / name).string(); }

    TempFolder folder_;
    const std::string content_ = MakeContent(3 * 1024 * 1024 + 12345, 42);
};

TEST_F(DownloadNginx, FetchesAFewMebibytesOverFiveConnections) {
    const int port = FindClosedPort();
    Nginx nginx(folder_.Path(), folder_.Path() / "www", {{port, "", ""}});
    ASSERT_TRUE(nginx.Running());
    RunTask("http://127.0.0.1:" + std::to_string(port) + "/update.bin", SavePath(""), 5, false);
    ExpectCompleteOverFiveConnections(SavePath("update.bin"), content_);
    nginx.Stop();
    ExpectClosedRangesOverFiveConnections(nginx.LoggedRequests(port), "/update.bin \"-\" ",
                                          static_cast<int64_t>(content_.size()));
    // Every connection asked for its own bytes only: nginx sent the file once.
    EXPECT_EQ(nginx.SentBytes(port), static_cast<int64_t>(content_.size()));
}

TEST_F(DownloadNginx, FetchesOverHttpsWithFiveConnections) {
    const int port = FindClosedPort();
    Nginx nginx(folder_.Path(), folder_.Path() / "www", {{port, "localhost", ""}});
    ASSERT_TRUE(nginx.Running());
    RunTask("https://localhost:" + std::to_string(port) + "/update.bin", SavePath(""), 5, true);
    ExpectCompleteOverFiveConnections(SavePath("update.bin"), content_);
    EXPECT_EQ(g_eventLog.retryReports, 0);
    nginx.Stop();
    ExpectClosedRangesOverFiveConnections(nginx.LoggedRequests(port), "/update.bin \"-\" ",
                                          static_cast<int64_t>(content_.size()));
}

// Hosting that answers plain HTTP with a redirect to another host, HTTPS only, with a long
// signed query and a cookie: every further connection goes there with both.
TEST_F(DownloadNginx, FollowsARedirectFromHttpToAnotherHttpsServer) {
    const int plainPort = FindClosedPort();
    const int securePort = FindClosedPort();
    const std::string query =
        "X-Signature=" + std::string(320, 'S') + "%2Fz%3D&Expires=1999999999&id=a-b_c.d";
    const std::string target = "/files/update.bin?" + query;
    const std::string redirect =
        "    location = /update.bin {\n      add_header Set-Cookie \"edge=k42; Path=/\";\n"
        "      return 302 https://localhost:" +
        std::to_string(securePort) + target + ";\n    }\n";
    Nginx nginx(folder_.Path(), folder_.Path() / "www",
                {{plainPort, "", redirect}, {securePort, "localhost", ""}});
    ASSERT_TRUE(nginx.Running());
    RunTask("http://127.0.0.1:" + std::to_string(plainPort) + "/update.bin", SavePath("got.bin"), 5, true);
    ExpectCompleteOverFiveConnections(SavePath("got.bin"), content_);
    nginx.Stop();
    EXPECT_EQ(nginx.LoggedRequests(plainPort),
              std::vector<std::string>{"/update.bin \"-\" \"bytes=0-20479\""});
    ExpectClosedRangesOverFiveConnections(nginx.LoggedRequests(securePort), target + " \"edge=k42\" ",
                                          static_cast<int64_t>(content_.size()));
}

// A certificate that fails, or a redirect from HTTPS down to plain HTTP, gives the first
// connection up at once, without retries: no file, the task incomplete.
TEST_F(DownloadNginx, RefusedCertificatesAndDowngradesEndTheTaskWithoutAFile) {
    const int plainPort = FindClosedPort();
    const std::string downgrade =
        "    location = /down.bin {\n      return 302 http://127.0.0.1:" + std::to_string(plainPort) +
        "/update.bin;\n    }\n";
    struct Case {
        const char* certificate;
        const char* file;
        int port;
    };
    std::vector<Case> cases = {{"other-name", "update.bin", 0},
                               {"expired", "update.bin", 0},
                               {"self-signed", "update.bin", 0},
                               {"unknown-root", "update.bin", 0},
                               {"localhost", "down.bin", 0}};
    std::vector<NginxServer> servers = {{plainPort, "", ""}};
    for (Case& c : cases) {
        c.port = FindClosedPort();
        servers.push_back({c.port, c.certificate, downgrade});
    }
    Nginx nginx(folder_.Path(), folder_.Path() / "www", servers);
    ASSERT_TRUE(nginx.Running());
    for (const Case& c : cases) {
        ResetEventLog(0);
        RunTask("https://localhost:" + std::to_string(c.port) + "/" + c.file, SavePath("f.bin"), 5, true);
        EXPECT_FALSE(g_eventLog.completeAtEnd) << c.certificate;
        EXPECT_EQ(g_eventLog.retryReports, 0) << c.certificate;
        const std::vector<RecordedEvent> events = TakeEvents();
        EXPECT_EQ(EventsWithCode(events, kEventConnectionStarted).size(), 1u) << c.certificate;
        EXPECT_EQ(EventsWithCode(events, kEventConnectionGaveUp).size(), 1u) << c.certificate;
        EXPECT_TRUE(EventsWithCode(events, kEventFileCreated).empty()) << c.certificate;
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().code, kEventTaskEnded);
        EXPECT_EQ(events.back().third, 0) << c.certificate;
        EXPECT_TRUE(std::filesystem::is_empty(folder_.Path() / "saved")) << c.certificate;
    }
    nginx.Stop();
    EXPECT_TRUE(nginx.LoggedRequests(plainPort).empty());
}

// A resumable task against nginx that serves each connection at 512 KiB/s: stopped part-way,
// then run again after the file on the server stayed, changed (nginx's ETag and Last-Modified
// follow the file's time and size) or shrank. The second run fetches only what is missing when
// the copy stayed, and the new copy from byte 0 otherwise.
TEST_F(DownloadNginx, AStoppedDownloadResumesOnlyWhileTheCopyStays) {
    struct Case {
        const char* name;
        size_t newLength;  // 0: the file stays
    };
    const Case cases[] = {
        {"file unchanged", 0}, {"file rewritten", 3 * 1024 * 1024 + 12345}, {"file shortened", 1500000}};
    for (const Case& c : cases) {
        // A port of its own for each case's nginx: one left free between cases could be taken.
        const int port = FindClosedPort();
        const std::filesystem::path served = folder_.Path() / "www" / "update.bin";
        WriteWholeFile(served, content_);
        std::filesystem::remove(folder_.Path() / "sent.log");
        const std::string savePath = SavePath("resumed.bin");
        const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/update.bin";
        Nginx nginx(folder_.Path(), folder_.Path() / "www", {{port, "", "    limit_rate 512k;\n"}});
        ASSERT_TRUE(nginx.Running());
        // Stopped once about a third of the file has come, then run to its end.
        const auto runTask = [&](bool stopEarly) {
            const std::function<bool()> stopAt = [] { return CountReceived() > int64_t{1024} * 1024; };
            ASSERT_TRUE(RunResumableTask(url, savePath, 5, stopEarly ? stopAt : nullptr, 60000)) << c.name;
        };
        // The log holds the earlier cases' requests too.
        const size_t earlier = nginx.LoggedRequests(port).size();
        runTask(true);
        ResumeRecord record;
        const std::string bytes = ReadWholeFile(MakeResumeRecordPath(savePath));
        ASSERT_TRUE(ParseResumeRecord(bytes.data(), bytes.size(), &record)) << c.name;
        int64_t missing = 0;
        for (const ByteRange& range : record.missing) missing += range.to - range.from;
        EXPECT_LT(missing, static_cast<int64_t>(content_.size())) << c.name;
        // nginx logs a request the client broke off once it notices, which a paced reply may
        // delay: the first run's six (the first piece, the rest of its segment and four more)
        // are awaited before they are counted.
        for (int i = 0; i < 1000 && nginx.LoggedRequests(port).size() < earlier + 6; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const size_t firstRun = nginx.LoggedRequests(port).size();
        EXPECT_EQ(firstRun, earlier + 6) << c.name;

        std::string expected = content_;
        if (c.newLength != 0) {
            expected = MakeContent(c.newLength, 43);
            const auto stamp = std::filesystem::last_write_time(served);
            WriteWholeFile(served, expected);
            std::filesystem::last_write_time(served, stamp + std::chrono::seconds(10));
        }
        runTask(false);
        EXPECT_TRUE(g_eventLog.completeAtEnd) << c.name;
        EXPECT_TRUE(ReadWholeFile(savePath) == expected) << c.name;
        EXPECT_FALSE(std::filesystem::exists(MakeResumeRecordPath(savePath))) << c.name;
        const int64_t received = CountReceived();
        nginx.Stop();
        std::vector<std::string> logged = nginx.LoggedRequests(port);
        logged.erase(logged.begin(), logged.begin() + static_cast<std::ptrdiff_t>(firstRun));
        ASSERT_FALSE(logged.empty()) << c.name;
        // The second run asked for the pieces of what was missing, each up to its last byte; its first
        // request for the first piece.
        const std::vector<ByteRange> split = SplitMissingRanges(record.missing, 5, 20480);
        const auto rangeLine = [](const ByteRange& piece) {
            return "/update.bin \"-\" \"bytes=" + std::to_string(piece.from) + "-" +
                   std::to_string(piece.to - 1) + "\"";
        };
        EXPECT_EQ(logged[0], rangeLine(split.front())) << c.name;
        if (c.newLength == 0) {
            EXPECT_EQ(received, missing) << c.name;
            // Over both runs nginx sent the file once, and what was in flight at the stop and
            // past each piece's end.
            const int64_t sent = nginx.SentBytes(port);
            EXPECT_GE(sent, static_cast<int64_t>(content_.size())) << c.name;
            EXPECT_LE(sent, static_cast<int64_t>(content_.size()) * 11 / 10) << c.name;
            std::multiset<std::string> asked(logged.begin(), logged.end());
            std::multiset<std::string> pieces;
            for (const ByteRange& piece : split) pieces.insert(rangeLine(piece));
            EXPECT_EQ(asked, pieces) << c.name;
        } else {
            EXPECT_EQ(received, static_cast<int64_t>(expected.size())) << c.name;
        }
        std::filesystem::remove(savePath);
    }
}

}  // namespace
#else
TEST(DownloadNginx, RunsBesideTheNativeBuildOnly) {
    GTEST_SKIP() << "Debian's nginx runs only beside the native build";
}
#endif
