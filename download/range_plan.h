// How a fresh task asks for its file and divides it among the connections: the first request
// asks for a closed first piece and learns the length from the reply, so that no connection is
// ever handed bytes beyond what it asked for.
#pragma once

#include <cstdint>
#include <vector>

#include "download/reply.h"
#include "download/resume_record.h"

// The first request of a fresh task asks for bytes 0 to this, excluded: a file shorter than that
// is a single segment, which then comes whole in one reply.
constexpr int64_t kFirstPieceSize = 20480;

// More connections than this only cost threads.
constexpr int kMaxConnections = 64;

// The connections a file of the given length is fetched over when `requested` are asked for: a
// file shorter than the first piece is a single segment.
int CountConnections(int requested, int64_t length);
// Just past the last byte a 206's body carries; -1 (to the end of the file) for any other reply.
int64_t FindReplyEnd(const ReplyHeader& reply);
// The file divided into count segments of equal length, the last also taking the remainder. The
// first piece belongs whole to the first segment: a file too short to give every segment that
// much is divided after it, into fewer segments where the rest has fewer bytes than segments.
std::vector<ByteRange> DivideFile(int64_t length, int count);

// A connection with nothing left to take takes over part of the rest of another's segment, so
// that a slow connection does not hold the whole download back.
// A holder's rate is judged only once its request has been out this long.
constexpr int64_t kMeasureMs = 500;
// A holder that has received nothing since its request is judged stalled only after this long: a
// busy server or machine may take a while for the first bytes.
constexpr int64_t kStalledMs = 3000;
// A rest its holder would finish sooner than this is left to it: taking it over saves too little.
constexpr int64_t kMinTailMs = 1000;
// The least a take-over asks for: less is not worth a request.
constexpr int64_t kMinTakeSize = int64_t{64} * 1024;

// The rest of a segment another connection holds, as a connection looking for work sees it.
struct HeldRest {
    int64_t from;       // the first byte its holder has not received
    int64_t to;         // just past the segment's last byte
    int64_t received;   // bytes the holder has received since its request went out
    int64_t elapsedMs;  // since that request went out; -1: none is out yet
};

enum class TakeKind {
    kNone,  // nothing is worth taking: the connection ends
    kWait,  // a holder is not measured yet: look again after waitMs
    kTake,  // take rests[index] from `from` to its end; its holder keeps what lies before
};

struct TakeOver {
    TakeKind kind = TakeKind::kNone;
    size_t index = 0;
    int64_t from = 0;
    int64_t waitMs = 0;
};

// Which rest a connection with nothing left to take takes over, and from where: the rest that
// will take longest at its holder's measured rate, split where both should end together at their
// rates (takerRate bytes per second, measured on the taker's last request; 0 when unknown, taken
// as the holder's). A holder that has received nothing since its request loses its whole rest.
TakeOver PlanTakeOver(const std::vector<HeldRest>& rests, int64_t takerRate);

// The pieces (of pieceLength bytes, the last of a file of length bytes shorter) that bytes
// [from, to) just stored complete: those they touch that meet none of the ranges still missing.
std::vector<int64_t> FindCompletedPieces(const std::vector<ByteRange>& missing, int64_t from, int64_t to,
                                         int64_t pieceLength, int64_t length);

// What a resumed file held of each piece (pieceLength bytes, the last of a file of length bytes
// shorter) when the task began, missing being the ranges still to fetch then.
enum class StoredPiece {
    kNone,    // none of its bytes: this task alone fetches and answers for it
    kPartly,  // some: whoever sent them is unknown, so a failing check convicts no source
    kWhole,   // all: checked before it is trusted, like any other piece
};
std::vector<StoredPiece> FindStoredPieces(const std::vector<ByteRange>& missing, int64_t pieceLength,
                                          int64_t length);
