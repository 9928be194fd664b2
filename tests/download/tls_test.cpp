// The TLS layer's contract, against an OpenSSL server in the test over a socket pair, with the
// throw-away test authority (TILVORO_TEST_PKI; SSL_CERT_FILE names its ca.crt for the client).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "download/tls.h"
#include "tests/download/test_server.h"

namespace {

constexpr int kWaitMs = 20000;

std::string PkiFile(const std::string& name) {
    const char* folder = std::getenv("TILVORO_TEST_PKI");
    return std::string(folder == nullptr ? "" : folder) + "/" + name;
}

// What the server saw of one connection.
struct ServerView {
    bool accepted = false;
    std::string serverName;  // the name the client sent, empty without one
};

using ServerAction = std::function<void(SSL* ssl, int socket)>;
// Sets the server's context up further before it accepts.
using ServerSetup = std::function<void(SSL_CTX* context)>;

// A client socket (non-blocking, as the service's are) joined to a TLS server on a thread of
// its own that presents the certificate `name` and then runs the action on the accepted
// connection. The destructor joins the server and closes both ends.
class TlsPair {
public:
    TlsPair(const std::string& certificate, const ServerAction& action, const ServerSetup& setup = nullptr) {
        int ends[2] = {-1, -1};
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) return;
        client_ = ends[0];
        server_ = ends[1];
        fcntl(client_, F_SETFL, fcntl(client_, F_GETFL, 0) | O_NONBLOCK);
        thread_ = std::thread([this, certificate, action, setup] { Serve(certificate, action, setup); });
    }
    ~TlsPair() {
        // The server's reads end once the client's end is gone.
        if (client_ >= 0) shutdown(client_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        if (client_ >= 0) close(client_);
        if (server_ >= 0) close(server_);
    }
    TlsPair(const TlsPair&) = delete;
    TlsPair& operator=(const TlsPair&) = delete;

    int Client() const { return client_; }
    // Valid after the server's thread has ended, which Join waits for.
    const ServerView& Join() {
        if (thread_.joinable()) thread_.join();
        return view_;
    }

private:
    void Serve(const std::string& certificate, const ServerAction& action, const ServerSetup& setup) {
        SSL_CTX* context = SSL_CTX_new(TLS_server_method());
        if (context == nullptr) return;
        if (setup) setup(context);
        if (certificate.empty() ||
            (SSL_CTX_use_certificate_chain_file(context, PkiFile(certificate + ".crt").c_str()) == 1 &&
             SSL_CTX_use_PrivateKey_file(context, PkiFile(certificate + ".key").c_str(), SSL_FILETYPE_PEM) ==
                 1)) {
            SSL* ssl = SSL_new(context);
            SSL_set_fd(ssl, server_);
            if (certificate.empty() || SSL_accept(ssl) == 1) {
                view_.accepted = !certificate.empty();
                const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
                view_.serverName = name == nullptr ? "" : name;
                action(ssl, server_);
            }
            SSL_free(ssl);
        }
        SSL_CTX_free(context);
    }

    int client_ = -1;
    int server_ = -1;
    ServerView view_;
    std::thread thread_;
};

// Receives until the stream ends; the result that ended it.
NetResult ReceiveAll(TlsSession* session, std::string* received) {
    NetStop stop;
    char buffer[16384];
    for (;;) {
        size_t got = 0;
        const NetResult result = ReceiveTls(session, buffer, sizeof(buffer), kWaitMs, stop, &got);
        if (result != NetResult::kDone) return result;
        received->append(buffer, got);
    }
}

void SendOver(SSL* ssl, const std::string& bytes) {
    size_t written = 0;
    SSL_write_ex(ssl, bytes.data(), bytes.size(), &written);
}

TEST(Tls, ChecksTheCertificateForTheHost) {
    ASSERT_TRUE(StartTlsLibrary());
    struct Case {
        const char* certificate;
        const char* host;
        NetResult result;
        const char* error;
        const char* serverName;
    };
    const Case cases[] = {
        {"localhost", "localhost", NetResult::kDone, "", "localhost"},
        {"localhost", "127.0.0.1", NetResult::kDone, "", ""},
        {"localhost", "127.0.0.2", NetResult::kFailed, "certificate for another host", ""},
        {"localhost", "other.invalid", NetResult::kFailed, "certificate for another host", "other.invalid"},
        {"other-name", "localhost", NetResult::kFailed, "certificate for another host", "localhost"},
        {"expired", "localhost", NetResult::kFailed, "certificate expired", "localhost"},
        {"self-signed", "localhost", NetResult::kFailed, "untrusted certificate", "localhost"},
        {"unknown-root", "localhost", NetResult::kFailed, "untrusted certificate", "localhost"},
    };
    for (const Case& c : cases) {
        TlsPair pair(c.certificate, [](SSL* ssl, int) { SendOver(ssl, "hello"); });
        NetStop stop;
        TlsSession* session = nullptr;
        std::string error;
        const NetResult result = StartTls(pair.Client(), c.host, kWaitMs, stop, &session, &error);
        EXPECT_EQ(result, c.result) << c.certificate << " " << c.host;
        EXPECT_EQ(error, c.error) << c.certificate << " " << c.host;
        if (result == NetResult::kDone) {
            char buffer[16];
            size_t got = 0;
            EXPECT_EQ(ReceiveTls(session, buffer, sizeof(buffer), kWaitMs, stop, &got), NetResult::kDone);
            EXPECT_EQ(std::string(buffer, got), "hello");
            EndTls(session);
        }
        shutdown(pair.Client(), SHUT_RDWR);
        const ServerView& view = pair.Join();
        EXPECT_EQ(view.accepted, result == NetResult::kDone) << c.certificate << " " << c.host;
        if (view.accepted) {
            EXPECT_EQ(view.serverName, c.serverName) << c.host;
        }
    }
}

// A proper end needs the server's close_notify; a connection that just ends is cut.
TEST(Tls, OnlyCloseNotifyEndsTheStream) {
    ASSERT_TRUE(StartTlsLibrary());
    const std::string body = MakeContent(300000, 5);
    for (const bool notify : {true, false}) {
        TlsPair pair("localhost", [&](SSL* ssl, int socket) {
            SendOver(ssl, body);
            if (notify) SSL_shutdown(ssl);
            shutdown(socket, SHUT_WR);
        });
        NetStop stop;
        TlsSession* session = nullptr;
        std::string error;
        ASSERT_EQ(StartTls(pair.Client(), "localhost", kWaitMs, stop, &session, &error), NetResult::kDone)
            << error;
        std::string received;
        EXPECT_EQ(ReceiveAll(session, &received), notify ? NetResult::kClosed : NetResult::kFailed);
        EXPECT_EQ(received, body);
        EndTls(session);
    }
}

TEST(Tls, SendsAndReceivesMoreThanTheSocketHolds) {
    ASSERT_TRUE(StartTlsLibrary());
    const std::string request = MakeContent(2 * 1024 * 1024 + 7, 6);
    std::string echoed;
    TlsPair pair("localhost", [&](SSL* ssl, int) {
        std::string got(request.size(), '\0');
        size_t have = 0;
        while (have < got.size()) {
            size_t count = 0;
            if (SSL_read_ex(ssl, &got[have], got.size() - have, &count) != 1) return;
            have += count;
        }
        SendOver(ssl, got);
        SSL_shutdown(ssl);
    });
    NetStop stop;
    TlsSession* session = nullptr;
    std::string error;
    ASSERT_EQ(StartTls(pair.Client(), "localhost", kWaitMs, stop, &session, &error), NetResult::kDone)
        << error;
    EXPECT_EQ(SendTls(session, request.data(), request.size(), kWaitMs, stop), NetResult::kDone);
    EXPECT_EQ(ReceiveAll(session, &echoed), NetResult::kClosed);
    EXPECT_EQ(echoed, request);
    EndTls(session);
}

// A server that asks for a client certificate without insisting on one is served without one.
TEST(Tls, AnOptionalClientCertificateRequestIsAnsweredWithout) {
    ASSERT_TRUE(StartTlsLibrary());
    for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        bool asked = false;
        TlsPair pair(
            "localhost",
            [&](SSL* ssl, int) {
                asked = SSL_get_peer_certificate(ssl) == nullptr;
                SendOver(ssl, "hello");
                SSL_shutdown(ssl);
            },
            [version](SSL_CTX* context) {
                SSL_CTX_set_min_proto_version(context, version);
                SSL_CTX_set_max_proto_version(context, version);
                SSL_CTX_set_verify(context, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
                SSL_CTX_set_client_CA_list(context, SSL_load_client_CA_file(PkiFile("ca.crt").c_str()));
            });
        NetStop stop;
        TlsSession* session = nullptr;
        std::string error;
        ASSERT_EQ(StartTls(pair.Client(), "localhost", kWaitMs, stop, &session, &error), NetResult::kDone)
            << version << ": " << error;
        std::string received;
        EXPECT_EQ(ReceiveAll(session, &received), NetResult::kClosed) << version;
        EXPECT_EQ(received, "hello") << version;
        EndTls(session);
        pair.Join();
        EXPECT_TRUE(asked) << version;
    }
}

// Records that carry no application data (here new keys, again and again) do not hold a receive
// open past its time limit: the wait counts from the last data.
TEST(Tls, RecordsWithoutDataDoNotHoldAReceiveOpen) {
    ASSERT_TRUE(StartTlsLibrary());
    // The server's writes go on until the client has closed its end.
    (void)signal(SIGPIPE, SIG_IGN);
    std::atomic<int> updates{0};
    TlsPair pair(
        "localhost",
        [&](SSL* ssl, int) {
            SendOver(ssl, "first");
            // Until the client goes, or for a bound of its own, after which a receive still
            // waiting sees a cut connection rather than its time limit.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (std::chrono::steady_clock::now() < until) {
                if (SSL_key_update(ssl, SSL_KEY_UPDATE_NOT_REQUESTED) != 1 || SSL_do_handshake(ssl) != 1)
                    return;
                ++updates;
                std::this_thread::yield();
            }
        },
        [](SSL_CTX* context) { SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION); });
    NetStop stop;
    TlsSession* session = nullptr;
    std::string error;
    ASSERT_EQ(StartTls(pair.Client(), "localhost", kWaitMs, stop, &session, &error), NetResult::kDone)
        << error;
    char buffer[16];
    size_t got = 0;
    ASSERT_EQ(ReceiveTls(session, buffer, sizeof(buffer), kWaitMs, stop, &got), NetResult::kDone);
    EXPECT_EQ(std::string(buffer, got), "first");
    EXPECT_EQ(ReceiveTls(session, buffer, sizeof(buffer), 500, stop, &got), NetResult::kTimedOut);
    EXPECT_GT(updates.load(), 0);
    EndTls(session);
    shutdown(pair.Client(), SHUT_RDWR);
}

// A handshake the server cuts is worth another try; one that never comes is bounded by the
// time limit and by the stop mark.
TEST(Tls, HandshakeThatIsCutOrNeverComes) {
    ASSERT_TRUE(StartTlsLibrary());
    struct Case {
        const char* name;
        bool cut;
        bool stopped;
        int timeoutMs;
        NetResult result;
    };
    const Case cases[] = {
        {"cut", true, false, kWaitMs, NetResult::kClosed},
        {"silent", false, false, 100, NetResult::kTimedOut},
        {"stopped", false, true, kWaitMs, NetResult::kStopped},
    };
    for (const Case& c : cases) {
        // No certificate: the server never answers; it only closes its end when asked to cut.
        TlsPair pair("", [&](SSL*, int socket) {
            if (c.cut) shutdown(socket, SHUT_RDWR);
        });
        NetStop stop;
        if (c.stopped) MarkNetStop(&stop);
        TlsSession* session = nullptr;
        std::string error;
        EXPECT_EQ(StartTls(pair.Client(), "localhost", c.timeoutMs, stop, &session, &error), c.result)
            << c.name;
        EXPECT_EQ(session, nullptr) << c.name;
    }
}

}  // namespace
