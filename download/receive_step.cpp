#include "download/receive_step.h"

#include <algorithm>
#include <chrono>

namespace {
// The longest a step waits for its fill before it takes what it holds.
constexpr auto kFillWait = std::chrono::milliseconds(20);
// What a waiting step sleeps for: a few steps, taken one after the other without waiting. A larger
// mark saves little more and holds more of the receive window back from the sender.
constexpr size_t kWakeBytes = size_t{64} * 1024;
}  // namespace

NetResult ReceiveStep(NetStream* stream, char* buffer, size_t want, size_t coming, int timeoutMs,
                      const NetStop& stop, size_t* received) {
    // Over TLS a receive already brings a whole record (up to 16 KiB), the library gathering its
    // pieces; waiting for more than that measured slower and dearer.
    if (!CanWaitForBytes() || stream->tls != nullptr) {
        return ReceiveStream(stream, buffer, want, timeoutMs, stop, received);
    }
    // After a pause the first bytes are taken as they come, without a second wait for a fill
    // that did not come the first time; they end the pause.
    if (stream->paused) {
        const NetResult result = ReceiveStream(stream, buffer, want, timeoutMs, stop, received);
        stream->paused = result != NetResult::kDone;
        return result;
    }
    const auto start = std::chrono::steady_clock::now();
    const auto fillDeadline = start + kFillWait;
    const size_t wakeAt = std::max(want, std::min(kWakeBytes, coming));
    size_t held = 0;
    // A wait that ran out is followed by one more receive for what came meanwhile, then no more:
    // the wait's time is counted in whole milliseconds, so a deadline alone would let the last
    // one spin.
    bool waitedOut = false;
    while (!waitedOut) {
        size_t got = 0;
        const NetResult result = ReceiveStream(stream, buffer + held, want - held, 0, stop, &got);
        if (result == NetResult::kDone) {
            held += got;
            if (held >= want) break;
        } else if (result != NetResult::kTimedOut) {
            if (held > 0) break;
            *received = 0;
            return result;
        }
        const int left = MillisecondsUntil(fillDeadline);
        if (left <= 0) break;
        const NetResult waited = WaitForBytes(stream->socket, wakeAt - held, left, stop);
        if (waited == NetResult::kStopped || waited == NetResult::kFailed) {
            if (held > 0) break;
            *received = 0;
            return waited;
        }
        waitedOut = waited == NetResult::kTimedOut;
    }
    stream->paused = waitedOut;
    if (held > 0) {
        *received = held;
        return NetResult::kDone;
    }
    return ReceiveStream(stream, buffer, want,
                         MillisecondsUntil(start + std::chrono::milliseconds(timeoutMs)), stop, received);
}

NetResult ReceiveBodyStep(NetStream* stream, ChunkedBody* chunks, char* buffer, size_t want, size_t coming,
                          int timeoutMs, const NetStop& stop, size_t* received) {
    for (;;) {
        if (chunks != nullptr && chunks->state == ChunkedState::kEnded) return NetResult::kClosed;
        if (chunks != nullptr && chunks->state == ChunkedState::kBroken) return NetResult::kFailed;
        const NetResult result = ReceiveStep(stream, buffer, want, coming, timeoutMs, stop, received);
        if (result != NetResult::kDone || chunks == nullptr) return result;
        DecodeChunked(chunks, buffer, *received, received);
        if (*received > 0) return result;
    }
}
