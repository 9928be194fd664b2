// Several addresses of one file: which source a connection asks next, and what a reply does to
// the source that sent it.
#pragma once

#include <cstdint>
#include <vector>

#include "download/reply_meaning.h"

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

// What a reply does to the source that sent it, once JudgeReply has said what it means for the
// request.
enum class SourceReply {
    kUse,       // the asked bytes of the same copy: take them
    kBusy,      // 503 or 429: the source's limit of connections; ask another for now
    kPutAside,  // a lasting error, a misplaced part, another length or another copy: the source is put aside
};

// status is the reply's; meaning is JudgeReply's for a range asked of this source, judged against
// the validators of the source's own earlier replies (mirrors carry different tags for the same
// bytes).
SourceReply ReadSourceReply(int status, ReplyMeaning meaning);
