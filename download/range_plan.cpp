#include "download/range_plan.h"

#include <algorithm>
#include <limits>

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

TakeOver PlanTakeOver(const std::vector<HeldRest>& rests, int64_t takerRate) {
    TakeOver plan;
    // The longest time left among the rests worth taking, in seconds; a stalled holder's is endless.
    double longest = -1;
    int64_t bestSize = 0;
    int64_t waitMs = -1;
    for (size_t i = 0; i < rests.size(); ++i) {
        const HeldRest& rest = rests[i];
        const int64_t size = rest.to - rest.from;
        if (size < kMinTakeSize) continue;
        const int64_t judgedAfter = rest.received > 0 ? kMeasureMs : kStalledMs;
        if (rest.elapsedMs < judgedAfter) {
            const int64_t until = judgedAfter - std::max<int64_t>(rest.elapsedMs, 0);
            waitMs = waitMs < 0 ? until : std::min(waitMs, until);
            continue;
        }
        const double rate = static_cast<double>(rest.received) * 1000.0 / static_cast<double>(rest.elapsedMs);
        const double left =
            rate > 0 ? static_cast<double>(size) / rate : std::numeric_limits<double>::infinity();
        if (left * 1000.0 < static_cast<double>(kMinTailMs)) continue;
        // Both end together when the holder keeps size * rate / (rate + takerRate).
        const double taker = takerRate > 0 ? static_cast<double>(takerRate) : rate;
        const auto keep =
            rate > 0 ? static_cast<int64_t>(static_cast<double>(size) * rate / (rate + taker)) : 0;
        if (size - keep < kMinTakeSize) continue;
        if (left < longest || (left == longest && size <= bestSize)) continue;
        longest = left;
        bestSize = size;
        plan.kind = TakeKind::kTake;
        plan.index = i;
        plan.from = rest.from + keep;
    }
    if (plan.kind == TakeKind::kNone && waitMs >= 0) {
        plan.kind = TakeKind::kWait;
        plan.waitMs = waitMs;
    }
    return plan;
}

std::vector<int64_t> FindCompletedPieces(const std::vector<ByteRange>& missing, int64_t from, int64_t to,
                                         int64_t pieceLength, int64_t length) {
    std::vector<int64_t> pieces;
    if (pieceLength <= 0 || from >= to) return pieces;
    for (int64_t piece = from / pieceLength; piece * pieceLength < std::min(to, length); ++piece) {
        const int64_t start = piece * pieceLength;
        const int64_t end = std::min(start + pieceLength, length);
        const bool whole = std::none_of(missing.begin(), missing.end(), [start, end](const ByteRange& range) {
            return range.from < range.to && range.from < end && start < range.to;
        });
        if (whole) pieces.push_back(piece);
    }
    return pieces;
}

std::vector<StoredPiece> FindStoredPieces(const std::vector<ByteRange>& missing, int64_t pieceLength,
                                          int64_t length) {
    std::vector<StoredPiece> pieces;
    if (pieceLength <= 0) return pieces;
    for (int64_t start = 0; start < length; start += pieceLength) {
        const int64_t end = std::min(start + pieceLength, length);
        int64_t absent = 0;
        for (const ByteRange& range : missing) {
            absent += std::max<int64_t>(std::min(range.to, end) - std::max(range.from, start), 0);
        }
        pieces.push_back(absent == 0            ? StoredPiece::kWhole
                         : absent < end - start ? StoredPiece::kPartly
                                                : StoredPiece::kNone);
    }
    return pieces;
}
