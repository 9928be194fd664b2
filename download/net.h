// One small socket interface over Winsock and POSIX sockets. Every wait is bounded by its time
// limit and is cut short, within a few tens of milliseconds, when the stop mark is set.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#ifdef _WIN32
using NetSocket = uintptr_t;
#else
using NetSocket = int;
#endif

extern const NetSocket kNoSocket;

// A resolved server address (a copy of the system's socket address).
struct NetAddress {
    alignas(8) unsigned char bytes[128];
    int size = 0;
};

enum class NetResult { kDone, kClosed, kTimedOut, kFailed, kStopped };

// Prepares the socket library once per process; false when it cannot be used.
bool StartNetwork();
bool ResolveHost(const char* host, int port, NetAddress* out);
NetResult ConnectTo(const NetAddress& address, int timeoutMs, const std::atomic<bool>& stop, NetSocket* out);
NetResult SendAll(NetSocket socket, const char* data, size_t size, int timeoutMs, const std::atomic<bool>& stop);
// Receives at least one byte and at most capacity bytes; kClosed when the peer has closed.
NetResult ReceiveSome(NetSocket socket, char* buffer, size_t capacity, int timeoutMs,
                      const std::atomic<bool>& stop, size_t* received);
void CloseSocket(NetSocket socket);
