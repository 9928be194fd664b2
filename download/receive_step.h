// One receive step of a body. A server or proxy that sends in small pieces would otherwise cost a
// wake of the connection's thread, a receive and an event per piece; here the thread sleeps until
// a step's worth has arrived, where the system can wait for a byte count.
#pragma once

#include <cstddef>

#include "download/chunked_body.h"
#include "download/net.h"
#include "download/stream.h"

// Receives at least one byte and at most want bytes within timeoutMs, as ReceiveStream does.
// On a plain stream, where the system can wait for a byte count, the step first waits up to 20 ms (as long as
// a data event may wait for the control thread) until a few steps' worth can be received, though never more
// than coming (the bytes still to arrive on the stream) nor less than want, and takes what is there by then;
// only when nothing has come does it wait on for the first byte, for the rest of timeoutMs. A stop, an end of
// the stream or a failure met while the step holds bytes ends it with them (kDone); the next step meets it
// again. Over TLS, and elsewhere, the step is one receive.
NetResult ReceiveStep(NetStream* stream, char* buffer, size_t want, size_t coming, int timeoutMs,
                      const NetStop& stop, size_t* received);
// One receive step of a reply's body, as ReceiveStep; with chunks, the body is chunked and its
// framing is taken out (a step of framing alone goes on receiving), its last chunk reads as the end
// of the stream (kClosed) and broken framing as a failure.
NetResult ReceiveBodyStep(NetStream* stream, ChunkedBody* chunks, char* buffer, size_t want, size_t coming,
                          int timeoutMs, const NetStop& stop, size_t* received);
