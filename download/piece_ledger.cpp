#include "download/piece_ledger.h"

#include "download/range_plan.h"

namespace {
constexpr uint64_t kUnknownSenders = ~uint64_t{0};
}  // namespace

std::vector<int64_t> StartPieceLedger(PieceLedger* ledger, int64_t pieceLength, int64_t length,
                                      const std::vector<ByteRange>& missing,
                                      const std::vector<bool>& verified) {
    const std::vector<StoredPiece> earlier = FindStoredPieces(missing, pieceLength, length);
    ledger->pieceLength = pieceLength;
    ledger->length = length;
    ledger->checks.assign(earlier.size(), PieceCheck::kUnchecked);
    ledger->senders.assign(earlier.size(), 0);
    std::vector<int64_t> stored;
    for (size_t piece = 0; piece < earlier.size(); ++piece) {
        // Bytes an earlier task stored may have come from any source, a lying one too.
        if (earlier[piece] == StoredPiece::kNone) continue;
        ledger->senders[piece] = kUnknownSenders;
        if (earlier[piece] != StoredPiece::kWhole) continue;
        // A piece checked by an earlier task is not read back: the whole file's hash at the end
        // still catches one altered on disk.
        if (piece < verified.size() && verified[piece]) {
            ledger->checks[piece] = PieceCheck::kVerified;
            continue;
        }
        ledger->checks[piece] = PieceCheck::kChecking;
        stored.push_back(static_cast<int64_t>(piece));
    }
    return stored;
}

std::vector<int64_t> NoteStoredBytes(PieceLedger* ledger, int source, int64_t from, int64_t to,
                                     std::vector<ByteRange> rests) {
    std::vector<int64_t> complete;
    if (ledger->checks.empty() || from >= to) return complete;
    for (int64_t piece = from / ledger->pieceLength; piece * ledger->pieceLength < to; ++piece) {
        if (source >= 0 && source < kMaxLedgerSources)
            ledger->senders[static_cast<size_t>(piece)] |= uint64_t{1} << source;
    }
    // Bytes [from, to) are stored: what the holder's range still misses begins after them.
    for (ByteRange& range : rests) {
        if (range.from == from) range.from = to;
    }
    for (int64_t piece : FindCompletedPieces(rests, from, to, ledger->pieceLength, ledger->length)) {
        PieceCheck& check = ledger->checks[static_cast<size_t>(piece)];
        if (check != PieceCheck::kUnchecked) continue;
        check = PieceCheck::kChecking;
        complete.push_back(piece);
    }
    return complete;
}

int SettlePieceCheck(PieceLedger* ledger, int64_t piece, bool good) {
    const auto index = static_cast<size_t>(piece);
    ledger->checks[index] = good ? PieceCheck::kVerified : PieceCheck::kUnchecked;
    if (good) return -1;
    // A piece from one source alone convicts it; one from several (or partly from an earlier task)
    // is fetched again whole, from one source, which then answers for it.
    const uint64_t senders = ledger->senders[index];
    ledger->senders[index] = 0;
    for (int source = 0; source < kMaxLedgerSources; ++source) {
        if (senders == uint64_t{1} << source) return source;
    }
    return -1;
}

std::vector<bool> MarkVerifiedPieces(const PieceLedger& ledger) {
    std::vector<bool> verified;
    verified.reserve(ledger.checks.size());
    for (PieceCheck check : ledger.checks) verified.push_back(check == PieceCheck::kVerified);
    return verified;
}
