// Patches from a hostile server: applying one must never read or write outside the bytes it is
// given, what it makes must stay within the bound it was given, and a patch that applies must pass
// the early look the download takes at its header.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <vector>

#include "update/patch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The patch test's base, from which its good patch (a seed) was made, so the fuzzer starts
    // from patches that apply.
    static const std::vector<uint8_t> base = [] {
        std::ifstream in(TILVORO_PATCH_BASE, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }();
    if (base.empty()) __builtin_trap();
    // A copy of exactly size bytes, so that the sanitizer sees any read past the patch.
    const std::vector<uint8_t> patch(data, data + size);
    const uint64_t bound = GetPatchResultBound(base.size());
    std::vector<uint8_t> result;
    const PatchOutcome outcome =
        ApplyPatch(base.data(), base.size(), patch.empty() ? nullptr : patch.data(), size, bound, &result);
    if (outcome == PatchOutcome::kApplied && result.size() > bound) __builtin_trap();
    if (outcome != PatchOutcome::kApplied && !result.empty()) __builtin_trap();
    // What applies passes the download's early look at its header, from its first bytes alone; and
    // that look never reads past the bytes it is given.
    const size_t head = size < kPatchHeaderSize ? size : kPatchHeaderSize;
    const PatchHead judged = JudgePatchHead(patch.empty() ? nullptr : patch.data(), head, size, bound);
    if (outcome == PatchOutcome::kApplied &&
        (judged != PatchHead::kSound || size > GetPatchSizeBound(bound))) {
        __builtin_trap();
    }
    return 0;
}
