/*
 * Turns a failed send or receive into a Setback, then decides from it, the bytes received since
 * the request and the retries so far whether a connection retries, ends or gives up.
 */
#include "download/connection_end.h"

Setback ReadNetSetback(NetResult result, bool inBody) {
    if (result == NetResult::kStopped) return Setback::kStopped;
    return result == NetResult::kClosed && inBody ? Setback::kClosed : Setback::kNetworkFailure;
}

ConnectionStep DecideConnectionStep(Setback setback, int64_t receivedSinceRequest, int retries,
                                    int retryLimit) {
    switch (setback) {
        case Setback::kStopped:
            return ConnectionStep::kEnd;
        case Setback::kClosed:
            // A close after data ends the connection; with nothing received it falls through and
            // counts as a network failure.
            if (receivedSinceRequest > 0) return ConnectionStep::kEnd;
            [[fallthrough]];
        case Setback::kNetworkFailure:
            return retries < retryLimit ? ConnectionStep::kRetry : ConnectionStep::kGiveUp;
        case Setback::kUnusableReply:
        case Setback::kOtherCopy:
        case Setback::kWriteFailed:
            break;
    }
    return ConnectionStep::kGiveUp;
}
