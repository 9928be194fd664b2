// One small socket interface over Winsock and POSIX sockets. Every wait is bounded by its time
// limit and is cut short when the stop mark is set: at once where the system lets a wait watch
// the mark, otherwise within a few tens of milliseconds.
#pragma once

#include <atomic>
#include <chrono>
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

// The stop mark of a group of waits.
struct NetStop {
    std::atomic<bool> marked{false};
    // Linux: an eventfd that turns readable when the mark is set, so that waits need not wake
    // every few milliseconds to look at it; -1 where there is none.
    int wakeFd = -1;
};

// Prepares the stop's wake where the system has one; without it the stop still works.
void OpenNetStop(NetStop* stop);
// Sets the mark and wakes every wait on it.
void MarkNetStop(NetStop* stop);
void CloseNetStop(NetStop* stop);

// Prepares the socket library once per process; false when it cannot be used.
bool StartNetwork();
bool ResolveHost(const char* host, int port, NetAddress* out);
NetResult ConnectTo(const NetAddress& address, int timeoutMs, const NetStop& stop, NetSocket* out);
NetResult SendAll(NetSocket socket, const char* data, size_t size, int timeoutMs, const NetStop& stop);
// Receives at least one byte and at most capacity bytes; kClosed when the peer has closed.
NetResult ReceiveSome(NetSocket socket, char* buffer, size_t capacity, int timeoutMs, const NetStop& stop,
                      size_t* received);
// As ReceiveSome, but the bytes stay in the socket for the next receive.
NetResult PeekSome(NetSocket socket, char* buffer, size_t capacity, int timeoutMs, const NetStop& stop,
                   size_t* received);
void CloseSocket(NetSocket socket);
// Waits until the socket is ready for reading (or writing), the time runs out or the stop mark
// is set: kDone, kTimedOut, kStopped, or kFailed when the wait itself fails.
NetResult WaitForSocket(NetSocket socket, bool forWrite, int timeoutMs, const NetStop& stop);
// True where a wait can sleep until a given number of bytes has arrived (Linux: SO_RCVLOWAT).
bool CanWaitForBytes();
// As WaitForSocket for reading, but ready only once at least count bytes can be received, the
// peer has closed or the socket has failed. Where CanWaitForBytes is false, ready at one byte.
NetResult WaitForBytes(NetSocket socket, size_t count, int timeoutMs, const NetStop& stop);
// What is left until deadline, in whole milliseconds for a wait: 0 once it has passed.
int MillisecondsUntil(std::chrono::steady_clock::time_point deadline);
