// An HTTP server on 127.0.0.1 for the download tests: each accepted connection reads one
// request, records its bytes and hands it to the case's script, which writes the reply.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct RecordedRequest {
    std::string text;         // every byte up to and including the empty line
    std::string path;         // from the request line
    int64_t rangeStart = -1;  // from "Range: bytes=N-", -1 without one
    int64_t rangeLast = -1;   // M of "Range: bytes=N-M", -1 for an open range or none
    std::string cookie;       // the value of the "Cookie: " line, empty without one
    int index = 0;            // order of arrival, from 0
};

class TestServer;

// One accepted connection, as a script sees it.
class ServerLink {
public:
    ServerLink(TestServer* server, uintptr_t socket) : server_(server), socket_(socket) {}
    bool Send(const std::string& bytes);
    // Waits ms or until the server shuts down; a stall that the client sees as silence.
    void Stall(int ms);
    // Sends bytes in pieces of pieceSize, each leaving at once as its own segment, with a stall
    // of pauseMs after each; false once a send fails or the server shuts down.
    bool SendInPieces(const std::string& bytes, size_t pieceSize, int pauseMs);

private:
    TestServer* server_;
    uintptr_t socket_;
};

using ServerScript = std::function<void(ServerLink& link, const RecordedRequest& request)>;

class TestServer {
public:
    explicit TestServer(ServerScript script);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    int Port() const { return port_; }
    std::string Url(const std::string& path) const;
    std::vector<RecordedRequest> Requests();

private:
    friend class ServerLink;
    void AcceptLoop();
    void Serve(uintptr_t socket);

    ServerScript script_;
    uintptr_t listener_;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex lock_;  // guards requests_ and links_: the accept and link threads and the test
    std::condition_variable stopSignal_;
    std::vector<RecordedRequest> requests_;
    std::vector<std::thread> links_;
    std::thread acceptThread_;
};

// A port on 127.0.0.1 with nothing listening (bound once, then closed).
int FindClosedPort();

// Deterministic pseudo-random bytes.
std::string MakeContent(size_t size, uint32_t seed);
// Replies like a static file server: 200 with the whole content, or, when ranges are honoured
// and asked for, 206 with the asked range (to the end of the file for an open one).
void ServeContent(ServerLink& link, const RecordedRequest& request, const std::string& content,
                  bool honourRanges);
// As ServeContent with ranges honoured, with extraLines in the reply header. With handed, the
// body goes out in small blocks, each counted there once the connection has taken it: a client
// that closes early stops the count about where it stopped taking bytes. With chunkSize, the body
// goes out chunked, in chunks of that size (the count is of the body's bytes).
void ServeRange(ServerLink& link, const RecordedRequest& request, const std::string& content,
                const std::string& extraLines, std::atomic<int64_t>* handed = nullptr, size_t chunkSize = 0);
// The reply header for 200 or 206 (range from `from`) of content of the given length.
std::string MakeReplyHeader(int status, int64_t from, int64_t length, const std::string& extraLines);
// The header of a 206 with bytes from..last of a file of the given length.
std::string MakeRangeHeader(int64_t from, int64_t last, int64_t length, const std::string& extraLines);
// The value of a request's If-Range line; empty without one.
std::string ReadIfRange(const std::string& request);
