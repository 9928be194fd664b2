// What a reply means for the request that asked for it, the one rule for every request of a
// task: the first (the first piece, or the whole file after a reply that could not place it), a
// resumed task's first, and each ranged request for a segment, retries among them.
#pragma once

#include <cstdint>
#include <string>

#include "download/copy_check.h"
#include "download/reply.h"

// The request a reply answers.
struct AskedRequest {
    int64_t from = -1;         // the range's first byte; -1: no Range line, the whole file was asked for
    bool conditional = false;  // an If-Range made the range depend on the copy
};

// The server copy the file is made for; a length of -1 before a first reply has placed the file,
// unless a Metalink gave it: then every reply, the first one too, must agree with it.
struct FileCopy {
    int64_t length = -1;
    CopyValidators validators;
};

enum class ReplyMeaning {
    // A 206 from the byte asked for: of the file's copy, or, for a first request, of a copy whose
    // length the reply gives.
    kPart,
    // A 200: the whole copy from byte 0. For a first request, of the length it gives, over this
    // connection alone; later, the file's copy, for a range from byte 0 (a server that ignores
    // ranges, or one whose first reply was cut).
    kWhole,
    kAskWhole,   // a first range the reply could not place (416, a 206 from elsewhere or of no known length)
    kNoLength,   // a first request's answer without a length the file could have
    kRefused,    // a status the task cannot use, or a body in a transfer coding it cannot read
    kMisplaced,  // a body that cannot be placed where the range asked: not the file's copy, but no use
    // Another copy than the file's: another length, another validator, a 416, or a 200 to a range
    // asked on condition that does not carry the copy's strong validator. Parts of two copies are
    // never combined.
    kOtherCopy,
};

// *length is the file's length for kPart and kWhole.
ReplyMeaning JudgeReply(const ReplyHeader& reply, const AskedRequest& asked, const FileCopy& copy,
                        int64_t* length);
// Names a reply from host that the task cannot use, for status texts; from is the first byte its
// range asked for, -1 without a range.
std::string DescribeUnusableReply(const std::string& host, const ReplyHeader& reply, int64_t from);
