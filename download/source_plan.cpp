/*
 * Picks the source the next connection asks, and sorts a source's reply to a ranged request into
 * use, busy or put aside.
 */
#include "download/source_plan.h"

int ChooseSource(const std::vector<SourceView>& sources) {
    int best = -1;
    double bestShare = -1;
    for (size_t i = 0; i < sources.size(); ++i) {
        const SourceView& source = sources[i];
        if (!source.usable || source.busy) continue;
        // An idle, unmeasured source is taken at once, so the earliest such one wins.
        if (source.rate == 0 && source.connections == 0) return static_cast<int>(i);
        // Rate 1000 over 1 connection shares 500, and rate 600 over none shares 600, so the second
        // wins; the strict > keeps ties on the earlier.
        const double share = static_cast<double>(source.rate) / (source.connections + 1);
        if (share > bestShare) {
            bestShare = share;
            best = static_cast<int>(i);
        }
    }
    return best;
}

SourceReply ReadSourceReply(const ReplyHeader& reply, int64_t from, int64_t length,
                            const CopyValidators& validators) {
    if (reply.status == 503 || reply.status == 429) return SourceReply::kBusy;
    return IsSameCopyRange(reply, from, length, validators) ? SourceReply::kUse : SourceReply::kPutAside;
}
