// With piece hashes: which pieces of the file are checked, and which sources stored bytes of each,
// so that a piece is checked as soon as its bytes are stored and one that fails its hash convicts
// the source that alone sent it. The task engine keeps one ledger under its lock.
#pragma once

#include <cstdint>
#include <vector>

#include "download/resume_record.h"

enum class PieceCheck : uint8_t { kUnchecked, kChecking, kVerified };

// The sources beyond this many are not told apart: a piece they sent convicts none.
constexpr int kMaxLedgerSources = 64;

struct PieceLedger {
    int64_t pieceLength = 0;
    int64_t length = 0;  // the file's
    std::vector<PieceCheck> checks;
    // The sources that stored bytes of each piece, a bit each; every bit for a piece that held bytes
    // of an earlier task when this one began (whoever sent them is unknown).
    std::vector<uint64_t> senders;
};

// Starts the ledger of a file of length bytes in pieces of pieceLength, missing being the ranges
// still to fetch. A piece an earlier task stored whole is checked before it is trusted (returned,
// now being checked) unless verified marks it: it is then taken as verified.
std::vector<int64_t> StartPieceLedger(PieceLedger* ledger, int64_t pieceLength, int64_t length,
                                      const std::vector<ByteRange>& missing,
                                      const std::vector<bool>& verified);

// Notes source as a sender of the pieces bytes [from, to) touch, and returns those the bytes
// complete, now being checked. rests are the ranges still missing before the bytes are stored, the
// holder's among them starting at from.
std::vector<int64_t> NoteStoredBytes(PieceLedger* ledger, int source, int64_t from, int64_t to,
                                     std::vector<ByteRange> rests);

// Settles piece's check: verified, or unchecked again and sent by nobody yet, to be fetched anew.
// Returns the source that alone sent a piece that failed, to be put aside; -1 when no one alone did.
int SettlePieceCheck(PieceLedger* ledger, int64_t piece, bool good);

// The verified pieces, marked.
std::vector<bool> MarkVerifiedPieces(const PieceLedger& ledger);
