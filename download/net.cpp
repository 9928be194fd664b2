/*
 * Wraps Winsock and POSIX sockets behind one interface. Sockets made by ConnectTo are
 * non-blocking, so connect, send and receive first try the system call and only on a would-block
 * result go through WaitForSocket. WaitForSocket checks the stop mark before each poll, and each
 * poll is bounded by the time left. On Linux the stop's eventfd is polled beside the socket, so
 * one poll can last the whole time left; elsewhere polls last at most kStopSliceMs, so a set mark
 * is seen within that slice.
 */
#include "download/net.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#ifdef __linux__
#include <sys/eventfd.h>
#endif
#include <unistd.h>
#include <cerrno>
#endif

#ifdef _WIN32
// The value no socket call returns for a real socket; CloseSocket ignores it.
const NetSocket kNoSocket = INVALID_SOCKET;
#else
const NetSocket kNoSocket = -1;
#endif

namespace {
// The longest single wait on a stop without a wake, so that its mark is seen soon.
constexpr int kStopSliceMs = 25;

using Clock = std::chrono::steady_clock;

#ifdef _WIN32
// An interrupted call counts as would-block, so callers wait and retry instead of failing.
bool WouldBlock() {
    const int error = WSAGetLastError();
    return error == WSAEWOULDBLOCK || error == WSAEINPROGRESS || error == WSAEINTR;
}

bool SetNonBlocking(NetSocket socket) {
    u_long on = 1;
    return ioctlsocket(socket, FIONBIO, &on) == 0;
}

// 1 ready, 0 not yet, -1 failed.
int PollOnce(NetSocket socket, bool forWrite, int waitMs, const NetStop& /*stop*/) {
    fd_set ready;
    fd_set failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(socket, &ready);
    FD_SET(socket, &failed);
    // Milliseconds split into seconds and microseconds: 1500 ms gives 1 s and 500000 us.
    timeval limit{waitMs / 1000, (waitMs % 1000) * 1000};
    // select cannot watch the stop here, but wakeFd is always -1 off Linux, so WaitForSocket
    // passes at most kStopSliceMs.
    const int count = select(0, forWrite ? nullptr : &ready, forWrite ? &ready : nullptr, &failed, &limit);
    if (count < 0) return -1;
    if (count == 0) return 0;
    // A failed non-blocking connect shows only in the exception set.
    if (FD_ISSET(socket, &failed) && !FD_ISSET(socket, &ready)) return forWrite ? -1 : 1;
    return 1;
}
#else
bool WouldBlock() {
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS || errno == EINTR;
}

bool SetNonBlocking(NetSocket socket) {
    const int flags = fcntl(socket, F_GETFL, 0);
    return flags >= 0 && fcntl(socket, F_SETFL, flags | O_NONBLOCK) == 0;
}

int PollOnce(NetSocket socket, bool forWrite, int waitMs, const NetStop& stop) {
    // The second entry watches the stop's eventfd; when wakeFd is -1 only the first entry is
    // passed to poll.
    pollfd entries[2] = {{socket, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0},
                         {stop.wakeFd, POLLIN, 0}};
    const int count = poll(entries, stop.wakeFd >= 0 ? 2 : 1, waitMs);
    // An interrupted poll counts as not ready, so WaitForSocket recomputes the time left and polls
    // again.
    if (count < 0) return errno == EINTR ? 0 : -1;
    if (count == 0) return 0;
    // Hang-up and errors are reported through the following receive, send or SO_ERROR; a
    // woken stop is seen by the caller's next look at the mark.
    return entries[0].revents != 0 ? 1 : 0;
}
#endif

// The socket's pending error: 0 when none, -1 when getsockopt itself fails; ConnectTo treats any
// nonzero value as a failed connect.
int PendingError(NetSocket socket) {
    int error = 0;
#ifdef _WIN32
    int size = sizeof(error);
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0) return -1;
#else
    socklen_t size = sizeof(error);
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return -1;
#endif
    return error;
}
}  // namespace

NetResult WaitForSocket(NetSocket socket, bool forWrite, int timeoutMs, const NetStop& stop) {
    // A negative limit counts as zero: the deadline is now, and the first pass returns kTimedOut
    // without polling unless the mark is already set.
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        if (stop.marked.load(std::memory_order_relaxed)) return NetResult::kStopped;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return NetResult::kTimedOut;
        // Without a wake each poll is cut to 25 ms: with 100 ms left the loop polls four times and
        // sees a set mark within about 25 ms.
        const int sliceMs = stop.wakeFd >= 0 ? 0x7FFFFFFF : kStopSliceMs;
        const int slice = left < sliceMs ? static_cast<int>(left) : sliceMs;
        const int state = PollOnce(socket, forWrite, slice, stop);
        if (state < 0) return NetResult::kFailed;
        if (state > 0) return NetResult::kDone;
    }
}

bool CanWaitForBytes() {
#ifdef __linux__
    return true;
#else
    return false;
#endif
}

NetResult WaitForBytes(NetSocket socket, size_t count, int timeoutMs, const NetStop& stop) {
#ifdef __linux__
    // The mark holds only for this wait: every other wait on the socket is ready at one byte.
    // Without it the wait is ready at one byte too, which costs wakes but no bytes.
    const int mark = static_cast<int>(std::min<size_t>(count, INT_MAX));
    // The low-water mark is set only for counts above one, capped at INT_MAX; for 4096, readiness
    // waits until 4096 bytes are queued, the peer closes or the socket fails.
    const bool marked = mark > 1 && setsockopt(socket, SOL_SOCKET, SO_RCVLOWAT, &mark, sizeof(mark)) == 0;
    const NetResult result = WaitForSocket(socket, false, timeoutMs, stop);
    const int one = 1;
    // The mark goes back to one even after a stop or timeout; if that fails the result is kFailed,
    // since later waits would otherwise not end at one byte.
    if (marked && setsockopt(socket, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof(one)) != 0)
        return NetResult::kFailed;
    return result;
#else
    (void)count;
    return WaitForSocket(socket, false, timeoutMs, stop);
#endif
}

int MillisecondsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Clamped to INT_MAX so the result fits a poll's int limit.
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, INT_MAX));
}

bool StartNetwork() {
#ifdef _WIN32
    // Once per process; the library stays up until the process ends.
    static std::once_flag once;
    static bool started = false;
    // call_once starts Winsock once even with concurrent first callers; a failed start is
    // remembered and returned on every later call.
    std::call_once(once, [] {
        WSADATA data;
        started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    });
    return started;
#else
    return true;
#endif
}

bool ResolveHost(const char* host, int port, NetAddress* out) {
    addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    // Only IPv4 stream addresses are asked for, and only the first result is kept.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (getaddrinfo(host, service.c_str(), &hints, &found) != 0 || found == nullptr) return false;
    bool ok = false;
    // The address is copied only when it fits NetAddress's 128 bytes; otherwise the lookup counts
    // as failed.
    if (found->ai_addrlen <= sizeof(out->bytes)) {
        std::memcpy(out->bytes, found->ai_addr, found->ai_addrlen);
        out->size = static_cast<int>(found->ai_addrlen);
        ok = true;
    }
    freeaddrinfo(found);
    return ok;
}

NetResult ConnectTo(const NetAddress& address, int timeoutMs, const NetStop& stop, NetSocket* out) {
    const auto* target = reinterpret_cast<const sockaddr*>(address.bytes);
    NetSocket socket = ::socket(target->sa_family, SOCK_STREAM, IPPROTO_TCP);
    if (socket == kNoSocket) return NetResult::kFailed;
    if (!SetNonBlocking(socket)) {
        CloseSocket(socket);
        return NetResult::kFailed;
    }
    int noDelay = 1;
    // Turns off Nagle's delay for small writes; the result is ignored, as the connection works
    // either way.
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof(noDelay));
    // A non-blocking connect normally reports in progress; completion is then awaited as
    // writability.
    if (::connect(socket, target, static_cast<socklen_t>(address.size)) != 0) {
        if (!WouldBlock()) {
            CloseSocket(socket);
            return NetResult::kFailed;
        }
        NetResult waited = WaitForSocket(socket, true, timeoutMs, stop);
        // Writability also follows a refused connect, so the socket's pending error decides
        // success.
        if (waited == NetResult::kDone && PendingError(socket) != 0) waited = NetResult::kFailed;
        if (waited != NetResult::kDone) {
            CloseSocket(socket);
            // kTimedOut, kStopped or kFailed is passed on with the socket closed, and *out is left
            // unchanged.
            return waited;
        }
    }
    *out = socket;
    return NetResult::kDone;
}

NetResult SendAll(NetSocket socket, const char* data, size_t size, int timeoutMs, const NetStop& stop) {
    size_t sent = 0;
    while (sent < size) {
#ifdef _WIN32
        // Winsock's send takes an int length, so data goes out in chunks of at most 64 KiB.
        const int chunk = static_cast<int>(size - sent > 65536 ? 65536 : size - sent);
        const int count = ::send(socket, data + sent, chunk, 0);
#else
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE.
        const ssize_t count = ::send(socket, data + sent, size - sent, MSG_NOSIGNAL);
#endif
        if (count > 0) {
            sent += static_cast<size_t>(count);
            continue;
        }
        // Each wait gets the full timeoutMs, so the limit bounds each stall, not the whole send.
        if (count < 0 && !WouldBlock()) return NetResult::kFailed;
        const NetResult waited = WaitForSocket(socket, true, timeoutMs, stop);
        if (waited != NetResult::kDone) return waited;
    }
    return NetResult::kDone;
}

namespace {
// ReceiveSome, or with MSG_PEEK PeekSome.
NetResult ReceiveWithFlags(NetSocket socket, char* buffer, size_t capacity, int flags, int timeoutMs,
                           const NetStop& stop, size_t* received) {
    // Unlike SendAll, one deadline covers every retry of this call.
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        if (stop.marked.load(std::memory_order_relaxed)) return NetResult::kStopped;
            // Try first: while data flows the socket is nearly always ready, which saves a poll.
#ifdef _WIN32
        const int count =
            ::recv(socket, buffer, static_cast<int>(capacity > 0x7FFFFFFF ? 0x7FFFFFFF : capacity), flags);
#else
        const ssize_t count = ::recv(socket, buffer, capacity, flags);
#endif
        if (count > 0) {
            *received = static_cast<size_t>(count);
            return NetResult::kDone;
        }
        // recv returning zero marks the peer's orderly close.
        if (count == 0) return NetResult::kClosed;
        if (!WouldBlock()) return NetResult::kFailed;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return NetResult::kTimedOut;
        // The wait gets only the time left of the call's deadline.
        const NetResult ready = WaitForSocket(socket, false, static_cast<int>(left), stop);
        if (ready != NetResult::kDone) return ready;
    }
}

}  // namespace

NetResult ReceiveSome(NetSocket socket, char* buffer, size_t capacity, int timeoutMs, const NetStop& stop,
                      size_t* received) {
    return ReceiveWithFlags(socket, buffer, capacity, 0, timeoutMs, stop, received);
}

NetResult PeekSome(NetSocket socket, char* buffer, size_t capacity, int timeoutMs, const NetStop& stop,
                   size_t* received) {
    return ReceiveWithFlags(socket, buffer, capacity, MSG_PEEK, timeoutMs, stop, received);
}

void OpenNetStop(NetStop* stop) {
#ifdef __linux__
    // On failure eventfd returns -1, so waits fall back to polling in slices.
    stop->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
#else
    (void)stop;
#endif
}

void MarkNetStop(NetStop* stop) {
    // The mark is set before the wake, so a waiter woken by the eventfd sees it when it next
    // checks the mark.
    stop->marked = true;
#ifdef __linux__
    // Never read back: the wake stays readable, so every later wait ends at once too.
    if (stop->wakeFd >= 0) (void)eventfd_write(stop->wakeFd, 1);
#endif
}

void CloseNetStop(NetStop* stop) {
#ifdef __linux__
    if (stop->wakeFd >= 0) close(stop->wakeFd);
#endif
    // Reset to -1 so a second close does nothing and later waits poll in slices.
    stop->wakeFd = -1;
}

void CloseSocket(NetSocket socket) {
    if (socket == kNoSocket) return;
#ifdef _WIN32
    closesocket(socket);
#else
    ::close(socket);
#endif
}
