// An update by binary patch: the publisher's kit makes one per earlier release (update/patch_make.cpp,
// run by scripts/make-patch), and the program rebuilds the new release from its own file with it.
// Platform-free; the patch is untrusted bytes, so everything it declares is checked first.
//
// A patch is, all numbers little-endian:
//   8 bytes   kPatchMagic
//   8 bytes   the result's size
//   32 bytes  the result's BLAKE2b-256 hash
//   4 bytes   the control frame's size
//   4 bytes   the difference frame's size
//   the control frame: (copy length, new length, old seek) triples as varints, the seek
//     zigzag-coded: copy that many bytes of the base, each plus the next byte of the differences;
//     then take that many new bytes; then move the base's read position by the seek.
//   the difference frame: the differences of all copies in a row as runs of (zero bytes, bytes
//     that follow, those bytes), the counts varints; zeros past the last run are left out.
//     Code that only moved differs from the base in its changed addresses alone.
//   the new bytes' frame, to the end, compressed with the base as its prefix.
// Each frame is one zstd frame that declares its content's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr char kPatchMagic[8] = {'T', 'V', 'D', 'I', 'F', 'F', '0', '1'};
constexpr size_t kPatchHashSize = 32;
constexpr size_t kPatchHeaderSize = sizeof(kPatchMagic) + 8 + kPatchHashSize + 4 + 4;
// Three varints of at most ten bytes each.
constexpr uint64_t kMaxTripleSize = 30;

// The largest result a patch may make: four times the base, and never more than 64 MiB. The
// program is a few MiB and grows by little per release; a patch that declares more is refused
// before anything is allocated.
constexpr uint64_t kMaxPatchResultSize = 64ull * 1024 * 1024;
constexpr uint64_t kPatchResultPerBaseByte = 4;
// The largest window a frame may ask for (2^27 bytes): the maker's frames for a program of a few
// MiB ask for 2^22 to 2^24. With the result decoded into one buffer the window costs nothing
// more, but a larger one is no patch the kit makes.
constexpr unsigned kMaxPatchWindowLog = 27;

uint64_t GetPatchResultBound(uint64_t baseSize);
// The largest patch worth fetching or reading for results up to maxResultSize: a patch larger
// than the largest release it may make is never worth it, since the release itself is smaller. So
// no patch costs more memory or bytes than the release would.
uint64_t GetPatchSizeBound(uint64_t maxResultSize);

enum class PatchOutcome {
    kApplied,
    kDamaged,   // not a whole patch, a control triple out of bounds, or a result that fails its hash
    kTooLarge,  // declares a result, a frame's content or a window above the bound
    kNoMemory,  // a buffer could not be had
};

// What the first bytes of a patch being downloaded show, so that a download can stop at its first
// piece when the address serves no patch (the release itself, an error page answered with 200).
enum class PatchHead {
    kUndecided,  // too little stored yet to tell
    kSound,      // a whole header ApplyPatch would take
    kRefused,    // not a patch, or one ApplyPatch would refuse as it stands
};
// head: the first headSize bytes of a file of patchSize bytes made at its full length, where bytes
// not stored yet read as zeros. Sound: the magic, a result within maxResultSize, a patch within its
// bound and frames inside it.
PatchHead JudgePatchHead(const uint8_t* head, size_t headSize, uint64_t patchSize, uint64_t maxResultSize);

// Rebuilds into result the file the patch was made for from base (the file it was made from).
// A patch made from another base, cut short or altered fails its bounds or its hash. The control
// stream is decoded and its sums checked (against the base, the result and the other frames'
// declared sizes) before the other streams and the result are allocated. On anything but
// kApplied, result is empty.
PatchOutcome ApplyPatch(const uint8_t* base, size_t baseSize, const uint8_t* patch, size_t patchSize,
                        uint64_t maxResultSize, std::vector<uint8_t>* result);

// The result's hash as a patch carries it.
void HashPatchResult(const uint8_t* data, size_t size, uint8_t (&hash)[kPatchHashSize]);

// Where the patch from ownVersion to the release at updateAddress is published: the release's
// address followed by ".from-", the own version and ".tvd" (http://host/tilvoro-0.2.exe ->
// http://host/tilvoro-0.2.exe.from-0.1.tvd). Empty, so no patch is asked for, when the address
// has a query or fragment (a signed address holds for its own path only) or the own version is
// not a plain decimal number such as the kit publishes.
std::string MakePatchAddress(const std::string& updateAddress, const char* ownVersion);
