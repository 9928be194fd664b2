#include "download/source_plan.h"

int ChooseSource(const std::vector<SourceView>& sources) {
    int best = -1;
    double bestShare = -1;
    for (size_t i = 0; i < sources.size(); ++i) {
        const SourceView& source = sources[i];
        if (!source.usable || source.busy) continue;
        if (source.rate == 0 && source.connections == 0) return static_cast<int>(i);
        const double share = static_cast<double>(source.rate) / (source.connections + 1);
        if (share > bestShare) {
            bestShare = share;
            best = static_cast<int>(i);
        }
    }
    return best;
}

SourceReply ReadSourceReply(int status, ReplyMeaning meaning) {
    if (meaning == ReplyMeaning::kPart || meaning == ReplyMeaning::kWhole) return SourceReply::kUse;
    return status == 503 || status == 429 ? SourceReply::kBusy : SourceReply::kPutAside;
}
