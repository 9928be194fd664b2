#include "download/copy_check.h"

#include "download/resume_record.h"

namespace {
// Two validators disagree only when both are there and differ. Strong comparison: a weak tag
// never matches the copy's strong one.
bool Contradicts(const std::string& sent, const std::string& known) {
    return !sent.empty() && !known.empty() && sent != known;
}
}  // namespace

CopyValidators ReadCopyValidators(const ReplyHeader& reply) {
    return CopyValidators{IsStrongEtag(reply.etag) ? reply.etag : std::string(),
                          IsUsableDate(reply.lastModified) ? reply.lastModified : std::string()};
}

std::string MakeIfRange(const CopyValidators& validators) {
    return validators.etag.empty() ? validators.lastModified : validators.etag;
}

bool IsSameCopyRange(const ReplyHeader& reply, int64_t from, int64_t length,
                     const CopyValidators& validators) {
    if (reply.status != 206 || !reply.hasRangeStart || reply.rangeStart != from || !reply.hasRangeTotal ||
        reply.rangeTotal != length) {
        return false;
    }
    return !Contradicts(reply.etag, validators.etag) &&
           !Contradicts(reply.lastModified, validators.lastModified);
}
