// Which rest a connection with nothing left to take takes over, and where it splits it.
#include <gtest/gtest.h>

#include <vector>

#include "download/range_plan.h"

namespace {

// A mebibyte held as int64_t, so products such as 8 * kMiB and 21 * 65536 are computed without int
// overflow.
constexpr int64_t kMiB = int64_t{1024} * 1024;

// The cut follows from both connections ending together: the holder keeps rest × holderRate /
// (holderRate + takerRate). With 21 × 65536 bytes left at 65536 B/s and a taker at 20 × 65536 B/s,
// the holder keeps 21 × 65536 / 21 = 65536 bytes, so the taker starts at byte 65536.
TEST(DownloadTakeOver, TakesTheLongestRestWhereBothEndTogether) {
    // One row per situation: the rests other connections still hold, the taker's rate, and the
    // plan expected. index and from are checked only for kTake and waitMs only for kWait, so rows
    // put 0 in the fields that are not checked.
    struct Case {
        const char* name;
        // Each HeldRest reads as {from, to, rate, ms}: the bytes still to fetch, the holder's rate
        // in bytes per second, and milliseconds since its request. A rate of 0 means nothing has
        // arrived yet. An ms of -1 appears only in the 'first holder judged' row.
        std::vector<HeldRest> rests;
        // A rate of 0 means the taker's speed is unknown. It then counts as the holder's rate, so
        // the rest is halved: 4 MiB is cut at 2 MiB.
        int64_t takerRate;
        // kNone leaves every rest with its holder, kTake names a rest and where to cut it, and
        // kWait asks to look again after waitMs.
        TakeKind kind;
        // Rests are compared by how long their holders still need, not by size. 8 MiB at 8 MiB/s
        // takes 1 s, 2 MiB at 1 MiB/s takes 2 s, and 2 MiB at 128 KiB/s takes 16 s. So index 1 is
        // chosen in the 'longest' row.
        size_t index;
        // For that row the holder keeps 2 MiB × 128 / (128 + 8192), which int64_t division cuts to
        // 32263 bytes. This is written as an expression, so the test rounds the same way.
        int64_t from;
        int64_t waitMs;
    };
    // A rate of 0 at kStalledMs or later means the holder has stalled. It loses its whole rest, so
    // from equals the rest's start; of two stalled holders, the larger rest goes. A rest stays
    // with its holder when it is below kMinTakeSize or ends within a second (900 KiB at 1 MiB/s).
    // It also stays when the part taken would fall below kMinTakeSize: 2 × kMinTakeSize − 2 halved
    // leaves kMinTakeSize − 1.
    const Case cases[] = {
        {"no rests", {}, kMiB, TakeKind::kNone, 0, 0, 0},
        // 1 MiB left at 64 KiB/s; the taker is 20 times faster and takes 20 parts of 21.
        {"a holder twenty times slower keeps a twenty-first",
         {{0, int64_t{21} * 65536, 65536, 1000}},
         int64_t{20} * 65536,
         TakeKind::kTake,
         0,
         65536,
         0},
        {"as fast as the taker: halved",
         {{100, 100 + 4 * kMiB, kMiB, 1000}},
         kMiB,
         TakeKind::kTake,
         0,
         100 + 2 * kMiB,
         0},
        {"an unknown taker rate counts as the holder's",
         {{0, 4 * kMiB, kMiB, 1000}},
         0,
         TakeKind::kTake,
         0,
         2 * kMiB,
         0},
        {"a holder with nothing since its request loses its whole rest",
         {{5000, 5000 + kMiB, 0, kStalledMs}},
         kMiB,
         TakeKind::kTake,
         0,
         5000,
         0},
        {"the rest that takes longest, not the largest",
         {{0, 8 * kMiB, 8 * kMiB, 1000},
          {8 * kMiB, 10 * kMiB, int64_t{128} * 1024, 1000},
          {10 * kMiB, 12 * kMiB, kMiB, 1000}},
         8 * kMiB,
         TakeKind::kTake,
         1,
         8 * kMiB + 2 * kMiB * 128 / (128 + 8192),
         0},
        {"of two stalled holders, the larger rest",
         {{0, kMiB, 0, kStalledMs + 200}, {kMiB, 3 * kMiB, 0, kStalledMs}},
         kMiB,
         TakeKind::kTake,
         1,
         kMiB,
         0},
        {"a rest its holder ends within a second stays",
         {{0, int64_t{900} * 1024, kMiB, 1000}},
         kMiB,
         TakeKind::kNone,
         0,
         0,
         0},
        {"a rest too small to be worth a request stays",
         {{0, kMinTakeSize - 1, 0, 5000}},
         kMiB,
         TakeKind::kNone,
         0,
         0,
         0},
        {"a part too small to be worth a request stays",
         {{0, 2 * kMinTakeSize - 2, 1000, 1000}},
         1000,
         TakeKind::kNone,
         0,
         0,
         0},
        {"a holder not measured yet is waited for",
         {{0, 4 * kMiB, 1000, 200}},
         kMiB,
         TakeKind::kWait,
         0,
         0,
         kMeasureMs - 200},
        {"a holder with nothing yet is judged stalled only later",
         {{0, 4 * kMiB, 0, 600}},
         kMiB,
         TakeKind::kWait,
         0,
         0,
         kStalledMs - 600},
        {"the first holder judged is waited for",
         {{0, 4 * kMiB, 0, -1}, {4 * kMiB, 8 * kMiB, 1000, 450}},
         kMiB,
         TakeKind::kWait,
         0,
         0,
         50},
        {"a measured rest is taken rather than waiting for another",
         {{0, 4 * kMiB, 0, 100}, {4 * kMiB, 8 * kMiB, 2 * kMiB, 2000}},
         kMiB,
         TakeKind::kTake,
         1,
         6 * kMiB,
         0},
        {"a small unmeasured rest is not waited for", {{0, 1000, 0, 10}}, kMiB, TakeKind::kNone, 0, 0, 0},
    };
    // For holders not yet measured, the expected wait runs to kMeasureMs when the rate is above 0
    // and to kStalledMs when it is 0. The 50 in the 'first holder judged' row is a literal, so it
    // has to follow those constants by hand. In these rows, a small rest or an already measured
    // one is taken or left rather than waited for.
    for (const Case& c : cases) {
        // Every failure inside the loop body then carries the case's name.
        SCOPED_TRACE(c.name);
        const TakeOver plan = PlanTakeOver(c.rests, c.takerRate);
        // ASSERT_EQ returns from the whole test on a wrong kind, so later rows go unchecked. index
        // is used to read c.rests only after the kind matched.
        ASSERT_EQ(plan.kind, c.kind);
        if (c.kind == TakeKind::kTake) {
            EXPECT_EQ(plan.index, c.index);
            // In 'a measured rest is taken', the expected start is the midpoint, 6 MiB, although
            // the taker at 1 MiB/s is slower than the holder at 2 MiB/s.
            EXPECT_EQ(plan.from, c.from);
            // The holder keeps what lies before: the part taken is worth a request.
            EXPECT_GE(c.rests[plan.index].to - plan.from, kMinTakeSize);
        }
        if (c.kind == TakeKind::kWait) {
            EXPECT_EQ(plan.waitMs, c.waitMs);
        }
    }
}

// A piece is listed when the stored bytes [from, to) touch it and no nonempty missing range
// overlaps it. With {180, 350} missing and bytes 100..180 stored, piece 1 still lacks 180..200, so
// nothing is listed.
TEST(DownloadPieces, StoredBytesCompleteThePiecesNothingMissesAnyMore) {
    struct Case {
        const char* name;
        std::vector<ByteRange> missing;
        int64_t from;
        int64_t to;
        // Indices of the completed pieces, ascending.
        std::vector<int64_t> pieces;
    };
    // Pieces of 100 bytes of a file of 350: the last has 50.
    const Case cases[] = {
        {"nothing missing: every piece touched", {}, 50, 250, {0, 1, 2}},
        {"a piece still missing bytes elsewhere", {{150, 200}}, 50, 150, {0}},
        {"bytes that end inside a piece", {{180, 350}}, 100, 180, {}},
        {"the short last piece", {{0, 300}}, 300, 350, {3}},
        {"an empty range misses nothing", {{150, 150}}, 100, 200, {1}},
        {"nothing stored", {}, 120, 120, {}},
    };
    for (const Case& c : cases) {
        // The last two arguments are the piece length, 100, and the file length, 350, which give
        // four pieces.
        EXPECT_EQ(FindCompletedPieces(c.missing, c.from, c.to, 100, 350), c.pieces) << c.name;
    }
}

// A piece is kWhole when no nonempty missing range overlaps it, kNone when missing ranges cover it
// entirely, and kPartly otherwise. With {0, 10} and {20, 30} missing, piece 0 holds 80 of its 100
// bytes and is kPartly.
TEST(DownloadPieces, AResumedFileHoldsEachPieceWholePartlyOrNot) {
    using P = StoredPiece;
    struct Case {
        const char* name;
        std::vector<ByteRange> missing;
        std::vector<StoredPiece> pieces;
    };
    // Pieces of 100 bytes of a file of 350: the last has 50.
    const Case cases[] = {
        {"a fresh file", {{0, 350}}, {P::kNone, P::kNone, P::kNone, P::kNone}},
        {"nothing missing", {}, {P::kWhole, P::kWhole, P::kWhole, P::kWhole}},
        {"cut inside a piece", {{150, 350}}, {P::kWhole, P::kPartly, P::kNone, P::kNone}},
        {"cut at a piece's border", {{200, 350}}, {P::kWhole, P::kWhole, P::kNone, P::kNone}},
        {"several ranges in one piece",
         {{0, 10}, {20, 30}, {300, 350}},
         {P::kPartly, P::kWhole, P::kWhole, P::kNone}},
        {"one byte stored of the short last piece",
         {{0, 300}, {301, 350}},
         {P::kNone, P::kNone, P::kNone, P::kPartly}},
        {"empty ranges miss nothing", {{150, 150}}, {P::kWhole, P::kWhole, P::kWhole, P::kWhole}},
    };
    for (const Case& c : cases) {
        // The result has one entry per piece, ceil(350 / 100) = 4, and the last entry covers only
        // bytes 300..349.
        EXPECT_EQ(FindStoredPieces(c.missing, 100, 350), c.pieces) << c.name;
    }
}

}  // namespace
