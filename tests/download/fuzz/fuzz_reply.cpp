// Reply headers from a hostile server, and the chunked body after them: the parser must never
// read past its input, and what it accepts must keep its promises; the rule that judges a reply
// must never place a body it cannot.
#include <cstddef>
#include <cstdint>
#include <string>

#include "download/chunked_body.h"
#include "download/copy_check.h"
#include "download/reply.h"
#include "download/reply_meaning.h"

namespace {
// Decodes framed as a chunked body in two receives cut at `cut`; the body's bytes.
std::string DecodeInTwo(const std::string& framed, size_t cut, ChunkedBody* body) {
    std::string result;
    for (std::string piece : {framed.substr(0, cut), framed.substr(cut)}) {
        size_t decoded = 0;
        DecodeChunked(body, &piece[0], piece.size(), &decoded);
        if (decoded > piece.size()) __builtin_trap();
        result += piece.substr(0, decoded);
    }
    return result;
}

void CheckChunkedBody(const std::string& framed) {
    ChunkedBody whole;
    const std::string once = DecodeInTwo(framed, framed.size(), &whole);
    ChunkedBody cut;
    const size_t at = framed.empty() ? 0 : static_cast<unsigned char>(framed[0]) % (framed.size() + 1);
    // However the body is cut into receives, the same bytes come out, to the same end.
    if (DecodeInTwo(framed, at, &cut) != once || cut.state != whole.state || cut.left != whole.left)
        __builtin_trap();
    if (whole.left < 0) __builtin_trap();
}

// A body is taken only from a 200 or a 206 the task can read, and only as the file's copy.
void CheckMeanings(const ReplyHeader& reply) {
    const FileCopy copies[] = {FileCopy{}, FileCopy{300000, ReadCopyValidators(reply)},
                               FileCopy{1, CopyValidators{"\"a\"", "", false}}};
    const AskedRequest requests[] = {{-1, false}, {0, false}, {0, true}, {60000, true}};
    for (const FileCopy& copy : copies) {
        for (const AskedRequest& asked : requests) {
            int64_t length = -1;
            const ReplyMeaning meaning = JudgeReply(reply, asked, copy, &length);
            if (meaning != ReplyMeaning::kPart && meaning != ReplyMeaning::kWhole) continue;
            if (length < 0 || length > kMaxFileLength || reply.coding == ReplyCoding::kUnsupported)
                __builtin_trap();
            if (copy.length >= 0 && length != copy.length) __builtin_trap();
            if ((meaning == ReplyMeaning::kPart) != (reply.status == 206)) __builtin_trap();
            if (meaning == ReplyMeaning::kWhole && copy.length >= 0 && asked.from != 0) __builtin_trap();
        }
    }
    // If-Range never carries a weak entity tag, nor a date where the copy has an entity tag.
    const std::string ifRange = MakeIfRange(ReadCopyValidators(reply));
    if (ifRange.compare(0, 2, "W/") == 0 ||
        (!reply.etag.empty() && !ifRange.empty() && ifRange != reply.etag))
        __builtin_trap();
    for (const std::string* date : {&reply.date, &reply.lastModified}) {
        int64_t seconds = 0;
        // Years 0 to 9999 at most.
        if (ParseHttpDate(*date, &seconds) && (seconds < -62200000000 || seconds > 253500000000))
            __builtin_trap();
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    const size_t end = FindHeaderEnd(text, size);
    if (end > size) __builtin_trap();
    CheckChunkedBody(std::string(text + end, size - end));
    ReplyHeader reply;
    if (!ParseReplyHeader(text, end == 0 ? size : end, &reply)) return 0;
    if (reply.status < 0 || reply.status > 999) __builtin_trap();
    if (reply.lengthState == ReplyLength::kValid &&
        (reply.contentLength < 0 || reply.contentLength > kMaxFileLength)) {
        __builtin_trap();
    }
    if (reply.lengthState != ReplyLength::kValid && reply.contentLength != -1) __builtin_trap();
    // A transfer coding leaves no length: Content-Length says nothing of such a body.
    if (reply.coding != ReplyCoding::kNone && reply.lengthState != ReplyLength::kAbsent) __builtin_trap();
    if (reply.hasRangeStart && reply.rangeStart < 0) __builtin_trap();
    // A total is read only with its range, and the range lies inside it.
    if (reply.hasRangeTotal && (!reply.hasRangeStart || reply.rangeTotal <= reply.rangeStart))
        __builtin_trap();
    if (!reply.hasRangeTotal && reply.rangeTotal != -1) __builtin_trap();
    for (const std::string* validator : {&reply.etag, &reply.lastModified, &reply.date}) {
        if (validator->find_first_of("\r\n") != std::string::npos) __builtin_trap();
    }
    if (reply.cookie.find(';') != std::string::npos) __builtin_trap();
    // What may go into the next request holds no control byte.
    if (HasControlBytes(reply.cookie) || HasControlBytes(reply.location)) __builtin_trap();
    CheckMeanings(reply);
    return 0;
}
