#include "download/stream.h"

namespace {
StreamOpening ToOpening(NetResult result) {
    return result == NetResult::kStopped ? StreamOpening::kStopped : StreamOpening::kFailed;
}
}  // namespace

StreamOpening OpenStream(const NetAddress& server, const char* hostName, bool secure, int connectTimeout,
                         const NetStop& stop, NetStream* stream, std::string* error) {
    NetSocket socket = kNoSocket;
    const NetResult connected = ConnectTo(server, connectTimeout, stop, &socket);
    if (connected != NetResult::kDone) return ToOpening(connected);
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
