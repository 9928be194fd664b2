// The service through an HTTP proxy: a scripted proxy for the answers a proxy may refuse with, and
// (beside the native build) Debian's squid in front of nginx for whole downloads.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "download/download.h"
#include "download/stream.h"
#include "tests/download/event_log.h"
#include "tests/download/test_server.h"

#ifndef _WIN32
#include "tests/download/local_servers.h"
#endif

namespace {

// A host name that only the proxy can resolve.
constexpr char kProxyOnlyHost[] = "files.tilvoro.test";
// The proxy's own host names: that one and localhost.
constexpr char kProxyHosts[] = "127.0.0.1 localhost files.tilvoro.test\n";

// The task ended without a file after one connection that gave up, and the last status text of
// level 3 says why.
void ExpectFailedWithoutAFile(const std::filesystem::path& folder, const std::string& why, int retries) {
    EXPECT_FALSE(g_eventLog.completeAtEnd);
    const std::vector<RecordedEvent> events = TakeEvents();
    EXPECT_EQ(EventsWithCode(events, kEventConnectionStarted).size(), 1u);
    EXPECT_EQ(EventsWithCode(events, kEventConnectionGaveUp).size(), 1u);
    EXPECT_TRUE(EventsWithCode(events, kEventFileCreated).empty());
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().code, kEventTaskEnded);
    EXPECT_EQ(events.back().third, 0);
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    std::lock_guard<std::mutex> guard(g_eventLog.lock);
    EXPECT_EQ(g_eventLog.lastError, why);
    EXPECT_EQ(g_eventLog.retryReports, retries);
}

// The text with "{proxy}" standing for the proxy as status texts name it.
std::string NameProxyIn(const std::string& text, const std::string& proxy) {
    const size_t at = text.find("{proxy}");
    return at == std::string::npos ? text : text.substr(0, at) + "proxy " + proxy + text.substr(at + 7);
}

struct RefusalCase {
    const char* name;
    const char* reply;  // the scripted proxy's answer to every request; empty: it closes at once
    const char* why;    // the last error's text
    int retries;        // TestWaits allows three
    bool secure;
};

const RefusalCase kRefusalCases[] = {
    {"407 to a request",
     "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"
     "Content-Length: 0\r\n\r\n",
     "{proxy}: asks for authentication (407), which is not supported", 0, false},
    {"407 to CONNECT",
     "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n\r\n",
     "{proxy}: asks for authentication (407), which is not supported", 0, true},
    {"403 to CONNECT", "HTTP/1.1 403 Forbidden\r\n\r\n", "{proxy}: refused the tunnel (CONNECT answered 403)",
     0, true},
    {"502 to CONNECT", "HTTP/1.1 502 Bad Gateway\r\n\r\n",
     "{proxy}: cannot reach the server (CONNECT answered 502); giving up", 3, true},
    {"504 to CONNECT", "HTTP/1.0 504 Gateway Timeout\r\n\r\n",
     "{proxy}: cannot reach the server (CONNECT answered 504); giving up", 3, true},
    {"closed after CONNECT", "", "{proxy}: closed the connection; giving up", 3, true},
    {"closed after a request", "", "no reply from {proxy}; giving up", 3, false},
};

// Each answer a proxy may turn a task down with ends it without a file and says why: at once
// when another try meets the same answer, after the retries when the proxy or the way on failed.
TEST(DownloadProxy, RefusalsEndTheTaskWithAClearTextAndNoFile) {
    for (const RefusalCase& c : kRefusalCases) {
        SCOPED_TRACE(c.name);
        ResetEventLog(0);
        TempFolder folder;
        const std::string reply = c.reply;
        TestServer proxy([&reply](ServerLink& link, const RecordedRequest&) {
            if (!reply.empty()) link.Send(reply);
        });
        const std::string address =
            std::string(c.secure ? "https://" : "http://") + kProxyOnlyHost + "/u.bin";
        const std::string proxyText = "127.0.0.1:" + std::to_string(proxy.Port());
        RunTask(address, folder.FileText("u.bin"), 5, true, proxyText);
        ExpectFailedWithoutAFile(folder.Path(), NameProxyIn(c.why, proxyText), c.retries);
        const std::vector<RecordedRequest> requests = proxy.Requests();
        ASSERT_EQ(requests.size(), static_cast<size_t>(c.retries + 1));
        const std::string expected =
            c.secure ? "CONNECT files.tilvoro.test:443 HTTP/1.1\r\nHost: files.tilvoro.test:443\r\n"
                     : "GET http://files.tilvoro.test/u.bin HTTP/1.1\r\nHost: files.tilvoro.test\r\n";
        EXPECT_EQ(requests[0].text.substr(0, expected.size()), expected);
    }
}

TEST(DownloadProxy, AProxyThatRefusesConnectionsIsANetworkFailure) {
    ResetEventLog(0);
    TempFolder folder;
    const std::string proxyText = "127.0.0.1:" + std::to_string(FindClosedPort());
    RunTask(std::string("http://") + kProxyOnlyHost + "/u.bin", folder.FileText("u.bin"), 5, false,
            proxyText);
    ExpectFailedWithoutAFile(folder.Path(), "cannot connect to proxy " + proxyText + "; giving up", 3);
}

// A proxy field that cannot be read refuses the task: going round the proxy is no way out.
TEST(DownloadProxy, AnUnusableProxyFieldRefusesTheTask) {
    for (const char* proxy : {":3128", "proxy:99999", "socks5://proxy:1080"}) {
        TaskParam param;
        FillTestParam(&param, "http://127.0.0.1/u.bin", "unused.bin", 1);
        SetTaskText(&param.proxy, proxy);
        Download* download = CreateDownload();
        EXPECT_FALSE(AddTask(download, &param)) << proxy;
        ReleaseTaskParamTexts(&param);
        DestroyDownload(download);
    }
}

struct TunnelCase {
    const char* name;
    std::vector<std::string> pieces;  // the proxy's reply, sent piece by piece
    int pauseMs;                      // between the pieces
    StreamOpening opening;
    const char* error;  // when not open
};

std::vector<TunnelCase> MakeTunnelCases() {
    const std::string longLine = "X-Long: " + std::string(5000, 'a') + "\r\n";
    return {
        {"header and tunnel bytes at once",
         {"HTTP/1.1 200 Connection established\r\n\r\nTLS"},
         0,
         StreamOpening::kOpen,
         ""},
        {"end mark split", {"HTTP/1.1 200 OK\r\nVia: p\r\n\r", "\nTLS"}, 20, StreamOpening::kOpen, ""},
        {"bare line ends", {"HTTP/1.0 200 OK\n", "\n", "TLS"}, 20, StreamOpening::kOpen, ""},
        {"a line longer than a block",
         {"HTTP/1.1 200 OK\r\n" + longLine + "\r\nTLS"},
         0,
         StreamOpening::kOpen,
         ""},
        {"a header line beyond the limit",
         {"HTTP/1.1 200 OK\r\nX-Long: " + std::string(70000, 'a')},
         0,
         StreamOpening::kProxyRefused,
         "reply to CONNECT too long"},
        // Each byte comes well within the receive limit, the whole reply not.
        {"a byte at a time", std::vector<std::string>(200, "H"), 20, StreamOpening::kProxyFailed,
         "no reply to CONNECT in time"},
    };
}

// The proxy's reply to CONNECT is read up to its end and no further, whatever blocks it comes
// in, and all of it within one receive limit.
TEST(DownloadProxy, TheTunnelReplyIsReadExactlyWithinOneLimit) {
    ASSERT_TRUE(StartNetwork());
    for (const TunnelCase& c : MakeTunnelCases()) {
        SCOPED_TRACE(c.name);
        TestServer proxy([&c](ServerLink& link, const RecordedRequest&) {
            for (const std::string& piece : c.pieces) {
                if (!link.Send(piece)) return;
                link.Stall(c.pauseMs);
            }
            link.Stall(5000);
        });
        NetAddress server;
        ASSERT_TRUE(ResolveHost("127.0.0.1", proxy.Port(), &server));
        NetStop stop;
        const StreamTunnel tunnel{"CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n", 2000, 1000};
        NetStream stream;
        std::string error;
        ASSERT_EQ(OpenStream(server, "h", false, &tunnel, 2000, stop, &stream, &error), c.opening);
        if (c.opening != StreamOpening::kOpen) {
            EXPECT_EQ(error, c.error);
            continue;
        }
        char bytes[16] = {};
        size_t got = 0;
        ASSERT_EQ(ReceiveStream(&stream, bytes, sizeof(bytes), 2000, stop, &got), NetResult::kDone);
        EXPECT_EQ(std::string(bytes, got), "TLS");
        CloseStream(&stream);
    }
}

#ifndef _WIN32

class DownloadThroughSquid : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(access(kNginx, X_OK), 0) << "nginx-light is part of the set-up";
        ASSERT_EQ(access(kSquid, X_OK), 0) << "squid is part of the set-up";
        ResetEventLog(0);
        std::filesystem::create_directories(folder_.Path() / "www" / "files");
        WriteWholeFile(folder_.Path() / "www" / "update.bin", content_);
        WriteWholeFile(folder_.Path() / "www" / "files" / "update.bin", content_);
        std::filesystem::create_directories(folder_.Path() / "saved");
        std::filesystem::create_directories(folder_.Path() / "nginx");
    }

    std::string SavePath(const std::string& name) const { return (folder_.Path() / "saved" / name).string(); }

    TempFolder folder_;
    const std::string content_ = MakeContent(3 * 1024 * 1024 + 12345, 7);
};

std::multiset<std::string> Times(const std::string& line, int count) {
    const std::vector<std::string> lines(static_cast<size_t>(count), line);
    return std::multiset<std::string>(lines.begin(), lines.end());
}

// Plain HTTP asked for in absolute form and https through CONNECT tunnels, five connections
// each, every one through the proxy: the plain host resolves only there, and the https origin
// sees requests whose tunnels the proxy logged.
TEST_F(DownloadThroughSquid, FetchesOverHttpAndHttpsWithFiveConnections) {
    const int plainPort = FindClosedPort();
    const int securePort = FindClosedPort();
    Nginx nginx(folder_.Path() / "nginx", folder_.Path() / "www",
                {{plainPort, "", ""}, {securePort, "localhost", ""}});
    Squid squid(folder_.Path() / "squid", FindClosedPort(), kProxyHosts);
    ASSERT_TRUE(nginx.Running());
    ASSERT_TRUE(squid.Running());
    const std::string plain =
        "http://" + std::string(kProxyOnlyHost) + ":" + std::to_string(plainPort) + "/update.bin";
    RunTask(plain, SavePath("plain.bin"), 5, false, squid.Proxy());
    ExpectCompleteOverFiveConnections(SavePath("plain.bin"), content_);
    ResetEventLog(0);
    RunTask("https://localhost:" + std::to_string(securePort) + "/update.bin", SavePath("secure.bin"), 5,
            true, squid.Proxy());
    ExpectCompleteOverFiveConnections(SavePath("secure.bin"), content_);
    squid.Stop();
    nginx.Stop();
    const std::vector<std::string> proxied = squid.LoggedRequests();
    // Five connections, the first of them asking twice: its first piece, then the rest.
    std::multiset<std::string> expected = Times("GET " + plain, 6);
    const std::multiset<std::string> tunnels = Times("CONNECT localhost:" + std::to_string(securePort), 6);
    expected.insert(tunnels.begin(), tunnels.end());
    EXPECT_EQ(std::multiset<std::string>(proxied.begin(), proxied.end()), expected);
    const auto length = static_cast<int64_t>(content_.size());
    ExpectClosedRangesOverFiveConnections(nginx.LoggedRequests(plainPort), "/update.bin \"-\" ", length);
    ExpectClosedRangesOverFiveConnections(nginx.LoggedRequests(securePort), "/update.bin \"-\" ", length);
}

// A redirect from the plain host to https, with a cookie, is followed through the proxy too.
TEST_F(DownloadThroughSquid, FollowsARedirectThroughTheProxy) {
    const int plainPort = FindClosedPort();
    const int securePort = FindClosedPort();
    const std::string redirect =
        "    location = /update.bin {\n      add_header Set-Cookie \"edge=k42; Path=/\";\n"
        "      return 302 https://localhost:" +
        std::to_string(securePort) + "/files/update.bin?id=9;\n    }\n";
    Nginx nginx(folder_.Path() / "nginx", folder_.Path() / "www",
                {{plainPort, "", redirect}, {securePort, "localhost", ""}});
    Squid squid(folder_.Path() / "squid", FindClosedPort(), kProxyHosts);
    ASSERT_TRUE(nginx.Running());
    ASSERT_TRUE(squid.Running());
    const std::string plain =
        "http://" + std::string(kProxyOnlyHost) + ":" + std::to_string(plainPort) + "/update.bin";
    RunTask(plain, SavePath("got.bin"), 5, true, squid.Proxy());
    ExpectCompleteOverFiveConnections(SavePath("got.bin"), content_);
    squid.Stop();
    nginx.Stop();
    const std::vector<std::string> proxied = squid.LoggedRequests();
    std::multiset<std::string> expected = Times("CONNECT localhost:" + std::to_string(securePort), 6);
    expected.insert("GET " + plain);
    EXPECT_EQ(std::multiset<std::string>(proxied.begin(), proxied.end()), expected);
    EXPECT_EQ(nginx.LoggedRequests(plainPort),
              std::vector<std::string>{"/update.bin \"-\" \"bytes=0-20479\""});
    ExpectClosedRangesOverFiveConnections(nginx.LoggedRequests(securePort),
                                          "/files/update.bin?id=9 \"edge=k42\" ",
                                          static_cast<int64_t>(content_.size()));
}

// Inside a tunnel a 407 is the origin's answer, not the proxy asking for a login.
TEST_F(DownloadThroughSquid, AnOrigins407InsideATunnelIsTheOriginsStatus) {
    const int securePort = FindClosedPort();
    Nginx nginx(folder_.Path() / "nginx", folder_.Path() / "www",
                {{securePort, "localhost", "    location = /update.bin { return 407; }\n"}});
    Squid squid(folder_.Path() / "squid", FindClosedPort(), kProxyHosts);
    ASSERT_TRUE(nginx.Running());
    ASSERT_TRUE(squid.Running());
    const std::string origin = "localhost:" + std::to_string(securePort);
    RunTask("https://" + origin + "/update.bin", SavePath("f.bin"), 5, true, squid.Proxy());
    ExpectFailedWithoutAFile(folder_.Path() / "saved", origin + " answered 407", 0);
}

// A real proxy that cannot reach the server answers CONNECT with 503: retried, then given up.
TEST_F(DownloadThroughSquid, AnUnreachableServerBehindTheProxyIsANetworkFailure) {
    Squid squid(folder_.Path() / "squid", FindClosedPort(), kProxyHosts);
    ASSERT_TRUE(squid.Running());
    RunTask("https://localhost:" + std::to_string(FindClosedPort()) + "/update.bin", SavePath("f.bin"), 5,
            true, squid.Proxy());
    ExpectFailedWithoutAFile(
        folder_.Path() / "saved",
        "proxy " + squid.Proxy() + ": cannot reach the server (CONNECT answered 503); giving up", 3);
}

#endif

}  // namespace
