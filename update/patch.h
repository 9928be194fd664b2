// An update by binary patch: the publisher's kit makes one per earlier release with
// `zstd --patch-from=OLD NEW`, and the program rebuilds the new release from its own file with
// it. Platform-free; the patch is untrusted bytes, so everything it declares is checked first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The largest result a patch may make: four times the base, and never more than 64 MiB. The
// program is a few MiB and grows by little per release; a patch that declares more is refused
// before anything is allocated.
constexpr uint64_t kMaxPatchResultSize = 64ull * 1024 * 1024;
constexpr uint64_t kPatchResultPerBaseByte = 4;
// The largest window a patch may ask for (2^27 bytes): the kit's patches of a program of a few
// MiB ask for 2^23 or 2^24. With the result decoded into one buffer the window costs nothing more,
// but a larger one is no patch the kit makes.
constexpr unsigned kMaxPatchWindowLog = 27;

uint64_t GetPatchResultBound(uint64_t baseSize);

enum class PatchOutcome {
    kApplied,
    kDamaged,   // not one whole zstd frame with its size and checksum, or it fails to decode
    kTooLarge,  // declares a result or window above the bound
    kNoMemory,  // the result's buffer could not be had
};

// Rebuilds into result the file the patch was made for from base (the file it was made from).
// A patch made from another base, cut short or altered fails its checksum or its decoding. On
// anything but kApplied, result is empty.
PatchOutcome ApplyPatch(const uint8_t* base, size_t baseSize, const uint8_t* patch, size_t patchSize,
                        uint64_t maxResultSize, std::vector<uint8_t>* result);

// Where the patch from ownVersion to the release at updateAddress is published: the release's
// address followed by ".from-", the own version and ".zst" (http://host/tilvoro-0.2.exe ->
// http://host/tilvoro-0.2.exe.from-0.1.zst). Empty, so no patch is asked for, when the address
// has a query or fragment (a signed address holds for its own path only) or the own version is
// not a plain decimal number such as the kit publishes.
std::string MakePatchAddress(const std::string& updateAddress, const char* ownVersion);
