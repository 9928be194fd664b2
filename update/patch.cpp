// Applying an update's patch to the own program: every frame checked whole before anything is
// decoded, every control triple checked against the base and the result before it is used, and
// the result taken only with the hash the patch carries.
#include "update/patch.h"

// The frame header's reader is in the part of the interface that may change between versions;
// the library is linked as the version set up here.
#define ZSTD_STATIC_LINKING_ONLY
#include <sodium.h>
#include <zstd.h>

#include <cstring>
#include <new>
#include <stdexcept>

namespace {

bool IsPlainDecimal(const char* text) {
    if (text == nullptr || *text < '0' || *text > '9') return false;
    const char* point = std::strchr(text, '.');
    for (const char* c = text; *c != '\0'; ++c) {
        if (c == point) {
            if (c[1] == '\0') return false;
        } else if (*c < '0' || *c > '9') {
            return false;
        }
    }
    return true;
}

uint64_t ReadLittleEndian(const uint8_t* bytes, size_t count) {
    uint64_t value = 0;
    for (size_t i = count; i > 0; --i) value = (value << 8) | bytes[i - 1];
    return value;
}

// Frees the decoder on every way out.
struct DecoderHolder {
    ZSTD_DCtx* decoder = ZSTD_createDCtx();
    DecoderHolder() = default;
    DecoderHolder(const DecoderHolder&) = delete;
    DecoderHolder& operator=(const DecoderHolder&) = delete;
    ~DecoderHolder() { ZSTD_freeDCtx(decoder); }
};

// One whole zstd frame, nothing after it, that declares its content's size, at most maxContent,
// and a window within the bound.
PatchOutcome CheckFrame(const uint8_t* frame, size_t size, uint64_t maxContent, uint64_t* content) {
    ZSTD_frameHeader header;
    if (ZSTD_getFrameHeader(&header, frame, size) != 0 || header.frameType != ZSTD_frame ||
        ZSTD_findFrameCompressedSize(frame, size) != size ||
        header.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN ||
        header.frameContentSize == ZSTD_CONTENTSIZE_ERROR) {
        return PatchOutcome::kDamaged;
    }
    if (header.frameContentSize > maxContent || header.windowSize > (1ull << kMaxPatchWindowLog)) {
        return PatchOutcome::kTooLarge;
    }
    *content = header.frameContentSize;
    return PatchOutcome::kApplied;
}

PatchOutcome Decode(const uint8_t* frame, size_t frameSize, const uint8_t* prefix, size_t prefixSize,
                    std::vector<uint8_t>* content) {
    DecoderHolder holder;
    if (holder.decoder == nullptr) return PatchOutcome::kNoMemory;
    if (ZSTD_isError(ZSTD_DCtx_setParameter(holder.decoder, ZSTD_d_windowLogMax, kMaxPatchWindowLog)) ||
        (prefix != nullptr && ZSTD_isError(ZSTD_DCtx_refPrefix(holder.decoder, prefix, prefixSize)))) {
        return PatchOutcome::kNoMemory;
    }
    const size_t made =
        ZSTD_decompressDCtx(holder.decoder, content->data(), content->size(), frame, frameSize);
    if (ZSTD_isError(made) || made != content->size()) return PatchOutcome::kDamaged;
    return PatchOutcome::kApplied;
}

// A varint of at most 64 bits; false at the end of the stream or past 64 bits.
bool ReadVarint(const uint8_t** at, const uint8_t* end, uint64_t* value) {
    uint64_t read = 0;
    for (unsigned shift = 0; shift < 64; shift += 7) {
        if (*at == end) return false;
        const uint8_t byte = *(*at)++;
        if (shift == 63 && byte > 1) return false;
        read |= static_cast<uint64_t>(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0) {
            *value = read;
            return true;
        }
    }
    return false;
}

// The differences' runs, read as the copies consume them.
class DifferenceReader {
public:
    DifferenceReader(const std::vector<uint8_t>& runs) : at_(runs.data()), end_(runs.data() + runs.size()) {}

    // Adds the next count differences to out; false where the runs are malformed.
    bool AddTo(uint8_t* out, uint64_t count) {
        while (count > 0) {
            if (zeros_ == 0 && bytes_ == 0) {
                // Past the last run only zeros are left.
                if (at_ == end_) return true;
                if (!ReadVarint(&at_, end_, &zeros_) || !ReadVarint(&at_, end_, &bytes_) || bytes_ == 0 ||
                    bytes_ > static_cast<uint64_t>(end_ - at_)) {
                    return false;
                }
            }
            const uint64_t skipped = zeros_ < count ? zeros_ : count;
            zeros_ -= skipped;
            out += skipped;
            count -= skipped;
            const uint64_t added = bytes_ < count ? bytes_ : count;
            for (uint64_t i = 0; i < added; ++i) out[i] = static_cast<uint8_t>(out[i] + at_[i]);
            at_ += added;
            bytes_ -= added;
            out += added;
            count -= added;
        }
        return true;
    }
    // Whether every run was used up, none reaching past the copies.
    bool IsDone() const { return at_ == end_ && zeros_ == 0 && bytes_ == 0; }

private:
    const uint8_t* at_;
    const uint8_t* end_;
    uint64_t zeros_ = 0;
    uint64_t bytes_ = 0;
};

// What the control stream asks for, summed before anything else is allocated.
struct ControlSums {
    uint64_t copied = 0;  // bytes copied from the base, each plus its difference
    uint64_t fresh = 0;   // new bytes taken
};

// Walks the triples, checking every length against what is left of the result, the base and the
// new bytes, and every seek against the base, before onTriple(made, read, copy, taken, fresh) may
// use them. True when the triples make exactly the whole result; sums then holds their totals.
template <typename OnTriple>
bool WalkTriples(const std::vector<uint8_t>& control, uint64_t baseSize, uint64_t resultSize,
                 uint64_t freshSize, ControlSums* sums, OnTriple onTriple) {
    const uint8_t* at = control.data();
    const uint8_t* const end = at + control.size();
    uint64_t made = 0;
    uint64_t read = 0;
    uint64_t taken = 0;
    while (at != end) {
        uint64_t copy = 0;
        uint64_t fresh = 0;
        uint64_t seek = 0;
        if (!ReadVarint(&at, end, &copy) || !ReadVarint(&at, end, &fresh) || !ReadVarint(&at, end, &seek)) {
            return false;
        }
        if (copy > resultSize - made || copy > baseSize - read) return false;
        if (fresh > resultSize - made - copy || fresh > freshSize - taken) return false;
        if (!onTriple(made, read, copy, taken, fresh)) return false;
        made += copy + fresh;
        read += copy;
        taken += fresh;
        sums->copied += copy;
        // Zigzag: the lowest bit is the sign, so a backward seek's size is (seek >> 1) + 1.
        if ((seek & 1) != 0) {
            const uint64_t back = (seek >> 1) + 1;
            if (back > read) return false;
            read -= back;
        } else {
            if ((seek >> 1) > baseSize - read) return false;
            read += seek >> 1;
        }
    }
    sums->fresh = taken;
    return made == resultSize;
}

struct Streams {
    std::vector<uint8_t> control;
    std::vector<uint8_t> runs;
    std::vector<uint8_t> fresh;
};

// Writes the result the triples describe; the walk has checked them once already.
bool Rebuild(const Streams& streams, const uint8_t* base, uint64_t baseSize, std::vector<uint8_t>* result) {
    DifferenceReader differences(streams.runs);
    uint8_t* const out = result->data();
    ControlSums sums;
    const bool walked = WalkTriples(
        streams.control, baseSize, result->size(), streams.fresh.size(), &sums,
        [&](uint64_t made, uint64_t read, uint64_t copy, uint64_t taken, uint64_t fresh) {
            if (copy > 0) std::memcpy(out + made, base + read, static_cast<size_t>(copy));
            if (!differences.AddTo(out + made, copy)) return false;
            if (fresh > 0) {
                std::memcpy(out + made + copy, streams.fresh.data() + taken, static_cast<size_t>(fresh));
            }
            return true;
        });
    return walked && sums.fresh == streams.fresh.size() && differences.IsDone();
}

// A buffer of size bytes, or kNoMemory: a failed allocation fails the patch, never the program.
PatchOutcome Allocate(std::vector<uint8_t>* buffer, uint64_t size) {
    try {
        buffer->resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
        return PatchOutcome::kNoMemory;
    } catch (const std::length_error&) {
        return PatchOutcome::kNoMemory;
    }
    return PatchOutcome::kApplied;
}

struct Frame {
    const uint8_t* bytes;
    size_t size;
    uint64_t maxContent;
    const uint8_t* prefix;  // the base for the new bytes, else none
    std::vector<uint8_t>* content;
    uint64_t declared = 0;  // the content's size the frame declares
};

// Decodes a checked frame into a buffer of its declared size.
PatchOutcome DecodeFrame(Frame* part, size_t baseSize) {
    const PatchOutcome allocated = Allocate(part->content, part->declared);
    if (allocated != PatchOutcome::kApplied) return allocated;
    return Decode(part->bytes, part->size, part->prefix, baseSize, part->content);
}

struct Header {
    uint64_t resultSize;
    const uint8_t* hash;
    uint64_t controlSize;
    uint64_t runsSize;
};

PatchOutcome ReadHeader(const uint8_t* patch, size_t headSize, uint64_t patchSize, uint64_t maxResultSize,
                        Header* header) {
    if (patch == nullptr || headSize < kPatchHeaderSize || patchSize < headSize ||
        std::memcmp(patch, kPatchMagic, sizeof(kPatchMagic)) != 0) {
        return PatchOutcome::kDamaged;
    }
    const uint8_t* const field = patch + sizeof(kPatchMagic);
    header->resultSize = ReadLittleEndian(field, 8);
    header->hash = field + 8;
    header->controlSize = ReadLittleEndian(header->hash + kPatchHashSize, 4);
    header->runsSize = ReadLittleEndian(header->hash + kPatchHashSize + 4, 4);
    if (header->resultSize > maxResultSize || header->resultSize > kMaxPatchResultSize ||
        patchSize > GetPatchSizeBound(maxResultSize)) {
        return PatchOutcome::kTooLarge;
    }
    // Each no more than what is left after the header and the frames before it.
    const uint64_t left = patchSize - kPatchHeaderSize;
    if (header->controlSize > left || header->runsSize > left - header->controlSize)
        return PatchOutcome::kDamaged;
    return PatchOutcome::kApplied;
}

PatchOutcome Apply(const uint8_t* base, size_t baseSize, const uint8_t* patch, size_t patchSize,
                   uint64_t maxResultSize, std::vector<uint8_t>* result) {
    Header header;
    if (base == nullptr || baseSize == 0) return PatchOutcome::kDamaged;
    const PatchOutcome read = ReadHeader(patch, patchSize, patchSize, maxResultSize, &header);
    if (read != PatchOutcome::kApplied) return read;
    const uint64_t resultSize = header.resultSize;
    const uint64_t left = patchSize - kPatchHeaderSize;
    Streams streams;
    const uint8_t* const frames = patch + kPatchHeaderSize;
    // A triple that moves nothing is no use, so the triples take no more than the result and one
    // more; a run of differences takes at most three bytes per byte of the result.
    Frame control = {frames, static_cast<size_t>(header.controlSize), resultSize + kMaxTripleSize, nullptr,
                     &streams.control};
    Frame runs = {frames + header.controlSize, static_cast<size_t>(header.runsSize),
                  3 * resultSize + kMaxTripleSize, nullptr, &streams.runs};
    Frame fresh = {frames + header.controlSize + header.runsSize,
                   static_cast<size_t>(left - header.controlSize - header.runsSize), resultSize, base,
                   &streams.fresh};
    for (Frame* part : {&control, &runs, &fresh}) {
        const PatchOutcome checked = CheckFrame(part->bytes, part->size, part->maxContent, &part->declared);
        if (checked != PatchOutcome::kApplied) return checked;
    }
    // The control stream first, and its sums checked against the base, the result and the other
    // frames' declared sizes, before anything else is allocated: a small patch that declares large
    // streams costs no more than its control stream.
    PatchOutcome step = DecodeFrame(&control, baseSize);
    if (step != PatchOutcome::kApplied) return step;
    ControlSums sums;
    const auto onlyWalk = [](uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) { return true; };
    if (!WalkTriples(streams.control, baseSize, resultSize, fresh.declared, &sums, onlyWalk) ||
        sums.fresh != fresh.declared || runs.declared > 3 * sums.copied + kMaxTripleSize) {
        return PatchOutcome::kDamaged;
    }
    for (Frame* part : {&runs, &fresh}) {
        step = DecodeFrame(part, baseSize);
        if (step != PatchOutcome::kApplied) return step;
    }
    step = Allocate(result, resultSize);
    if (step != PatchOutcome::kApplied) return step;
    if (!Rebuild(streams, base, baseSize, result)) return PatchOutcome::kDamaged;
    uint8_t made[kPatchHashSize];
    HashPatchResult(result->data(), result->size(), made);
    return std::memcmp(made, header.hash, kPatchHashSize) == 0 ? PatchOutcome::kApplied
                                                               : PatchOutcome::kDamaged;
}

}  // namespace

uint64_t GetPatchResultBound(uint64_t baseSize) {
    return baseSize >= kMaxPatchResultSize / kPatchResultPerBaseByte ? kMaxPatchResultSize
                                                                     : baseSize * kPatchResultPerBaseByte;
}

uint64_t GetPatchSizeBound(uint64_t maxResultSize) {
    return maxResultSize < kMaxPatchResultSize ? maxResultSize : kMaxPatchResultSize;
}

PatchHead JudgePatchHead(const uint8_t* head, size_t headSize, uint64_t patchSize, uint64_t maxResultSize) {
    if (head == nullptr || headSize < sizeof(kPatchMagic)) return PatchHead::kUndecided;
    // What is stored of the magic ends where its zeros begin (the magic holds none).
    size_t stored = sizeof(kPatchMagic);
    while (stored > 0 && head[stored - 1] == 0) --stored;
    const bool magicSoFar = std::memcmp(head, kPatchMagic, stored) == 0;
    if (!magicSoFar) return PatchHead::kRefused;
    if (stored < sizeof(kPatchMagic) || headSize < kPatchHeaderSize) return PatchHead::kUndecided;
    // Fields stored in part read lower than they are (little-endian, the low bytes first), so
    // they never refuse a patch that is sound.
    Header header;
    return ReadHeader(head, headSize, patchSize, maxResultSize, &header) == PatchOutcome::kApplied
               ? PatchHead::kSound
               : PatchHead::kRefused;
}

void HashPatchResult(const uint8_t* data, size_t size, uint8_t (&hash)[kPatchHashSize]) {
    crypto_generichash(hash, kPatchHashSize, data, size, nullptr, 0);
}

PatchOutcome ApplyPatch(const uint8_t* base, size_t baseSize, const uint8_t* patch, size_t patchSize,
                        uint64_t maxResultSize, std::vector<uint8_t>* result) {
    result->clear();
    const PatchOutcome outcome = Apply(base, baseSize, patch, patchSize, maxResultSize, result);
    if (outcome != PatchOutcome::kApplied) {
        result->clear();
        result->shrink_to_fit();
    }
    return outcome;
}

std::string MakePatchAddress(const std::string& updateAddress, const char* ownVersion) {
    if (updateAddress.empty() || updateAddress.find_first_of("?#") != std::string::npos ||
        !IsPlainDecimal(ownVersion)) {
        return std::string();
    }
    return updateAddress + ".from-" + ownVersion + ".tvd";
}
