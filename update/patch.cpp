// Applying an update's patch with zstd's decoder, the own program as the patch's prefix.
#include "update/patch.h"

// The frame header's reader is in the part of the interface that may change between versions;
// the library is linked as the version set up here.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <cstring>
#include <new>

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

// Frees the decoder on every way out.
struct DecoderHolder {
    ZSTD_DCtx* decoder = ZSTD_createDCtx();
    DecoderHolder() = default;
    DecoderHolder(const DecoderHolder&) = delete;
    DecoderHolder& operator=(const DecoderHolder&) = delete;
    ~DecoderHolder() { ZSTD_freeDCtx(decoder); }
};

PatchOutcome Decode(const uint8_t* base, size_t baseSize, const uint8_t* patch, size_t patchSize,
                    std::vector<uint8_t>* result) {
    DecoderHolder holder;
    if (holder.decoder == nullptr) return PatchOutcome::kNoMemory;
    if (ZSTD_isError(ZSTD_DCtx_setParameter(holder.decoder, ZSTD_d_windowLogMax, kMaxPatchWindowLog)) ||
        ZSTD_isError(ZSTD_DCtx_refPrefix(holder.decoder, base, baseSize))) {
        return PatchOutcome::kNoMemory;
    }
    const size_t made = ZSTD_decompressDCtx(holder.decoder, result->data(), result->size(), patch, patchSize);
    if (ZSTD_isError(made) || made != result->size()) return PatchOutcome::kDamaged;
    return PatchOutcome::kApplied;
}

}  // namespace

uint64_t GetPatchResultBound(uint64_t baseSize) {
    return baseSize >= kMaxPatchResultSize / kPatchResultPerBaseByte ? kMaxPatchResultSize
                                                                     : baseSize * kPatchResultPerBaseByte;
}

PatchOutcome ApplyPatch(const uint8_t* base, size_t baseSize, const uint8_t* patch, size_t patchSize,
                        uint64_t maxResultSize, std::vector<uint8_t>* result) {
    result->clear();
    if (patch == nullptr || base == nullptr || baseSize == 0) return PatchOutcome::kDamaged;
    // One whole frame, nothing before or after it: a cut or lengthened file is refused here.
    ZSTD_frameHeader header;
    if (ZSTD_getFrameHeader(&header, patch, patchSize) != 0 || header.frameType != ZSTD_frame) {
        return PatchOutcome::kDamaged;
    }
    if (ZSTD_findFrameCompressedSize(patch, patchSize) != patchSize) return PatchOutcome::kDamaged;
    // The kit's patches declare their result and carry its checksum, which is what tells a patch
    // applied to another base from the right one.
    if (header.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN ||
        header.frameContentSize == ZSTD_CONTENTSIZE_ERROR || header.checksumFlag == 0) {
        return PatchOutcome::kDamaged;
    }
    if (header.frameContentSize > maxResultSize || header.frameContentSize > kMaxPatchResultSize ||
        header.windowSize > (1ull << kMaxPatchWindowLog)) {
        return PatchOutcome::kTooLarge;
    }
    try {
        result->resize(static_cast<size_t>(header.frameContentSize));
    } catch (const std::bad_alloc&) {
        return PatchOutcome::kNoMemory;
    }
    const PatchOutcome outcome = Decode(base, baseSize, patch, patchSize, result);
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
    return updateAddress + ".from-" + ownVersion + ".zst";
}
