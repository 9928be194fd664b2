#include "download/chunked_body.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace {
// A size line longer than this (extensions included) is taken as no chunked framing at all.
constexpr size_t kMaxSizeLine = 4096;

int ReadHexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The size line has ended: the last chunk (size 0) ends the body, any other one's data follows.
void EndSizeLine(ChunkedBody* body) {
    body->state = body->left == 0 ? ChunkedState::kEnded : ChunkedState::kData;
}

// One byte of a size line; a CR is passed over wherever it stands, the LF ends the line.
void ReadSizeByte(ChunkedBody* body, char c) {
    if (++body->lineBytes > kMaxSizeLine) {
        body->state = ChunkedState::kBroken;
        return;
    }
    if (c == '\n') {
        if (body->sizeSeen) {
            EndSizeLine(body);
        } else {
            body->state = ChunkedState::kBroken;
        }
        return;
    }
    if (body->state == ChunkedState::kExtension || c == '\r') return;
    const int digit = ReadHexDigit(c);
    if (digit >= 0) {
        if (body->left > (std::numeric_limits<int64_t>::max() >> 4)) {
            body->state = ChunkedState::kBroken;
            return;
        }
        body->left = body->left * 16 + digit;
        body->sizeSeen = true;
    } else if (body->sizeSeen && (c == ';' || c == ' ' || c == '\t')) {
        body->state = ChunkedState::kExtension;
    } else {
        body->state = ChunkedState::kBroken;
    }
}

// One byte of the line end after a chunk's data: CR LF, or a bare LF.
void ReadDataEndByte(ChunkedBody* body, char c) {
    if (c == '\r' && !body->lineFeedDue) {
        body->lineFeedDue = true;
    } else if (c == '\n') {
        *body = ChunkedBody{};
    } else {
        body->state = ChunkedState::kBroken;
    }
}
}  // namespace

void DecodeChunked(ChunkedBody* body, char* data, size_t size, size_t* decoded) {
    size_t out = 0;
    size_t at = 0;
    while (at < size) {
        switch (body->state) {
            case ChunkedState::kSize:
            case ChunkedState::kExtension:
                ReadSizeByte(body, data[at++]);
                break;
            case ChunkedState::kData: {
                const size_t take =
                    static_cast<size_t>(std::min<int64_t>(body->left, static_cast<int64_t>(size - at)));
                std::memmove(data + out, data + at, take);
                out += take;
                at += take;
                body->left -= static_cast<int64_t>(take);
                if (body->left == 0) body->state = ChunkedState::kDataEnd;
                break;
            }
            case ChunkedState::kDataEnd:
                ReadDataEndByte(body, data[at++]);
                break;
            case ChunkedState::kEnded:
            case ChunkedState::kBroken:
                at = size;
                break;
        }
    }
    *decoded = out;
}
