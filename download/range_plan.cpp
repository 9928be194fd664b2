#include "download/range_plan.h"

#include <algorithm>

int CountConnections(int requested, int64_t length) {
    if (length < kFirstPieceSize) return 1;
    return std::min(std::max(requested, 1), kMaxConnections);
}

int64_t FindReplyEnd(const ReplyHeader& reply) {
    return reply.status == 206 && reply.hasRangeStart ? reply.rangeLast + 1 : -1;
}

std::vector<ByteRange> DivideFile(int64_t length, int count) {
    const int64_t size = length / count;
    const int64_t firstEnd = count == 1 ? length : std::min(length, std::max(size, kFirstPieceSize));
    std::vector<ByteRange> pieces = {ByteRange{0, firstEnd}};
    const int64_t rest = length - firstEnd;
    const int64_t further = std::min<int64_t>(count - 1, rest);
    const int64_t furtherSize = size >= kFirstPieceSize ? size : rest / std::max<int64_t>(further, 1);
    for (int64_t i = 0; i < further; ++i) {
        const int64_t start = firstEnd + furtherSize * i;
        pieces.push_back(ByteRange{start, i == further - 1 ? length : start + furtherSize});
    }
    return pieces;
}
