#include "download/stream.h"

#include "download/reply.h"

namespace {
StreamOpening ToOpening(NetResult result) {
    return result == NetResult::kStopped ? StreamOpening::kStopped : StreamOpening::kFailed;
}

// Asks the proxy for the tunnel and reads its reply header, a byte at a time: the tunnel begins
// right after it, and what follows belongs to the TLS layer.
StreamOpening OpenTunnel(NetSocket socket, const StreamTunnel& tunnel, const NetStop& stop,
                         std::string* error) {
    NetResult result =
        SendAll(socket, tunnel.request.data(), tunnel.request.size(), tunnel.sendTimeout, stop);
    std::string header;
    while (result == NetResult::kDone && FindHeaderEnd(header.data(), header.size()) == 0) {
        if (header.size() > kMaxHeaderSize) {
            *error = "reply to CONNECT too long";
            return StreamOpening::kProxyRefused;
        }
        char byte = 0;
        size_t got = 0;
        result = ReceiveSome(socket, &byte, 1, tunnel.receiveTimeout, stop, &got);
        header.append(&byte, got);
    }
    if (result == NetResult::kStopped) return StreamOpening::kStopped;
    if (result != NetResult::kDone) {
        *error = result == NetResult::kTimedOut ? "no reply to CONNECT in time" : "closed the connection";
        return StreamOpening::kProxyFailed;
    }
    ReplyHeader reply;
    if (!ParseReplyHeader(header.data(), header.size(), &reply)) {
        *error = "no HTTP reply to CONNECT";
        return StreamOpening::kProxyRefused;
    }
    if (reply.status >= 200 && reply.status < 300) return StreamOpening::kOpen;
    const std::string status = std::to_string(reply.status);
    if (reply.status == 502 || reply.status == 503 || reply.status == 504) {
        *error = "cannot reach the server (CONNECT answered " + status + ")";
        return StreamOpening::kProxyFailed;
    }
    *error = reply.status == 407 ? "asks for authentication (407), which is not supported"
                                 : "refused the tunnel (CONNECT answered " + status + ")";
    return StreamOpening::kProxyRefused;
}
}  // namespace

StreamOpening OpenStream(const NetAddress& server, const char* hostName, bool secure,
                         const StreamTunnel* tunnel, int connectTimeout, const NetStop& stop,
                         NetStream* stream, std::string* error) {
    NetSocket socket = kNoSocket;
    const NetResult connected = ConnectTo(server, connectTimeout, stop, &socket);
    if (connected != NetResult::kDone) return ToOpening(connected);
    if (tunnel != nullptr) {
        const StreamOpening tunnelled = OpenTunnel(socket, *tunnel, stop, error);
        if (tunnelled != StreamOpening::kOpen) {
            CloseSocket(socket);
            return tunnelled;
        }
    }
    TlsSession* tls = nullptr;
    if (secure) {
        const NetResult started = StartTls(socket, hostName, connectTimeout, stop, &tls, error);
        if (started != NetResult::kDone) {
            CloseSocket(socket);
            return started == NetResult::kFailed ? StreamOpening::kRefused : ToOpening(started);
        }
    }
    stream->socket = socket;
    stream->tls = tls;
    return StreamOpening::kOpen;
}

NetResult SendStream(NetStream* stream, const char* data, size_t size, int timeoutMs, const NetStop& stop) {
    if (stream->tls != nullptr) return SendTls(stream->tls, data, size, timeoutMs, stop);
    return SendAll(stream->socket, data, size, timeoutMs, stop);
}

NetResult ReceiveStream(NetStream* stream, char* buffer, size_t capacity, int timeoutMs, const NetStop& stop,
                        size_t* received) {
    if (stream->tls != nullptr) return ReceiveTls(stream->tls, buffer, capacity, timeoutMs, stop, received);
    return ReceiveSome(stream->socket, buffer, capacity, timeoutMs, stop, received);
}

bool IsStreamOpen(const NetStream& stream) {
    return stream.socket != kNoSocket;
}

void CloseStream(NetStream* stream) {
    EndTls(stream->tls);
    stream->tls = nullptr;
    CloseSocket(stream->socket);
    stream->socket = kNoSocket;
}
