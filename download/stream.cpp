/*
 * Opens a byte stream to a server: it connects the socket, asks an HTTP proxy for a CONNECT tunnel
 * when one is given, then runs the TLS handshake when secure, and turns each failure into a
 * StreamOpening. OpenStream closes the socket on every failure after the connect and writes
 * *stream only on kOpen. Send and receive go through the TLS session when the stream has one, else
 * straight to the socket. CloseStream resets both fields, so IsStreamOpen then reads false.
 */
#include "download/stream.h"

#include <algorithm>
#include <chrono>

#include "download/reply.h"

namespace {
// Only a stop stays a stop; any other result, a timeout included, reads as kFailed, which is worth
// another try.
StreamOpening ToOpening(NetResult result) {
    return result == NetResult::kStopped ? StreamOpening::kStopped : StreamOpening::kFailed;
}

constexpr size_t kTunnelBlockSize = 4096;

// Takes exactly size bytes that a peek has shown to be there.
NetResult ConsumePeeked(NetSocket socket, size_t size, const NetStop& stop) {
    char block[kTunnelBlockSize];
    while (size > 0) {
        size_t got = 0;
        // Takes at most one block per call, with a timeout of 0.
        const NetResult result = ReceiveSome(socket, block, std::min(size, sizeof(block)), 0, stop, &got);
        if (result != NetResult::kDone) return result;
        size -= got;
    }
    return NetResult::kDone;
}

// Asks the proxy for the tunnel and reads its reply header, all of it within one receiveTimeout.
// Blocks are peeked and only the header's bytes taken: the tunnel begins right after it, and
// what follows belongs to the TLS layer. Each byte is scanned once.
StreamOpening OpenTunnel(NetSocket socket, const StreamTunnel& tunnel, const NetStop& stop,
                         std::string* error) {
    // One deadline covers the whole header, however many peeks it takes; each peek waits only for
    // what is left of it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(tunnel.receiveTimeout);
    NetResult result =
        SendAll(socket, tunnel.request.data(), tunnel.request.size(), tunnel.sendTimeout, stop);
    std::string header;
    size_t end = 0;
    while (result == NetResult::kDone && end == 0) {
        // Checked before each peek, so the header may pass kMaxHeaderSize by up to one block
        // before it is refused.
        if (header.size() > kMaxHeaderSize) {
            *error = "reply to CONNECT too long";
            return StreamOpening::kProxyRefused;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            result = NetResult::kTimedOut;
            break;
        }
        char block[kTunnelBlockSize];
        size_t got = 0;
        result = PeekSome(socket, block, sizeof(block), MillisecondsUntil(deadline), stop, &got);
        if (result != NetResult::kDone) break;
        // An end mark may begin up to two bytes before the new ones.
        const size_t scanFrom = header.size() < 2 ? 0 : header.size() - 2;
        const size_t before = header.size();
        header.append(block, got);
        const size_t found = FindHeaderEnd(header.data() + scanFrom, header.size() - scanFrom);
        // found counts from scanFrom and is 0 when no end mark is there; adding scanFrom makes end
        // an offset into header, just past the mark.
        end = found == 0 ? 0 : scanFrom + found;
        // Drops the peeked bytes past the header, so that they stay unread in the socket for the
        // TLS layer.
        if (end != 0) header.resize(end);
        // Takes only this round's header bytes: with 100 bytes before, 4096 peeked and the end at
        // 150, header is cut to 150 and 50 bytes are taken. Without an end mark all 4096 are
        // taken.
        result = ConsumePeeked(socket, header.size() - before, stop);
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
    // Any 2xx opens the tunnel.
    if (reply.status >= 200 && reply.status < 300) return StreamOpening::kOpen;
    const std::string status = std::to_string(reply.status);
    // These gateway answers mean the proxy could not reach the server, so they are kProxyFailed;
    // any other status, 407 included, is kProxyRefused.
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
        // The tunnel is opened before TLS, so the handshake for hostName runs inside it.
        const StreamOpening tunnelled = OpenTunnel(socket, *tunnel, stop, error);
        if (tunnelled != StreamOpening::kOpen) {
            CloseSocket(socket);
            return tunnelled;
        }
    }
    TlsSession* tls = nullptr;
    if (secure) {
        // The handshake gets its own connectTimeout, apart from the connect's.
        const NetResult started = StartTls(socket, hostName, connectTimeout, stop, &tls, error);
        if (started != NetResult::kDone) {
            CloseSocket(socket);
            // kFailed from StartTls means the handshake or certificate was refused, which another
            // try would meet again.
            return started == NetResult::kFailed ? StreamOpening::kRefused : ToOpening(started);
        }
    }
    // Reached only on success; paused starts cleared for the new stream.
    stream->socket = socket;
    stream->tls = tls;
    stream->paused = false;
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
    // The TLS session is ended before its socket is closed.
    EndTls(stream->tls);
    stream->tls = nullptr;
    CloseSocket(stream->socket);
    stream->socket = kNoSocket;
}
