// The piece ledger: which pieces are checked when their bytes are stored, which are trusted from
// an earlier task's record, and which source a piece that fails its hash convicts.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "download/piece_ledger.h"

namespace {

// A file of 10 bytes in pieces of 4: [0, 4), [4, 8), [8, 10).
constexpr int64_t kLength = 10;
constexpr int64_t kPieceLength = 4;

TEST(PieceLedger, AResumedFileChecksTheWholePiecesItsRecordDoesNotListAsVerified) {
    struct Case {
        const char* name;
        std::vector<ByteRange> missing;
        std::vector<bool> verified;
        std::vector<int64_t> toCheck;
        std::vector<PieceCheck> checks;
    };
    const Case cases[] = {
        {"fresh",
         {{0, 10}},
         {},
         {},
         {PieceCheck::kUnchecked, PieceCheck::kUnchecked, PieceCheck::kUnchecked}},
        {"first piece whole, second partly",
         {{5, 10}},
         {},
         {0},
         {PieceCheck::kChecking, PieceCheck::kUnchecked, PieceCheck::kUnchecked}},
        {"first piece whole and verified",
         {{5, 10}},
         {true},
         {},
         {PieceCheck::kVerified, PieceCheck::kUnchecked, PieceCheck::kUnchecked}},
        // A listing of a piece that is not whole on disk is not believed.
        {"a partly stored piece listed as verified",
         {{5, 10}},
         {true, true, true},
         {},
         {PieceCheck::kVerified, PieceCheck::kUnchecked, PieceCheck::kUnchecked}},
        {"the middle missing, the others whole",
         {{4, 8}},
         {false, false, true},
         {0},
         {PieceCheck::kChecking, PieceCheck::kUnchecked, PieceCheck::kVerified}},
    };
    for (const Case& c : cases) {
        PieceLedger ledger;
        EXPECT_EQ(StartPieceLedger(&ledger, kPieceLength, kLength, c.missing, c.verified), c.toCheck)
            << c.name;
        EXPECT_EQ(ledger.checks, c.checks) << c.name;
    }
}

// Bytes stored by connections, in order: a piece is checked once its last byte is stored, and one
// that fails convicts the source that alone sent it.
TEST(PieceLedger, AFailedPieceConvictsOnlyTheSourceThatAloneSentIt) {
    struct Store {
        int source;
        int64_t from;
        int64_t to;
        std::vector<ByteRange> rests;  // the ranges still missing before these bytes are stored
        std::vector<int64_t> complete;
    };
    struct Case {
        const char* name;
        std::vector<ByteRange> missing;  // when the task began
        std::vector<Store> stores;
        int64_t piece;  // then checked, and found bad
        int convicted;
    };
    const Case cases[] = {
        {"one source", {{0, 10}}, {{3, 0, 4, {{0, 10}}, {0}}}, 0, 3},
        {"two sources", {{0, 10}}, {{0, 0, 2, {{0, 10}}, {}}, {1, 2, 4, {{2, 10}}, {0}}}, 0, -1},
        {"two stores of one source", {{0, 10}}, {{2, 0, 2, {{0, 10}}, {}}, {2, 2, 4, {{2, 10}}, {0}}}, 0, 2},
        {"completed from both ends",
         {{0, 10}},
         {{1, 0, 2, {{0, 3}, {3, 10}}, {}},
          {1, 3, 5, {{2, 3}, {3, 10}}, {}},
          {1, 2, 3, {{2, 3}, {5, 10}}, {0}}},
         0,
         1},
        {"partly from an earlier task", {{2, 10}}, {{0, 2, 4, {{2, 10}}, {0}}}, 0, -1},
        {"a source past those told apart", {{0, 10}}, {{kMaxLedgerSources, 0, 4, {{0, 10}}, {0}}}, 0, -1},
        {"the short last piece", {{0, 10}}, {{5, 6, 10, {{0, 6}, {6, 10}}, {2}}}, 2, 5},
    };
    for (const Case& c : cases) {
        PieceLedger ledger;
        StartPieceLedger(&ledger, kPieceLength, kLength, c.missing, {});
        for (const Store& store : c.stores) {
            EXPECT_EQ(NoteStoredBytes(&ledger, store.source, store.from, store.to, store.rests),
                      store.complete)
                << c.name << " " << store.from;
        }
        EXPECT_EQ(SettlePieceCheck(&ledger, c.piece, false), c.convicted) << c.name;
        EXPECT_EQ(ledger.checks[static_cast<size_t>(c.piece)], PieceCheck::kUnchecked) << c.name;
        // Fetched again whole by one source, which then answers for it alone.
        EXPECT_EQ(NoteStoredBytes(
                      &ledger, 7, c.piece * kPieceLength, std::min((c.piece + 1) * kPieceLength, kLength),
                      {{c.piece * kPieceLength, std::min((c.piece + 1) * kPieceLength, kLength)}}),
                  std::vector<int64_t>{c.piece})
            << c.name;
        EXPECT_EQ(SettlePieceCheck(&ledger, c.piece, false), 7) << c.name;
    }
}

TEST(PieceLedger, AGoodPieceIsVerifiedOnceAndListed) {
    PieceLedger ledger;
    StartPieceLedger(&ledger, kPieceLength, kLength, {{0, 10}}, {});
    EXPECT_EQ(NoteStoredBytes(&ledger, 0, 0, 8, {{0, 10}}), (std::vector<int64_t>{0, 1}));
    EXPECT_EQ(SettlePieceCheck(&ledger, 0, true), -1);
    // Being checked, the second piece is not handed out again, nor is the verified first.
    EXPECT_TRUE(NoteStoredBytes(&ledger, 0, 0, 8, {{8, 10}}).empty());
    EXPECT_EQ(MarkVerifiedPieces(ledger), (std::vector<bool>{true, false, false}));
    // A ledger without pieces notes nothing.
    PieceLedger none;
    EXPECT_TRUE(NoteStoredBytes(&none, 0, 0, 4, {{0, 10}}).empty());
    EXPECT_TRUE(MarkVerifiedPieces(none).empty());
}

}  // namespace
