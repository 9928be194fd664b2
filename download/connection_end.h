// When a connection tries again, ends, or gives up: the one rule for whatever stops its request
// or its reply before the segment is complete.
#pragma once

#include <cstdint>

#include "download/net.h"

enum class Setback {
    kStopped,         // the task is stopping
    kNetworkFailure,  // resolving, connecting, sending or receiving failed or ran out of time
    kClosed,          // the server ended its reply before the segment was complete
    kUnusableReply,   // no HTTP reply, a refused status or handshake, a body that cannot be placed
    kOtherCopy,       // the server's copy is not the file's
    kWriteFailed,     // the file did not take the bytes
};

enum class ConnectionStep { kRetry, kEnd, kGiveUp };

// What a failed send or receive was: a stop, a failure, or, inside a reply's body, the server's
// end of it (before the body, a reply the server ends is a failure like any other).
Setback ReadNetSetback(NetResult result, bool inBody);

// A network failure is tried again, retryLimit times in all; so is a reply the server ended
// before it sent anything. One that brought data since its request ends the connection, whose
// rest becomes free for another. What a new request would only meet again gives up.
ConnectionStep DecideConnectionStep(Setback setback, int64_t receivedSinceRequest, int retries,
                                    int retryLimit);
