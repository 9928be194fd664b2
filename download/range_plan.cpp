#include "download/range_plan.h"

FirstReply ReadFirstReply(const ReplyHeader& reply, bool ranged, int64_t* length) {
    if (reply.status == 200) {
        if (reply.lengthState != ReplyLength::kValid) return FirstReply::kNoLength;
        *length = reply.contentLength;
        return FirstReply::kWhole;
    }
    if (reply.status == 206 && !ranged) return FirstReply::kNoLength;
    if (reply.status == 206) {
        if (!reply.hasRangeStart || reply.rangeStart != 0 || !reply.hasRangeTotal)
            return FirstReply::kAskWhole;
        if (reply.rangeTotal > kMaxFileLength) return FirstReply::kNoLength;
        *length = reply.rangeTotal;
        return FirstReply::kRanged;
    }
    // An empty file has no byte 0 to send: a conforming server answers its range with 416.
    if (reply.status == 416 && ranged) return FirstReply::kAskWhole;
    return FirstReply::kRefused;
}

int64_t FindReplyEnd(const ReplyHeader& reply) {
    return reply.status == 206 && reply.hasRangeStart ? reply.rangeLast + 1 : -1;
}

std::vector<ByteRange> DivideFile(int64_t length, int count) {
    std::vector<ByteRange> pieces;
    const int64_t size = length / count;
    for (int i = 0; i < count; ++i) {
        const int64_t start = size * i;
        pieces.push_back(ByteRange{start, i == count - 1 ? length : start + size});
    }
    return pieces;
}
