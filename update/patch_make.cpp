// Making an update's patch: approximate matches of the new release against the old one, found
// with a suffix array of the old, so that code that only moved (its addresses changed by a few
// bytes) is copied with a difference that is mostly zeros, which zstd then squeezes.
#include "update/patch_make.h"

#include "update/patch.h"

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <cstring>

namespace {

using Bytes = std::vector<uint8_t>;

// An exact match of the new bytes at a place shorter than this is no reason to leave the current
// alignment; below it, alignments come and go with every coincidence.
constexpr size_t kMinSwitchLength = 8;
// How many more equal bytes a new alignment must give than the current one over the same span.
constexpr size_t kSwitchMargin = 8;
// A run this long at the current alignment is taken without looking elsewhere.
constexpr size_t kKeepLength = 16;
// Longest matches are looked for this far at most: enough to choose an alignment, and it keeps
// each look-up cheap where the releases share long runs.
constexpr size_t kLookLength = 1 << 16;
constexpr int kLevel = 19;

// The old file's suffixes in order, by prefix doubling: each round sorts by (rank of the first k
// bytes, rank of the next k) with two counting passes, so O(n log n) for n bytes.
std::vector<int32_t> SortSuffixes(const uint8_t* data, size_t size) {
    const auto n = static_cast<int32_t>(size);
    std::vector<int32_t> order(size);
    std::vector<int32_t> rank(size);
    std::vector<int32_t> byKey(size);
    std::vector<int32_t> nextRank(size);
    std::vector<int32_t> count(std::max<size_t>(size, 256) + 1);
    for (size_t i = 0; i < size; ++i) ++count[data[i] + 1];
    for (size_t c = 1; c <= 256; ++c) count[c] += count[c - 1];
    for (int32_t i = 0; i < n; ++i) order[count[data[i]]++] = i;
    int32_t classes = 0;
    for (int32_t i = 0; i < n; ++i) {
        if (i == 0 || data[order[i]] != data[order[i - 1]]) ++classes;
        rank[order[i]] = classes - 1;
    }
    for (int32_t k = 1; classes < n; k *= 2) {
        // By the second key: suffixes with nothing at +k first (they are shorter than k and
        // already told apart), then the others in the order of what follows at +k.
        int32_t filled = 0;
        for (int32_t i = n - k; i < n; ++i) byKey[filled++] = i;
        for (int32_t i = 0; i < n; ++i) {
            if (order[i] >= k) byKey[filled++] = order[i] - k;
        }
        // Stable by the first key.
        std::fill(count.begin(), count.begin() + classes + 1, 0);
        for (int32_t i = 0; i < n; ++i) ++count[rank[i] + 1];
        for (int32_t c = 1; c <= classes; ++c) count[c] += count[c - 1];
        for (int32_t i = 0; i < n; ++i) order[count[rank[byKey[i]]]++] = byKey[i];
        const auto second = [&](int32_t i) { return i + k < n ? rank[i + k] : -1; };
        classes = 0;
        for (int32_t i = 0; i < n; ++i) {
            if (i == 0 || rank[order[i]] != rank[order[i - 1]] || second(order[i]) != second(order[i - 1])) {
                ++classes;
            }
            nextRank[order[i]] = classes - 1;
        }
        rank.swap(nextRank);
    }
    return order;
}

size_t CountCommon(const uint8_t* a, const uint8_t* b, size_t most) {
    size_t i = 0;
    while (i < most && a[i] == b[i]) ++i;
    return i;
}

struct Match {
    size_t oldPos = 0;
    size_t length = 0;
};

// The longest prefix of needle that occurs in old: the suffixes beside where needle would sort
// share the longest prefixes with it.
Match FindLongest(const uint8_t* old, size_t oldSize, const std::vector<int32_t>& suffixes,
                  const uint8_t* needle, size_t needleSize) {
    size_t low = 0;
    size_t high = suffixes.size();
    while (high - low > 1) {
        const size_t middle = low + (high - low) / 2;
        const size_t at = static_cast<size_t>(suffixes[middle]);
        const size_t most = std::min(oldSize - at, needleSize);
        const int order = std::memcmp(old + at, needle, most);
        if (order < 0 || (order == 0 && most < needleSize)) {
            low = middle;
        } else {
            high = middle;
        }
    }
    Match best;
    for (size_t i = low; i < std::min(low + 2, suffixes.size()); ++i) {
        const auto at = static_cast<size_t>(suffixes[i]);
        const size_t length = CountCommon(old + at, needle, std::min(oldSize - at, needleSize));
        if (length > best.length) best = Match{at, length};
    }
    return best;
}

struct Triple {
    uint64_t copy;
    uint64_t fresh;
    int64_t seek;
};

class Differ {
public:
    Differ(const uint8_t* old, size_t oldSize, const uint8_t* next, size_t nextSize)
        : old_(old), oldSize_(oldSize), next_(next), nextSize_(nextSize) {}

    // The triples; the body is the new file with the old bytes taken off where it copies.
    std::vector<Triple> Run(Bytes* body) {
        const std::vector<int32_t> suffixes = SortSuffixes(old_, oldSize_);
        size_t scan = 0;
        while (scan < nextSize_) {
            const size_t here = CountAt(scan, offset_, std::min(nextSize_ - scan, kLookLength));
            if (here >= kKeepLength) {
                scan += here;
                continue;
            }
            const Match match =
                FindLongest(old_, oldSize_, suffixes, next_ + scan, std::min(nextSize_ - scan, kLookLength));
            const int64_t offset = static_cast<int64_t>(match.oldPos) - static_cast<int64_t>(scan);
            if (match.length < kMinSwitchLength || offset == offset_ ||
                match.length < CountEqualAt(scan, offset_, match.length) + kSwitchMargin) {
                scan += 1;
                continue;
            }
            CloseSegment(scan, offset);
            scan += match.length;
        }
        CloseSegment(nextSize_, offset_);
        body->assign(next_, next_ + nextSize_);
        size_t made = 0;
        int64_t read = 0;
        for (const Triple& t : triples_) {
            for (uint64_t i = 0; i < t.copy; ++i) body->at(made + i) -= old_[read + i];
            made += t.copy + t.fresh;
            read += static_cast<int64_t>(t.copy) + t.seek;
        }
        return triples_;
    }

private:
    bool IsEqualAt(size_t at, int64_t offset) const {
        const int64_t oldAt = static_cast<int64_t>(at) + offset;
        return oldAt >= 0 && static_cast<size_t>(oldAt) < oldSize_ && old_[oldAt] == next_[at];
    }
    bool HasOldAt(size_t at, int64_t offset) const {
        const int64_t oldAt = static_cast<int64_t>(at) + offset;
        return oldAt >= 0 && static_cast<size_t>(oldAt) < oldSize_;
    }
    // Equal bytes in a row from at under the alignment.
    size_t CountAt(size_t at, int64_t offset, size_t most) const {
        const int64_t oldAt = static_cast<int64_t>(at) + offset;
        if (oldAt < 0 || static_cast<size_t>(oldAt) >= oldSize_) return 0;
        return CountCommon(old_ + oldAt, next_ + at, std::min(most, oldSize_ - static_cast<size_t>(oldAt)));
    }
    size_t CountEqualAt(size_t at, int64_t offset, size_t span) const {
        size_t equal = 0;
        for (size_t i = 0; i < span; ++i) equal += IsEqualAt(at + i, offset) ? 1 : 0;
        return equal;
    }

    // Ends the segment that started at start_ under offset_ where a new alignment takes over at
    // switchAt: the old alignment is carried forward, and the new one backward, as far as at
    // least one byte in three is equal (a changed byte in a copy costs less than a new byte;
    // half, as first tried, made the one-change pair's patch 30% larger); what neither covers is
    // new bytes.
    void CloseSegment(size_t switchAt, int64_t offset) {
        size_t forward = 0;
        {
            long score = 0;
            long best = 0;
            for (size_t i = 0; start_ + i < switchAt && HasOldAt(start_ + i, offset_); ++i) {
                score += IsEqualAt(start_ + i, offset_) ? 2 : -1;
                if (score > best) {
                    best = score;
                    forward = i + 1;
                }
            }
        }
        size_t backward = 0;
        if (switchAt < nextSize_) {
            long score = 0;
            long best = 0;
            for (size_t i = 1; i <= switchAt - start_ && HasOldAt(switchAt - i, offset); ++i) {
                score += IsEqualAt(switchAt - i, offset) ? 2 : -1;
                if (score > best) {
                    best = score;
                    backward = i;
                }
            }
        }
        // Where both reach over the same bytes, the split that keeps the most equal bytes.
        if (start_ + forward > switchAt - backward) {
            const size_t from = switchAt - backward;
            const size_t to = start_ + forward;
            long score = 0;
            for (size_t at = from; at < to; ++at) score += IsEqualAt(at, offset) ? 1 : 0;
            long best = score;
            size_t split = from;
            for (size_t at = from; at < to; ++at) {
                score += (IsEqualAt(at, offset_) ? 1 : 0) - (IsEqualAt(at, offset) ? 1 : 0);
                if (score > best) {
                    best = score;
                    split = at + 1;
                }
            }
            forward = split - start_;
            backward = switchAt - split;
        }
        const size_t nextStart = switchAt - backward;
        const int64_t readEnd = static_cast<int64_t>(start_ + forward) + offset_;
        const int64_t nextRead = static_cast<int64_t>(nextStart) + offset;
        // A copy of nothing reads from nowhere; the seek then moves from where the last copy
        // ended, which is where the old read position still is.
        const int64_t from = forward == 0 ? read_ : readEnd;
        triples_.push_back(
            Triple{forward, nextStart - start_ - forward, switchAt < nextSize_ ? nextRead - from : 0});
        read_ = switchAt < nextSize_ ? nextRead : from;
        start_ = nextStart;
        offset_ = offset;
    }

    const uint8_t* old_;
    size_t oldSize_;
    const uint8_t* next_;
    size_t nextSize_;
    size_t start_ = 0;
    int64_t offset_ = 0;
    int64_t read_ = 0;
    std::vector<Triple> triples_;
};

void PutVarint(uint64_t value, Bytes* out) {
    while (value >= 0x80) {
        out->push_back(static_cast<uint8_t>(value | 0x80));
        value >>= 7;
    }
    out->push_back(static_cast<uint8_t>(value));
}

void PutLittleEndian(uint64_t value, size_t count, Bytes* out) {
    for (size_t i = 0; i < count; ++i) out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Frees the encoder on every way out.
struct EncoderHolder {
    ZSTD_CCtx* encoder = ZSTD_createCCtx();
    EncoderHolder() = default;
    EncoderHolder(const EncoderHolder&) = delete;
    EncoderHolder& operator=(const EncoderHolder&) = delete;
    ~EncoderHolder() { ZSTD_freeCCtx(encoder); }
};

// One frame that declares its size, appended to out; prefix, when given, is the old file.
bool Compress(const Bytes& content, const uint8_t* prefix, size_t prefixSize, Bytes* out) {
    EncoderHolder holder;
    if (holder.encoder == nullptr) return false;
    ZSTD_CCtx* const encoder = holder.encoder;
    if (ZSTD_isError(ZSTD_CCtx_setParameter(encoder, ZSTD_c_compressionLevel, kLevel)) ||
        ZSTD_isError(ZSTD_CCtx_setParameter(encoder, ZSTD_c_contentSizeFlag, 1)) ||
        ZSTD_isError(ZSTD_CCtx_setParameter(encoder, ZSTD_c_checksumFlag, 0)) ||
        ZSTD_isError(ZSTD_CCtx_setParameter(encoder, ZSTD_c_windowLog, 0)) ||
        (prefix != nullptr && ZSTD_isError(ZSTD_CCtx_refPrefix(encoder, prefix, prefixSize)))) {
        return false;
    }
    const size_t at = out->size();
    out->resize(at + ZSTD_compressBound(content.size()));
    const size_t made =
        ZSTD_compress2(encoder, out->data() + at, out->size() - at, content.data(), content.size());
    if (ZSTD_isError(made)) return false;
    out->resize(at + made);
    return true;
}

// The differences as runs: (zero bytes, bytes that follow, those bytes), each count a varint. The
// differences are mostly zeros with a changed address here and there; zstd squeezes the short
// runs better than the zeros themselves. Zeros at the end are left out.
Bytes EncodeDifferences(const Bytes& differences) {
    Bytes runs;
    size_t at = 0;
    while (at < differences.size()) {
        size_t zeros = at;
        while (zeros < differences.size() && differences[zeros] == 0) ++zeros;
        if (zeros == differences.size()) break;
        size_t end = zeros;
        while (end < differences.size() && differences[end] != 0) ++end;
        PutVarint(zeros - at, &runs);
        PutVarint(end - zeros, &runs);
        runs.insert(runs.end(), differences.data() + zeros, differences.data() + end);
        at = end;
    }
    return runs;
}

}  // namespace

bool MakePatch(const uint8_t* old, size_t oldSize, const uint8_t* next, size_t nextSize, Bytes* patch) {
    patch->clear();
    if (oldSize == 0 || oldSize > INT32_MAX || nextSize > GetPatchResultBound(oldSize)) return false;
    Bytes body;
    const std::vector<Triple> triples = Differ(old, oldSize, next, nextSize).Run(&body);
    Bytes control;
    Bytes differences;
    Bytes fresh;
    size_t made = 0;
    for (const Triple& t : triples) {
        PutVarint(t.copy, &control);
        PutVarint(t.fresh, &control);
        const auto seek = static_cast<uint64_t>(t.seek);
        PutVarint(t.seek < 0 ? ((~seek) << 1) | 1 : seek << 1, &control);
        differences.insert(differences.end(), body.data() + made, body.data() + made + t.copy);
        made += t.copy;
        fresh.insert(fresh.end(), body.data() + made, body.data() + made + t.fresh);
        made += t.fresh;
    }
    Bytes runs = EncodeDifferences(differences);
    if (control.size() > nextSize + kMaxTripleSize || runs.size() > 3 * nextSize) return false;
    patch->assign(kPatchMagic, kPatchMagic + sizeof(kPatchMagic));
    PutLittleEndian(nextSize, 8, patch);
    uint8_t hash[kPatchHashSize];
    HashPatchResult(next, nextSize, hash);
    patch->insert(patch->end(), hash, hash + kPatchHashSize);
    Bytes frames;
    if (!Compress(control, nullptr, 0, &frames)) return false;
    const size_t controlFrameSize = frames.size();
    if (!Compress(runs, nullptr, 0, &frames)) return false;
    const size_t runsFrameSize = frames.size() - controlFrameSize;
    if (!Compress(fresh, old, oldSize, &frames) || controlFrameSize > UINT32_MAX ||
        runsFrameSize > UINT32_MAX) {
        patch->clear();
        return false;
    }
    PutLittleEndian(controlFrameSize, 4, patch);
    PutLittleEndian(runsFrameSize, 4, patch);
    patch->insert(patch->end(), frames.begin(), frames.end());
    return true;
}
