#include "download/reply_meaning.h"

namespace {
// The first reply of a task learns the file's length, which only a 206 from byte 0 with its
// total, or a 200 with its Content-Length, can give.
ReplyMeaning JudgeFirstReply(const ReplyHeader& reply, const AskedRequest& asked, int64_t* length) {
    const bool ranged = asked.from >= 0;
    if (reply.status == 200) {
        if (reply.lengthState != ReplyLength::kValid) return ReplyMeaning::kNoLength;
        *length = reply.contentLength;
        return ReplyMeaning::kWhole;
    }
    if (reply.status == 206 && !ranged) return ReplyMeaning::kNoLength;
    if (reply.status == 206) {
        if (!reply.hasRangeStart || reply.rangeStart != 0 || !reply.hasRangeTotal)
            return ReplyMeaning::kAskWhole;
        if (reply.rangeTotal > kMaxFileLength) return ReplyMeaning::kNoLength;
        *length = reply.rangeTotal;
        return ReplyMeaning::kPart;
    }
    // An empty file has no byte 0 to send: a conforming server answers its range with 416.
    return ranged ? ReplyMeaning::kAskWhole : ReplyMeaning::kRefused;
}

// The reply shows a copy other than the file's by what it says of itself.
bool ShowsOtherCopy(const ReplyHeader& reply, const FileCopy& copy) {
    if (ContradictsCopy(reply, copy.validators)) return true;
    if (reply.status == 206) return reply.hasRangeTotal && reply.rangeTotal != copy.length;
    return (reply.lengthState == ReplyLength::kValid && reply.contentLength != copy.length) ||
           reply.lengthState == ReplyLength::kTooLarge;
}
}  // namespace

ReplyMeaning JudgeReply(const ReplyHeader& reply, const AskedRequest& asked, const FileCopy& copy,
                        int64_t* length) {
    const int status = reply.status;
    if (status != 200 && status != 206 && status != 416) return ReplyMeaning::kRefused;
    if (status != 416 && reply.coding == ReplyCoding::kUnsupported) return ReplyMeaning::kRefused;
    if (copy.length < 0) return JudgeFirstReply(reply, asked, length);
    if (asked.from < 0) return ReplyMeaning::kRefused;
    // A range the copy cannot satisfy: the server's copy is shorter than the file.
    if (status == 416 || ShowsOtherCopy(reply, copy)) return ReplyMeaning::kOtherCopy;
    if (status == 206) {
        // A part whose place and length the reply does not show cannot be checked or placed.
        if (!reply.hasRangeStart || reply.rangeStart != asked.from || !reply.hasRangeTotal)
            return ReplyMeaning::kMisplaced;
        *length = copy.length;
        return ReplyMeaning::kPart;
    }
    // A 200 to a range asked on condition says that the server's copy no longer has the validator
    // (13.1.5), unless it carries that very validator: a server that ignores ranges.
    const bool proven = SharesStrongValidator(reply, copy.validators);
    if (asked.conditional && !proven) return ReplyMeaning::kOtherCopy;
    // A whole copy whose length cannot be seen is not known to be the file's; one past byte 0
    // cannot be placed.
    if ((reply.lengthState != ReplyLength::kValid && !proven) || asked.from > 0)
        return ReplyMeaning::kMisplaced;
    *length = copy.length;
    return ReplyMeaning::kWhole;
}

std::string DescribeUnusableReply(const std::string& host, const ReplyHeader& reply, int64_t from) {
    std::string answer = host + " answered " + std::to_string(reply.status);
    if (from >= 0) answer += " to a range from byte " + std::to_string(from);
    if (reply.coding == ReplyCoding::kUnsupported) answer += " in a transfer coding that cannot be read";
    return answer;
}
