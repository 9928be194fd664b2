// The reply header of an HTTP server, as far as the download service reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// What a reply says about the length of its body.
enum class ReplyLength { kAbsent, kValid, kInvalid, kTooLarge };
// How the body is framed (RFC 9112 6): by Content-Length or the end of the connection, or in
// chunks; any other transfer coding (gzip, a list, one in an HTTP/1.0 reply) cannot be read.
enum class ReplyCoding { kNone, kChunked, kUnsupported };

struct ReplyHeader {
    int status = 0;
    // A Transfer-Encoding overrides Content-Length, which then says nothing of the body: the
    // length reads as absent.
    ReplyCoding coding = ReplyCoding::kNone;
    ReplyLength lengthState = ReplyLength::kAbsent;
    int64_t contentLength = -1;  // meaningful when lengthState is kValid
    // "Content-Range: bytes X-Y/TOTAL", read only when it is well formed (X <= Y, and Y < TOTAL
    // when TOTAL is a number rather than "*").
    bool hasRangeStart = false;
    int64_t rangeStart = -1;
    int64_t rangeLast = -1;  // the range's last byte, with its start
    bool hasRangeTotal = false;
    int64_t rangeTotal = -1;  // the whole file's length, when the server gave it
    // The copy's validators, as sent; empty when absent, or when two lines disagree.
    std::string etag;
    std::string lastModified;
    std::string date;  // when the server sent the reply (Date), as sent; empty when absent or disagreeing
    bool hasLocation = false;
    std::string location;
    std::string cookie;           // the first clean Set-Cookie value up to its first ";"
    std::string dispositionName;  // the raw filename= value of Content-Disposition
};

// The largest length the service accepts: lengths and positions travel in 32-bit event values.
constexpr int64_t kMaxFileLength = 0x7FFFFFFF;
// The most header bytes the service reads before it takes the reply as unusable.
constexpr size_t kMaxHeaderSize = 65536;

// True when value holds a byte that must never reach a request line: CR, LF, NUL or another
// control byte (tab aside, which header values may hold), or DEL.
bool HasControlBytes(const std::string& value);

// Offset just past the empty line that ends the header, or 0 when it has not been seen yet.
size_t FindHeaderEnd(const char* data, size_t size);
// False when the status line is not an HTTP status line, or when a Location holds control bytes
// (a reply that tries to put its own lines into the next request is no usable reply). A cookie
// with control bytes is passed over.
bool ParseReplyHeader(const char* data, size_t size, ReplyHeader* out);
