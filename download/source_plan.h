// Several addresses of one file: which source a connection asks next, and what a source's reply to
// a ranged request means for that source.
#pragma once

#include <cstdint>
#include <vector>

#include "download/copy_check.h"
#include "download/reply.h"

// A source as the choice sees it.
struct SourceView {
    bool usable;      // not put aside
    bool busy;        // answered 503 or 429: takes no more connections now
    int connections;  // connections asking it now
    int64_t rate;     // bytes per second its last measured request brought; 0: not measured yet
};

// The source the next connection asks, or -1 when none can take one. A source nobody has asked
// yet comes first, in the order given; then the one whose measured rate, shared by one more
// connection, is highest, so that a faster source gets more of the work. Ties go to the earlier.
int ChooseSource(const std::vector<SourceView>& sources);

// What a source's reply to a ranged request from byte `from` of a file of `length` bytes means.
enum class SourceReply {
    kUse,       // the asked bytes of the same copy: take them
    kBusy,      // 503 or 429: the source's limit of connections; ask another for now
    kPutAside,  // a lasting error, another length or another copy: the source is put aside
};

// validators are those of the source's own earlier replies (mirrors carry different tags for the
// same bytes); empty before its first.
SourceReply ReadSourceReply(const ReplyHeader& reply, int64_t from, int64_t length,
                            const CopyValidators& validators);
