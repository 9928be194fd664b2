// Whether a reply comes from the server copy whose bytes a task's file holds.
#pragma once

#include <cstdint>
#include <string>

#include "download/reply.h"

// The server copy whose bytes the file holds: its strong entity tag and its date, each empty
// when the copy has none that can be relied on.
struct CopyValidators {
    std::string etag;
    std::string lastModified;
};

// The reply's validators, each kept only when it can be relied on.
CopyValidators ReadCopyValidators(const ReplyHeader& reply);
// What an If-Range line names: the entity tag, which changes with every change of the copy,
// else the date.
std::string MakeIfRange(const CopyValidators& validators);
// A ranged reply from the copy the file holds: a 206 from byte `from`, of the whole length, and
// no validator it sends at odds with the copy's. A validator it leaves out is no evidence: a
// server answering If-Range need not repeat them, and load-balanced servers differ in their dates.
bool IsSameCopyRange(const ReplyHeader& reply, int64_t from, int64_t length,
                     const CopyValidators& validators);
