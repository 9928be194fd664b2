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

// What the reply to a fresh task's first request makes of the task.
enum class FirstReply {
    kRanged,    // a 206 from byte 0 with the file's length: ranges are honoured
    kWhole,     // a 200 with a usable length: the whole file comes over this connection alone
    kAskWhole,  // a 416 or a 206 that does not place itself in a known length: ask for all of it
    kNoLength,  // a 200, or a 206 to a request without a range, whose length cannot be used
    kRefused,   // any other status
};

// Reads the reply to the first request (ranged: the first piece was asked for); *length is the
// file's length for kRanged and kWhole.
FirstReply ReadFirstReply(const ReplyHeader& reply, bool ranged, int64_t* length);
// Just past the last byte a 206's body carries; -1 (to the end of the file) for any other reply.
int64_t FindReplyEnd(const ReplyHeader& reply);
// The file divided into count segments of equal length, the last also taking the remainder.
std::vector<ByteRange> DivideFile(int64_t length, int count);
