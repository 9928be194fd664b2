// Fetches one path over TLS from a server on 127.0.0.1, through the download service's TLS layer
// alone, for the TLS tests:
//   tls_probe PORT HOST PATH OUTPUT
// HOST is the name the certificate is checked against (and sent as the server name). The reply's
// body goes to OUTPUT, the status line to standard output. Exit codes:
//   0  the whole reply, ended by the server's close_notify
//   3  the TLS handshake or the certificate failed (the reason on standard error)
//   4  the connection was cut: it ended without close_notify (in the handshake or the reply),
//      or broke
//   5  a wait timed out
//   1  anything else (no connection, no TLS library, the output not written); 2 usage
#include <cstdio>
#include <cstdlib>
#include <string>

#include "download/net.h"
#include "download/tls.h"

namespace {

constexpr int kWaitMs = 20000;
// Smaller than a TLS record, so that a record is handed out in several pieces.
constexpr size_t kReceiveSize = 1000;

int ExitCodeOf(NetResult result) {
    switch (result) {
        case NetResult::kFailed:
            return 4;
        case NetResult::kTimedOut:
            return 5;
        default:
            return 1;
    }
}

bool WriteBody(const std::string& reply, const char* path) {
    const size_t end = reply.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::FILE* file = std::fopen(path, "wb");
    if (file == nullptr) return false;
    const std::string body = reply.substr(end + 4);
    const bool written = std::fwrite(body.data(), 1, body.size(), file) == body.size();
    return std::fclose(file) == 0 && written;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        (void)std::fprintf(stderr, "usage: tls_probe PORT HOST PATH OUTPUT\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const char* host = argv[2];
    NetAddress address;
    if (!StartNetwork() || !ResolveHost("127.0.0.1", port, &address)) return 1;
    NetStop stop;
    NetSocket socket = kNoSocket;
    if (ConnectTo(address, kWaitMs, stop, &socket) != NetResult::kDone) return 1;

    TlsSession* session = nullptr;
    std::string error;
    const NetResult started = StartTls(socket, host, kWaitMs, stop, &session, &error);
    if (started != NetResult::kDone) {
        (void)std::fprintf(stderr, "%s\n", error.c_str());
        CloseSocket(socket);
        if (started == NetResult::kFailed) return 3;
        return started == NetResult::kClosed ? 4 : ExitCodeOf(started);
    }
    const std::string request =
        std::string("GET ") + argv[3] + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    NetResult result = SendTls(session, request.data(), request.size(), kWaitMs, stop);
    std::string reply;
    char buffer[kReceiveSize];
    while (result == NetResult::kDone) {
        size_t received = 0;
        result = ReceiveTls(session, buffer, sizeof(buffer), kWaitMs, stop, &received);
        reply.append(buffer, received);
    }
    EndTls(session);
    CloseSocket(socket);
    (void)std::printf("%s\n", reply.substr(0, reply.find("\r\n")).c_str());
    if (result != NetResult::kClosed) return ExitCodeOf(result);
    return WriteBody(reply, argv[4]) ? 0 : 1;
}
