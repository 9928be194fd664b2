/*
 * Plans a download with arithmetic on byte offsets. It decides how many connections to use and how
 * to cut the file among them. It also decides where an idle connection should take over part of a
 * slow one's range, and which hash pieces are complete, either as bytes are stored or as a resumed
 * file stood at the start. Ranges are half-open, and piece n covers bytes from n * pieceLength up
 * to the next piece or the file's length.
 */
#include "download/range_plan.h"

#include <algorithm>
#include <limits>

int CountConnections(int requested, int64_t length) {
    if (length < kFirstPieceSize) return 1;
    // The request is clamped to 1..64, so 0 or a negative count still gives one connection.
    return std::min(std::max(requested, 1), kMaxConnections);
}

int64_t FindReplyEnd(const ReplyHeader& reply) {
    return reply.status == 206 && reply.hasRangeStart ? reply.rangeLast + 1 : -1;
}

std::vector<ByteRange> DivideFile(int64_t length, int count) {
    // count must be at least 1, and CountConnections never returns less. For length 100000 and
    // count 4, every segment is 25000 bytes.
    const int64_t size = length / count;
    const int64_t firstEnd = count == 1 ? length : std::min(length, std::max(size, kFirstPieceSize));
    std::vector<ByteRange> pieces = {ByteRange{0, firstEnd}};
    const int64_t rest = length - firstEnd;
    const int64_t further = std::min<int64_t>(count - 1, rest);
    // When segments would be shorter than the first piece, the first takes 20480 bytes and the
    // rest is shared out. Length 30000 with count 4 gives [0, 20480) and then 3173-byte segments,
    // the last ending at 30000. With only 2 bytes left over, further is 2 and each of those
    // segments gets one byte.
    const int64_t furtherSize = size >= kFirstPieceSize ? size : rest / std::max<int64_t>(further, 1);
    for (int64_t i = 0; i < further; ++i) {
        const int64_t start = firstEnd + furtherSize * i;
        pieces.push_back(ByteRange{start, i == further - 1 ? length : start + furtherSize});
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
        // Rests under 64 KiB are skipped. A holder that has bytes is judged after 500 ms and one
        // without after 3000 ms; until then, only the shortest remaining wait is kept.
        const int64_t judgedAfter = rest.received > 0 ? kMeasureMs : kStalledMs;
        if (rest.elapsedMs < judgedAfter) {
            const int64_t until = judgedAfter - std::max<int64_t>(rest.elapsedMs, 0);
            waitMs = waitMs < 0 ? until : std::min(waitMs, until);
            continue;
        }
        // rate is in bytes per second. A holder at rate 0 gets an infinite time left and keeps
        // nothing, so the taker gets its whole rest.
        const double rate = static_cast<double>(rest.received) * 1000.0 / static_cast<double>(rest.elapsedMs);
        const double left =
            rate > 0 ? static_cast<double>(size) / rate : std::numeric_limits<double>::infinity();
        if (left * 1000.0 < static_cast<double>(kMinTailMs)) continue;
        // Both end together when the holder keeps size * rate / (rate + takerRate).
        const double taker = takerRate > 0 ? static_cast<double>(takerRate) : rate;
        const auto keep =
            rate > 0 ? static_cast<int64_t>(static_cast<double>(size) * rate / (rate + taker)) : 0;
        if (size - keep < kMinTakeSize) continue;
        // The rest with the most time left wins; on equal time the larger rest wins, and on equal
        // size the earlier one. longest starts at -1, so the first candidate always passes.
        if (left < longest || (left == longest && size <= bestSize)) continue;
        longest = left;
        bestSize = size;
        plan.kind = TakeKind::kTake;
        plan.index = i;
        plan.from = rest.from + keep;
    }
    // A wait is reported only when nothing can be taken now.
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
    // Only the pieces the stored bytes touch are examined, stopping at the file's end. With
    // pieceLength 100, bytes [150, 320) look at pieces 1 to 3.
    for (int64_t piece = from / pieceLength; piece * pieceLength < std::min(to, length); ++piece) {
        const int64_t start = piece * pieceLength;
        const int64_t end = std::min(start + pieceLength, length);
        const bool whole = std::none_of(missing.begin(), missing.end(), [start, end](const ByteRange& range) {
            // Empty missing ranges are ignored; any overlap with a non-empty one leaves the piece
            // incomplete.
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
            // The missing bytes inside the piece are summed. For piece [0, 100) and missing [40,
            // 60), absent is 20, so the piece counts as partly stored.
            absent += std::max<int64_t>(std::min(range.to, end) - std::max(range.from, start), 0);
        }
        pieces.push_back(absent == 0            ? StoredPiece::kWhole
                         : absent < end - start ? StoredPiece::kPartly
                                                : StoredPiece::kNone);
    }
    return pieces;
}
