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
