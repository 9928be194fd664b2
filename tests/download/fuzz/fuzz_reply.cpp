// Reply headers from a hostile server: the parser must never read past its input, and what it
// accepts must keep its promises.
#include <cstddef>
#include <cstdint>
#include <string>

#include "download/reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    const size_t end = FindHeaderEnd(text, size);
    if (end > size) __builtin_trap();
    ReplyHeader reply;
    if (!ParseReplyHeader(text, end == 0 ? size : end, &reply)) return 0;
    if (reply.status < 0 || reply.status > 999) __builtin_trap();
    if (reply.lengthState == ReplyLength::kValid &&
        (reply.contentLength < 0 || reply.contentLength > kMaxFileLength)) {
        __builtin_trap();
    }
    if (reply.lengthState != ReplyLength::kValid && reply.contentLength != -1) __builtin_trap();
    if (reply.hasRangeStart && reply.rangeStart < 0) __builtin_trap();
    // A total is read only with its range, and the range lies inside it.
    if (reply.hasRangeTotal && (!reply.hasRangeStart || reply.rangeTotal <= reply.rangeStart))
        __builtin_trap();
    if (!reply.hasRangeTotal && reply.rangeTotal != -1) __builtin_trap();
    for (const std::string* validator : {&reply.etag, &reply.lastModified}) {
        if (validator->find_first_of("\r\n") != std::string::npos) __builtin_trap();
    }
    if (reply.cookie.find(';') != std::string::npos) __builtin_trap();
    // What may go into the next request holds no control byte.
    if (HasControlBytes(reply.cookie) || HasControlBytes(reply.location)) __builtin_trap();
    return 0;
}
