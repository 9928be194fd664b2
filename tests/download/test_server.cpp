#include "tests/download/test_server.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {
#ifdef _WIN32
using RawSocket = SOCKET;
const uintptr_t kInvalid = INVALID_SOCKET;
void CloseRaw(uintptr_t socket) {
    closesocket(socket);
}
#else
using RawSocket = int;
// -1 converts to the largest uintptr_t, which is the same value Wrap gives for a failed socket()
// or accept(), so one comparison works on both platforms.
const uintptr_t kInvalid = static_cast<uintptr_t>(-1);
void CloseRaw(uintptr_t socket) {
    close(static_cast<int>(socket));
}
#endif

RawSocket Raw(uintptr_t socket) {
    return static_cast<RawSocket>(socket);
}
uintptr_t Wrap(RawSocket socket) {
    return static_cast<uintptr_t>(socket);
}

void StartSockets() {
#ifdef _WIN32
    // A function-local static runs WSAStartup once per process, on the first call, even if several
    // threads make that call.
    static bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
#endif
}

// Bounds every blocking receive and send of a link, so a script never hangs a test.
void SetLinkTimeouts(uintptr_t socket) {
#ifdef _WIN32
    DWORD ms = 10000;
    setsockopt(Raw(socket), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof(ms));
    setsockopt(Raw(socket), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof(ms));
#else
    timeval limit{10, 0};
    setsockopt(Raw(socket), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    setsockopt(Raw(socket), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
#endif
}

// Port 0 lets the system choose a free port, and getsockname reads back which one it chose. The
// port is written only on success; on failure the socket is closed and kInvalid is returned.
uintptr_t OpenListener(int* port) {
    StartSockets();
    const uintptr_t socket = Wrap(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (socket == kInvalid) return kInvalid;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t size = sizeof(address);
    if (bind(Raw(socket), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(Raw(socket), 64) != 0 ||
        getsockname(Raw(socket), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        CloseRaw(socket);
        return kInvalid;
    }
    *port = ntohs(address.sin_port);
    return socket;
}

bool WaitReadable(uintptr_t socket, int ms) {
#ifdef _WIN32
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(Raw(socket), &ready);
    // The limit is converted to microseconds, so 20 ms becomes {0, 20000}.
    timeval limit{0, ms * 1000};
    return select(0, &ready, nullptr, nullptr, &limit) > 0;
#else
    pollfd entry{Raw(socket), POLLIN, 0};
    return poll(&entry, 1, ms) > 0;
#endif
}

// stoll stops at the dash, so "bytes=100-199" gives 100. A suffix range such as "bytes=-500" gives
// -500, which ServeRange treats as unranged. The header match is case-sensitive and needs a line
// before it.
int64_t ReadRangeStart(const std::string& text) {
    const std::string key = "\r\nRange: bytes=";
    const size_t at = text.find(key);
    if (at == std::string::npos) return -1;
    return std::stoll(text.substr(at + key.size()));
}

int64_t ReadRangeLast(const std::string& text) {
    const std::string key = "\r\nRange: bytes=";
    const size_t at = text.find(key);
    if (at == std::string::npos) return -1;
    const size_t dash = text.find('-', at + key.size());
    // An open-ended range such as "bytes=100-" has '\r' after the dash, so it gives -1 and not a
    // last byte.
    if (dash == std::string::npos || !std::isdigit(static_cast<unsigned char>(text[dash + 1]))) return -1;
    return std::stoll(text.substr(dash + 1));
}

std::string ReadCookie(const std::string& text) {
    const std::string key = "\r\nCookie: ";
    const size_t at = text.find(key);
    if (at == std::string::npos) return std::string();
    const size_t begin = at + key.size();
    return text.substr(begin, text.find("\r\n", begin) - begin);
}
}  // namespace

// send may write only part of the buffer, so this loops until everything is written. MSG_NOSIGNAL
// turns a closed peer into an error return instead of SIGPIPE. An error or a send timeout gives
// false.
bool ServerLink::Send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
#ifdef _WIN32
        const int count = ::send(Raw(socket_), bytes.data() + sent, static_cast<int>(bytes.size() - sent), 0);
#else
        const ssize_t count = ::send(Raw(socket_), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
#endif
        if (count <= 0) return false;
        sent += static_cast<size_t>(count);
    }
    return true;
}

// Waits on the server's condition variable so that the destructor can cut a long pause short
// instead of waiting it out.
void ServerLink::Stall(int ms) {
    std::unique_lock<std::mutex> hold(server_->lock_);
    server_->stopSignal_.wait_for(hold, std::chrono::milliseconds(ms),
                                  [this] { return server_->stopping_.load(); });
}

bool ServerLink::SendInPieces(const std::string& bytes, size_t pieceSize, int pauseMs) {
    // Without Nagle's rule each piece is its own segment, however small.
    const int on = 1;
    setsockopt(Raw(socket_), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof(on));
    for (size_t at = 0; at < bytes.size(); at += pieceSize) {
        // Checking stopping_ before each piece lets a slow drip end soon after shutdown begins.
        if (server_->stopping_ || !Send(bytes.substr(at, pieceSize))) return false;
        if (pauseMs > 0) Stall(pauseMs);
    }
    return true;
}

TestServer::TestServer(ServerScript script) : script_(std::move(script)) {
    listener_ = OpenListener(&port_);
    if (listener_ != kInvalid) acceptThread_ = std::thread(&TestServer::AcceptLoop, this);
}

// stopping_ is set under the lock, so a Stall that is about to wait cannot miss the notify.
TestServer::~TestServer() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
    }
    stopSignal_.notify_all();
    // The accept thread is joined first so that no new link threads can be added during the swap.
    if (acceptThread_.joinable()) acceptThread_.join();
    if (listener_ != kInvalid) CloseRaw(listener_);
    std::vector<std::thread> links;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Link threads take lock_ to record requests, so they are joined outside the lock to avoid
        // deadlock.
        links.swap(links_);
    }
    for (std::thread& link : links) link.join();
}

std::string TestServer::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<RecordedRequest> TestServer::Requests() {
    std::lock_guard<std::mutex> guard(lock_);
    return requests_;
}

void TestServer::AcceptLoop() {
    // The 20 ms poll bounds how long the loop takes to notice stopping_.
    while (!stopping_) {
        if (!WaitReadable(listener_, 20)) continue;
        const auto socket = Wrap(::accept(Raw(listener_), nullptr, nullptr));
        if (socket == kInvalid) continue;
        std::lock_guard<std::mutex> guard(lock_);
        links_.emplace_back(&TestServer::Serve, this, socket);
    }
}

void TestServer::Serve(uintptr_t socket) {
    SetLinkTimeouts(socket);
    std::string text;
    char buffer[2048];
    size_t end = std::string::npos;
    // Reads until the blank line or until 64 KiB have arrived. If the peer closes or times out
    // first, nothing is recorded and the script is not run.
    while (end == std::string::npos && text.size() < 65536) {
        const int count = static_cast<int>(::recv(Raw(socket), buffer, sizeof(buffer), 0));
        if (count <= 0) break;
        text.append(buffer, static_cast<size_t>(count));
        end = text.find("\r\n\r\n");
    }
    if (end != std::string::npos) {
        RecordedRequest request;
        // Only the head, including its final CRLFCRLF, is kept; any body bytes that came with it
        // are dropped.
        request.text = text.substr(0, end + 4);
        const size_t space = request.text.find(' ');
        // The path is the text between the first two spaces: "GET /a.bin HTTP/1.1" gives "/a.bin".
        request.path = request.text.substr(space + 1, request.text.find(' ', space + 1) - space - 1);
        request.rangeStart = ReadRangeStart(request.text);
        request.rangeLast = ReadRangeLast(request.text);
        request.cookie = ReadCookie(request.text);
        {
            std::lock_guard<std::mutex> guard(lock_);
            // The index is taken under the same lock as the push, so it equals the arrival
            // position in requests_.
            request.index = static_cast<int>(requests_.size());
            requests_.push_back(request);
        }
        ServerLink link(this, socket);
        script_(link, request);
    }
    // The socket is closed here once the script returns, not by the ServerLink.
    CloseRaw(socket);
}

// Returns a port that had a listener a moment ago and now has none, for connection-refused tests.
// It returns 0 if opening the listener fails.
int FindClosedPort() {
    int port = 0;
    const uintptr_t socket = OpenListener(&port);
    if (socket != kInvalid) CloseRaw(socket);
    return port;
}

std::string MakeContent(size_t size, uint32_t seed) {
    std::string content(size, '\0');
    // The same seed and size always give the same bytes. Each byte is the low 8 bits of the state
    // after one xorshift step.
    uint32_t state = seed * 2654435761u + 1;
    for (char& c : content) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        c = static_cast<char>(state & 0xFF);
    }
    return content;
}

// For 206 with from 100 and length 1000, this gives "bytes 100-999/1000" and Content-Length 900.
// extraLines is inserted verbatim, so each of its lines needs its own CRLF.
std::string MakeReplyHeader(int status, int64_t from, int64_t length, const std::string& extraLines) {
    std::string header =
        "HTTP/1.1 " + std::to_string(status) + (status == 206 ? " Partial Content" : " OK") + "\r\n";
    header += "Server: test\r\n";
    if (status == 206) {
        header += "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(length - 1) + "/" +
                  std::to_string(length) + "\r\n";
    }
    header += "Content-Length: " + std::to_string(length - from) + "\r\n";
    return header + extraLines + "Connection: close\r\n\r\n";
}

// last is inclusive: from 100 and last 199 give Content-Length 100.
std::string MakeRangeHeader(int64_t from, int64_t last, int64_t length, const std::string& extraLines) {
    return "HTTP/1.1 206 Partial Content\r\nServer: test\r\nContent-Range: bytes " + std::to_string(from) +
           "-" + std::to_string(last) + "/" + std::to_string(length) +
           "\r\nContent-Length: " + std::to_string(last - from + 1) + "\r\n" + extraLines +
           "Connection: close\r\n\r\n";
}

std::string ReadIfRange(const std::string& request) {
    const std::string key = "\r\nIf-Range: ";
    const size_t at = request.find(key);
    if (at == std::string::npos) return "";
    const size_t from = at + key.size();
    return request.substr(from, request.find("\r\n", from) - from);
}

namespace {
// A chunk's size line: the size in hexadecimal.
std::string MakeChunkSizeLine(size_t size) {
    // Digits are inserted at the front, least significant first, so 300 gives "12c\r\n". The
    // do-while makes 0 give "0\r\n".
    const char digits[] = "0123456789abcdef";
    std::string line = "\r\n";
    do {
        line.insert(line.begin(), digits[size % 16]);
        size /= 16;
    } while (size > 0);
    return line;
}
}  // namespace

void ServeRange(ServerLink& link, const RecordedRequest& request, const std::string& content,
                const std::string& extraLines, std::atomic<int64_t>* handed, size_t chunkSize) {
    const auto length = static_cast<int64_t>(content.size());
    // With 1000 bytes of content, "bytes=100-" serves 100..999, "bytes=100-5000" is clamped to
    // 999, and "bytes=1000-" falls back to a full 200 reply.
    const bool ranged = request.rangeStart >= 0 && request.rangeStart < length;
    const int64_t from = ranged ? request.rangeStart : 0;
    const int64_t last =
        ranged && request.rangeLast >= from ? std::min(request.rangeLast, length - 1) : length - 1;
    std::string header = ranged ? MakeRangeHeader(from, last, length, extraLines)
                                : MakeReplyHeader(200, 0, length, extraLines);
    if (chunkSize > 0) {
        // A chunked reply has no Content-Length.
        const size_t at = header.find("Content-Length: ");
        // Replaces the whole Content-Length line, including its CRLF.
        header.replace(at, header.find("\r\n", at) + 2 - at, "Transfer-Encoding: chunked\r\n");
    }
    if (!link.Send(header)) return;
    // Without a counter the range goes out in one send. With one it goes out in 4096-byte blocks
    // so the counter rises step by step. A chunk size overrides both; 10000 bytes in chunks of
    // 4096 go out as 4096, 4096 and 1808.
    size_t block = handed == nullptr ? content.size() : 4096;
    if (chunkSize > 0) block = chunkSize;
    for (auto at = static_cast<size_t>(from); at < static_cast<size_t>(last + 1); at += block) {
        const std::string bytes = content.substr(at, std::min(block, static_cast<size_t>(last + 1) - at));
        if (!link.Send(chunkSize > 0 ? MakeChunkSizeLine(bytes.size()) + bytes + "\r\n" : bytes)) return;
        // The counter adds only payload bytes that were sent, not the chunk framing.
        if (handed != nullptr) *handed += static_cast<int64_t>(bytes.size());
    }
    // The zero-size chunk followed by an empty line ends the chunked body.
    if (chunkSize > 0) link.Send("0\r\n\r\n");
}

void ServeContent(ServerLink& link, const RecordedRequest& request, const std::string& content,
                  bool honourRanges) {
    // With honourRanges false, any Range header is ignored and the full body is sent with 200.
    if (honourRanges) {
        ServeRange(link, request, content, "");
        return;
    }
    if (link.Send(MakeReplyHeader(200, 0, static_cast<int64_t>(content.size()), ""))) link.Send(content);
}
