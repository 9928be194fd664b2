// A body sent with "Transfer-Encoding: chunked" (RFC 9112 7.1): the framing taken out as the
// bytes arrive, so that only the body's own bytes reach the file. The bytes come from the server,
// so the decoder takes untrusted input in any pieces.
#pragma once

#include <cstddef>
#include <cstdint>

enum class ChunkedState {
    kSize,       // reading a chunk's size, in hexadecimal digits
    kExtension,  // the rest of a size line: extensions, ignored
    kData,       // inside a chunk
    kDataEnd,    // the line end after a chunk's data
    kEnded,      // the last chunk came: the body is complete, whatever follows (trailers) is not read
    kBroken,     // not chunked framing: nothing after it can be placed
};

struct ChunkedBody {
    ChunkedState state = ChunkedState::kSize;
    int64_t left = 0;          // kSize: the size read so far; kData: the chunk's bytes still to come
    bool sizeSeen = false;     // kSize: a digit came
    size_t lineBytes = 0;      // kSize, kExtension: bytes of the size line so far, which is bounded
    bool lineFeedDue = false;  // kDataEnd: the CR came, its LF is due
};

// Decodes size received bytes at data in place: the body's bytes among them end up at data's
// start, their count in *decoded. The state tells whether the body ended or the framing broke;
// bytes after either are dropped.
void DecodeChunked(ChunkedBody* body, char* data, size_t size, size_t* decoded);
