// One byte stream to a server, plain or TLS, so that the engine speaks the same way over both.
#pragma once

#include <cstddef>
#include <string>

#include "download/net.h"
#include "download/tls.h"

struct NetStream {
    NetSocket socket = kNoSocket;
    TlsSession* tls = nullptr;  // null on a plain connection
    // Set when a receive step's wait for more ran out: the sender has paused, and the next steps
    // wait for its first bytes alone (see ReceiveStep). Only the connection's thread touches it.
    bool paused = false;
};

enum class StreamOpening {
    kOpen,
    kFailed,   // not connected, or the handshake timed out or was cut: worth another try
    kRefused,  // the TLS handshake or the server's certificate was refused: another try meets the same
    kStopped,
    kProxyFailed,   // the proxy closed, timed out or could not reach the server (502, 503, 504)
    kProxyRefused,  // the proxy turned the tunnel down (407 wants authentication, 403, ...)
};

// A tunnel through an HTTP proxy: server is then the proxy, which is asked with request (a
// CONNECT) for a connection to the host before anything else is said.
struct StreamTunnel {
    std::string request;
    int sendTimeout;
    int receiveTimeout;
};

// Connects to server within connectTimeout, opens the tunnel when one is given, and, when secure,
// runs the TLS handshake for hostName (the host as the address names it) within connectTimeout
// again. On kRefused and the proxy's outcomes *error says why, for people. Nothing stays open
// unless kOpen.
StreamOpening OpenStream(const NetAddress& server, const char* hostName, bool secure,
                         const StreamTunnel* tunnel, int connectTimeout, const NetStop& stop,
                         NetStream* stream, std::string* error);
NetResult SendStream(NetStream* stream, const char* data, size_t size, int timeoutMs, const NetStop& stop);
// Receives at least one byte and at most capacity bytes. kClosed only for a proper end of the
// stream; a TLS connection cut without the server's close_notify is kFailed.
NetResult ReceiveStream(NetStream* stream, char* buffer, size_t capacity, int timeoutMs, const NetStop& stop,
                        size_t* received);
bool IsStreamOpen(const NetStream& stream);
// Ends the TLS session, if any, and closes the socket; the stream is then closed. A closed
// stream may be closed again.
void CloseStream(NetStream* stream);
