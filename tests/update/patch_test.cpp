// Applying an update's patch, over the fixtures the publisher's kit made
// (tests/update/patch/make-fixtures), changed copies of them and patches put together here; what
// the maker makes (natively); and the patch's address.
#include "update/patch.h"

#if TILVORO_PATCH_MAKER
#include "update/patch_make.h"
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <new>
#include <ostream>
#include <string>
#include <vector>

// Every allocation of this program is counted, so that a test can see how much applying a patch
// takes at its peak. Each block carries its size in front of it. Never inlined: the compiler
// would then see a block from operator new handed to free.
namespace {
// Each block is handed out 16 bytes past the start of its malloc block, and its size is stored in
// those 16 bytes. Using 16 rather than sizeof(size_t) keeps the returned pointer on malloc's
// alignment whenever that alignment is at most 16.
constexpr size_t kBlockPrefix = 16;
// Bytes currently held through operator new. The peak is the highest value this count has reached,
// and a test lowers the peak to the live count just before the call it measures.
std::atomic<size_t> g_liveBytes{0};
std::atomic<size_t> g_peakBytes{0};
}  // namespace

// Stores the size in the prefix, adds it to the live count, then raises the peak with a
// compare-and-swap loop. A failed exchange reloads peak, so the loop ends once any thread has
// stored a peak at least as high. A request for 0 bytes still gets a 16-byte block.
[[gnu::noinline]] void* operator new(size_t size) {
    void* block = std::malloc(size + kBlockPrefix);
    if (block == nullptr) throw std::bad_alloc();
    std::memcpy(block, &size, sizeof(size));
    const size_t live = g_liveBytes += size;
    size_t peak = g_peakBytes.load();
    while (live > peak && !g_peakBytes.compare_exchange_weak(peak, live)) {
    }
    return static_cast<char*>(block) + kBlockPrefix;
}

// Reads the size back from the prefix, so this must only receive pointers from the operator new
// above. A null pointer is ignored.
[[gnu::noinline]] void operator delete(void* pointer) noexcept {
    if (pointer == nullptr) return;
    char* block = static_cast<char*>(pointer) - kBlockPrefix;
    size_t size = 0;
    std::memcpy(&size, block, sizeof(size));
    g_liveBytes -= size;
    std::free(block);
}

// The size passed by the compiler is ignored because the prefix already holds it.
[[gnu::noinline]] void operator delete(void* pointer, size_t /*size*/) noexcept {
    operator delete(pointer);
}

// Readable names in failure messages.
void PrintTo(PatchOutcome outcome, std::ostream* out) {
    // Google Test calls this when it prints an outcome in a failure message. The names are indexed
    // by the enumerator's value, so they must stay in the enum's order.
    static const char* const kNames[] = {"kApplied", "kDamaged", "kTooLarge", "kNoMemory"};
    *out << kNames[static_cast<int>(outcome)];
}

void PrintTo(PatchHead head, std::ostream* out) {
    static const char* const kNames[] = {"kUndecided", "kSound", "kRefused"};
    *out << kNames[static_cast<int>(head)];
}

namespace {

using Bytes = std::vector<uint8_t>;

const std::string kFixtures = TILVORO_UPDATE_TEST_DATA "/patch/";

// A missing fixture fails the test and returns empty bytes, so that case also fails at its own
// check.
Bytes ReadFixture(const char* name) {
    std::ifstream in(kFixtures + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One case: a fixture, a change made to copies of the patch and the base, the bound to apply with,
// and the outcome expected.
struct PatchCase {
    const char* name;
    const char* patchFile;
    // Changes the patch or the base before the patch is applied.
    std::function<void(Bytes* patch, Bytes* base)> change;
    uint64_t maxResultSize;  // 0: the bound for the base
    PatchOutcome expected;
};

// By the offsets these cases touch, the header has magic in bytes 0 to 7, the little-endian result
// size from 8, the hash from 16, and the control and difference frame sizes at 48 and 52. Any
// damage, a wrong base, an extra or missing byte, or a foreign file gives kDamaged. A result one
// byte over the bound, or a patch longer than its size bound, gives kTooLarge.
TEST(Patch, AppliesOnlyAWholePatchToItsOwnBase) {
    const Bytes base = ReadFixture("base.bin");
    const Bytes wanted = ReadFixture("new.bin");
    const auto keep = [](Bytes*, Bytes*) {};
    // cutTo(n) truncates the patch to n bytes. flipPatchByte(k) flips the lowest bit of the k-th
    // byte from the end, where k = 1 is the last byte.
    const auto cutTo = [](size_t size) { return [size](Bytes* patch, Bytes*) { patch->resize(size); }; };
    const auto flipPatchByte = [](size_t from_end) {
        return [from_end](Bytes* patch, Bytes*) { (*patch)[patch->size() - from_end] ^= 0x01; };
    };
    const PatchCase cases[] = {
        {"good", "good.tvd", keep, 0, PatchOutcome::kApplied},
        {"good at exactly its size", "good.tvd", keep, wanted.size(), PatchOutcome::kApplied},
        {"good with its frames stored", "stored.tvd", keep, 0, PatchOutcome::kApplied},
        {"stored, its control stream altered", "stored.tvd",
         [](Bytes* p, Bytes*) { (*p)[kPatchHeaderSize + 16] ^= 1; }, 0, PatchOutcome::kDamaged},
        {"made from another release", "other-base.tvd", keep, 0, PatchOutcome::kDamaged},
        {"own base changed in one byte", "good.tvd", [](Bytes*, Bytes* b) { (*b)[12000] ^= 0x40; }, 0,
         PatchOutcome::kDamaged},
        {"own base shorter", "good.tvd", [](Bytes*, Bytes* b) { b->resize(8192); }, 0,
         PatchOutcome::kDamaged},
        {"own base with a byte before it", "good.tvd", [](Bytes*, Bytes* b) { b->insert(b->begin(), 0); }, 0,
         PatchOutcome::kDamaged},
        {"cut by its last byte", "good.tvd", [](Bytes* p, Bytes*) { p->pop_back(); }, 0,
         PatchOutcome::kDamaged},
        {"cut in half", "good.tvd", cutTo(100), 0, PatchOutcome::kDamaged},
        {"header only", "good.tvd", cutTo(kPatchHeaderSize), 0, PatchOutcome::kDamaged},
        {"cut in its header", "good.tvd", cutTo(6), 0, PatchOutcome::kDamaged},
        {"empty", "good.tvd", cutTo(0), 0, PatchOutcome::kDamaged},
        {"hash altered", "good.tvd", [](Bytes* p, Bytes*) { (*p)[20] ^= 0x01; }, 0, PatchOutcome::kDamaged},
        {"result size a byte less", "good.tvd", [](Bytes* p, Bytes*) { --(*p)[8]; }, 0,
         PatchOutcome::kDamaged},
        {"control frame's size a byte more", "good.tvd", [](Bytes* p, Bytes*) { ++(*p)[48]; }, 0,
         PatchOutcome::kDamaged},
        {"difference frame's size beyond the patch", "good.tvd", [](Bytes* p, Bytes*) { (*p)[55] = 0x80; }, 0,
         PatchOutcome::kDamaged},
        {"new bytes altered", "good.tvd", flipPatchByte(1), 0, PatchOutcome::kDamaged},
        {"a byte inside altered", "good.tvd", flipPatchByte(60), 0, PatchOutcome::kDamaged},
        {"magic altered", "good.tvd", [](Bytes* p, Bytes*) { (*p)[0] ^= 0x01; }, 0, PatchOutcome::kDamaged},
        {"a byte after it", "good.tvd", [](Bytes* p, Bytes*) { p->push_back(0); }, 0, PatchOutcome::kDamaged},
        {"twice", "good.tvd", [](Bytes* p, Bytes*) { p->insert(p->end(), p->begin(), p->end()); }, 0,
         PatchOutcome::kDamaged},
        {"the release itself", "new.bin", keep, 0, PatchOutcome::kDamaged},
        {"zstd's patch, as the kit made before", "zstd-patch.zst", keep, 0, PatchOutcome::kDamaged},
        {"result above four times the base", "huge.tvd", keep, 0, PatchOutcome::kTooLarge},
        {"result a byte above the bound", "good.tvd", keep, wanted.size() - 1, PatchOutcome::kTooLarge},
        {"larger than the largest result of its base", "good.tvd",
         [](Bytes* p, Bytes* b) {
             // One byte past the size bound for the largest result this base allows. The added
             // bytes are zeros, yet the outcome must be kTooLarge, so the patch's length is judged
             // before its content.
             p->resize(static_cast<size_t>(GetPatchSizeBound(GetPatchResultBound(b->size())) + 1));
         },
         0, PatchOutcome::kTooLarge},
    };
    for (const PatchCase& c : cases) {
        Bytes patch = ReadFixture(c.patchFile);
        Bytes ownBase = base;
        c.change(&patch, &ownBase);
        // A case's own bound wins. A bound of 0 falls back to GetPatchResultBound of the changed
        // base.
        const uint64_t bound = c.maxResultSize != 0 ? c.maxResultSize : GetPatchResultBound(ownBase.size());
        // The result starts non-empty, so the check below proves that success replaces it and that
        // every failure leaves it empty.
        Bytes result{1, 2, 3};
        EXPECT_EQ(ApplyPatch(ownBase.data(), ownBase.size(), patch.data(), patch.size(), bound, &result),
                  c.expected)
            << c.name;
        if (c.expected == PatchOutcome::kApplied) {
            EXPECT_TRUE(result == wanted) << c.name;
        } else {
            EXPECT_TRUE(result.empty()) << c.name;
        }
    }
}

// A zstd frame by hand, so that patches can be put together where only the decoder is linked:
// one raw block (or none), the content's size declared unless told not to.
Bytes MakeRawFrame(const Bytes& content, bool declareSize = true) {
    Bytes frame = {0x28, 0xB5, 0x2F, 0xFD};
    if (declareSize) {
        frame.push_back(0xE0);  // single segment, an eight-byte content size
        for (int i = 0; i < 8; ++i)
            frame.push_back(static_cast<uint8_t>(uint64_t{content.size()} >> (8 * i)));
    } else {
        // Without the single-segment flag, a window descriptor byte must follow, and the frame
        // gives no content size.
        frame.push_back(0x00);
        frame.push_back(0x58);  // a window of 2^21 bytes
    }
    // The 3-byte little-endian block header holds the size shifted left by 3, block type 0 (raw)
    // in bits 1 and 2, and the last-block flag in bit 0. For example, 9 bytes of content give 0x49
    // 0x00 0x00. The whole content goes into this one block.
    const uint32_t block = (static_cast<uint32_t>(content.size()) << 3) | 1;  // raw, the last
    for (int i = 0; i < 3; ++i) frame.push_back(static_cast<uint8_t>(block >> (8 * i)));
    frame.insert(frame.end(), content.begin(), content.end());
    return frame;
}

void PutVarint(uint64_t value, Bytes* out) {
    // Seven bits per byte, lowest bits first, with the top bit set on every byte but the last. For
    // example, 300 becomes 0xAC 0x02, and UINT64_MAX takes ten bytes.
    while (value >= 0x80) {
        out->push_back(static_cast<uint8_t>(value | 0x80));
        value >>= 7;
    }
    out->push_back(static_cast<uint8_t>(value));
}

// The pieces of one patch before framing. hashed is kept apart from the result so a case can carry
// the hash of another result, and resultSize is kept apart from the streams so it can disagree
// with what they build.
struct Parts {
    uint64_t resultSize;
    Bytes hashed;  // what the hash is of
    Bytes control;
    Bytes runs;
    Bytes fresh;
};

// Header: magic, an 8-byte little-endian result size, the hash of hashed, then 4-byte
// little-endian sizes of the control and difference frames. The new bytes' frame has no size in
// the header and runs to the end of the patch.
Bytes AssemblePatch(const Parts& parts, const Bytes& controlFrame, const Bytes& runsFrame,
                    const Bytes& freshFrame) {
    Bytes patch(kPatchMagic, kPatchMagic + sizeof(kPatchMagic));
    for (int i = 0; i < 8; ++i) patch.push_back(static_cast<uint8_t>(parts.resultSize >> (8 * i)));
    uint8_t hash[kPatchHashSize];
    HashPatchResult(parts.hashed.data(), parts.hashed.size(), hash);
    patch.insert(patch.end(), hash, hash + kPatchHashSize);
    for (const size_t size : {controlFrame.size(), runsFrame.size()}) {
        for (int i = 0; i < 4; ++i) patch.push_back(static_cast<uint8_t>(size >> (8 * i)));
    }
    patch.insert(patch.end(), controlFrame.begin(), controlFrame.end());
    patch.insert(patch.end(), runsFrame.begin(), runsFrame.end());
    patch.insert(patch.end(), freshFrame.begin(), freshFrame.end());
    return patch;
}

// These overloads frame each stream not passed in as one raw block that declares its size.
Bytes AssemblePatch(const Parts& parts, const Bytes& controlFrame, const Bytes& runsFrame) {
    return AssemblePatch(parts, controlFrame, runsFrame, MakeRawFrame(parts.fresh));
}

Bytes AssemblePatch(const Parts& parts) {
    return AssemblePatch(parts, MakeRawFrame(parts.control), MakeRawFrame(parts.runs));
}

// A zstd frame by hand that declares size bytes of one value and is only a few bytes per 128 KiB
// of them: run-length blocks, as a hostile patch would declare its streams.
Bytes MakeRunFrame(uint64_t size, uint8_t value) {
    // Uses the same frame header as MakeRawFrame with the size declared. Each block is type 1
    // (run-length) with one byte that fills it, holds at most 128 KiB, and sets the last flag once
    // nothing remains. For example, 300000 bytes become blocks of 131072, 131072 and 37856, 25
    // bytes in all. For size 0, the do-while still writes one empty last block.
    Bytes frame = {0x28, 0xB5, 0x2F, 0xFD, 0xE0};
    for (int i = 0; i < 8; ++i) frame.push_back(static_cast<uint8_t>(size >> (8 * i)));
    constexpr uint64_t kBlockMax = 128 * 1024;
    do {
        const uint64_t block = size < kBlockMax ? size : kBlockMax;
        size -= block;
        const uint32_t header = (static_cast<uint32_t>(block) << 3) | (1u << 1) | (size == 0 ? 1u : 0u);
        for (int i = 0; i < 3; ++i) frame.push_back(static_cast<uint8_t>(header >> (8 * i)));
        frame.push_back(value);
    } while (size > 0);
    return frame;
}

Bytes Varints(std::initializer_list<uint64_t> values) {
    Bytes out;
    for (const uint64_t value : values) PutVarint(value, &out);
    return out;
}

// Zigzag, as the control stream holds seeks.
uint64_t Seek(int64_t seek) {
    // For example, 8 becomes 16 and -22 becomes 43. Taking the complement rather than negating
    // lets INT64_MIN become UINT64_MAX without overflow.
    const auto bits = static_cast<uint64_t>(seek);
    return seek < 0 ? ((~bits) << 1) | 1 : bits << 1;
}

// Each control triple is a copy length, a count of new bytes, and a seek from where the copy
// ended. Here the first triple only seeks to 8, the 16-byte copy ends at 24, and 24 - 22 = 2. The
// result is 16 + 4 + 4 = 24 bytes.
TEST(Patch, ChecksEveryLengthAndSeekBeforeUse) {
    // The base: 4 KiB counting bytes. The good patch copies 16 bytes from 8 with the second one
    // plus 1, takes "abcd", seeks back to 2 and copies 4 bytes from there.
    Bytes base(4096);
    for (size_t i = 0; i < base.size(); ++i) base[i] = static_cast<uint8_t>(i * 7);
    Bytes wanted(base.begin() + 8, base.begin() + 24);
    ++wanted[1];
    wanted.insert(wanted.end(), {'a', 'b', 'c', 'd'});
    wanted.insert(wanted.end(), base.begin() + 2, base.begin() + 6);
    const Parts good{wanted.size(),
                     wanted,
                     Varints({0, 0, Seek(8), 16, 4, Seek(-22), 4, 0, 0}),
                     Varints({1, 1, 1}),
                     {'a', 'b', 'c', 'd'}};
    // Every value fits in one varint byte, so each triple is 3 bytes. resize(6) below therefore
    // drops the last whole triple, and pop_back leaves a partial one.
    ASSERT_EQ(good.control.size(), 9u);
    const uint64_t kMax = UINT64_MAX;
    // Cases that replace the control stream or the differences.
    const auto control = [](const Bytes& bytes) { return [bytes](Parts* p) { p->control = bytes; }; };
    const auto runs = [](const Bytes& bytes) { return [bytes](Parts* p) { p->runs = bytes; }; };
    // Nine 0xFF bytes fill 63 bits, so the following 0x02 sets bit 64. The last three cases exceed
    // the stream bounds by one byte each. Those bounds are the result size plus kMaxTripleSize for
    // control, three times the result size plus kMaxTripleSize for differences, and the result
    // size for new bytes.
    const struct {
        const char* name;
        std::function<void(Parts*)> change;
        PatchOutcome expected;
    } cases[] = {
        {"good", [](Parts*) {}, PatchOutcome::kApplied},
        {"a copy longer than the base",
         [](Parts* p) {
             // Seeking to 8 and copying 4089 bytes reaches 4097, one past the 4096-byte base. The
             // larger result size keeps the result bound from catching the case first.
             p->resultSize = 5000;
             p->control = Varints({0, 0, Seek(8), 4089, 0, 0});
         },
         PatchOutcome::kDamaged},
        {"a copy longer than the result", control(Varints({25, 0, 0})), PatchOutcome::kDamaged},
        {"a copy of 2^64 - 1 bytes", control(Varints({kMax, 0, 0})), PatchOutcome::kDamaged},
        {"more new bytes than the result holds", control(Varints({0, 25, 0})), PatchOutcome::kDamaged},
        {"more new bytes than the patch holds", control(Varints({0, 5, 0})), PatchOutcome::kDamaged},
        {"2^64 - 1 new bytes after a copy", control(Varints({16, kMax, 0})), PatchOutcome::kDamaged},
        {"a seek before the base", control(Varints({0, 0, Seek(-1)})), PatchOutcome::kDamaged},
        {"a seek to just past the base", control(Varints({0, 0, Seek(4097)})), PatchOutcome::kDamaged},
        {"a seek of -2^63", control(Varints({0, 0, Seek(INT64_MIN)})), PatchOutcome::kDamaged},
        {"a seek of 2^63 - 1", control(Varints({0, 0, Seek(INT64_MAX)})), PatchOutcome::kDamaged},
        {"seeks that add up past the base", control(Varints({0, 0, Seek(4000), 0, 0, Seek(4000), 24, 0, 0})),
         PatchOutcome::kDamaged},
        {"a varint past 64 bits",
         control(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0, 0}),
         PatchOutcome::kDamaged},
        {"a varint that never ends", control(Bytes(11, 0x80)), PatchOutcome::kDamaged},
        {"a triple cut short", [](Parts* p) { p->control.pop_back(); }, PatchOutcome::kDamaged},
        {"a copy once the result is whole",
         [](Parts* p) {
             // The result is already 24 bytes when this 1-byte copy comes.
             p->control.insert(p->control.end(), {1, 0, 0});
         },
         PatchOutcome::kDamaged},
        {"a result made short", [](Parts* p) { p->control.resize(6); }, PatchOutcome::kDamaged},
        {"new bytes left over", [](Parts* p) { p->fresh.push_back('e'); }, PatchOutcome::kDamaged},
        {"differences past the copies", runs(Varints({23, 1, 1})), PatchOutcome::kDamaged},
        {"a run of no bytes", runs(Varints({1, 0})), PatchOutcome::kDamaged},
        {"a run longer than its bytes", runs(Varints({1, 2, 1})), PatchOutcome::kDamaged},
        {"a run of 2^64 - 1 zeros", runs(Varints({kMax, 1, 1})), PatchOutcome::kDamaged},
        {"the hash of another result", [](Parts* p) { p->hashed[0] ^= 1; }, PatchOutcome::kDamaged},
        {"a control stream above the bound",
         [](Parts* p) { p->control.resize(static_cast<size_t>(p->resultSize + kMaxTripleSize + 1)); },
         PatchOutcome::kTooLarge},
        {"differences above the bound",
         [](Parts* p) { p->runs.resize(static_cast<size_t>(3 * p->resultSize + kMaxTripleSize + 1)); },
         PatchOutcome::kTooLarge},
        {"new bytes above the result",
         [](Parts* p) { p->fresh.resize(static_cast<size_t>(p->resultSize + 1)); }, PatchOutcome::kTooLarge},
    };
    for (const auto& c : cases) {
        // Each case starts from the good parts and is framed anew, so only its own change differs.
        Parts parts = good;
        c.change(&parts);
        const Bytes patch = AssemblePatch(parts);
        Bytes result{1, 2, 3};
        EXPECT_EQ(ApplyPatch(base.data(), base.size(), patch.data(), patch.size(),
                             GetPatchResultBound(base.size()), &result),
                  c.expected)
            << c.name;
        EXPECT_TRUE(c.expected == PatchOutcome::kApplied ? result == wanted : result.empty()) << c.name;
    }
    // Frames that do not declare their content's size, and a patch without new bytes' frame.
    const Bytes withoutSize[] = {
        AssemblePatch(good, MakeRawFrame(good.control, false), MakeRawFrame(good.runs)),
        AssemblePatch(good, MakeRawFrame(good.control), MakeRawFrame(good.runs, false)),
    };
    // Frames that leave out their content size are refused even when their content is correct.
    for (const Bytes& patch : withoutSize) {
        Bytes result;
        EXPECT_EQ(ApplyPatch(base.data(), base.size(), patch.data(), patch.size(),
                             GetPatchResultBound(base.size()), &result),
                  PatchOutcome::kDamaged);
        EXPECT_TRUE(result.empty());
    }
    Bytes noFresh = AssemblePatch(good);
    // The new bytes' frame is last and its size is not in the header, so cutting its length off
    // the end leaves a patch that lacks only the 4 new bytes.
    noFresh.resize(noFresh.size() - MakeRawFrame(good.fresh).size());
    Bytes result;
    EXPECT_EQ(ApplyPatch(base.data(), base.size(), noFresh.data(), noFresh.size(),
                         GetPatchResultBound(base.size()), &result),
              PatchOutcome::kDamaged);
}

// The 64 KiB ceiling is far below the 1 MiB result of the second case and the many MiB declared by
// the others. Each failure must therefore come before the result, the differences or the new bytes
// are allocated. Only the last case may also hold its control stream, which is itself at the
// bound.
TEST(Patch, ChecksTheControlStreamBeforeTheRestIsAllocated) {
    // A base of 1 MiB allows results of 4 MiB. Each patch here is a few hundred bytes that
    // declare streams of many MiB; applying it may take no more than its control stream and the
    // decoder's own state (zstd's, not counted here), where it once took six times the result.
    constexpr uint64_t kMiB = uint64_t{1024} * 1024;
    const Bytes base(static_cast<size_t>(kMiB), 0x5A);
    const uint64_t bound = GetPatchResultBound(base.size());
    const Parts declared{bound, {}, {}, {}, {}};
    // One triple that copies nothing and takes nothing, so it can never build the declared result.
    const Bytes failingControl = MakeRawFrame(Varints({0, 0, 0}));
    const Bytes wholeCopy = MakeRawFrame(Varints({kMiB, 0, 0}));
    const struct {
        const char* name;
        Bytes patch;
        uint64_t mostAllocated;
    } cases[] = {
        {"differences and new bytes at their bounds, a control stream that makes nothing",
         AssemblePatch(declared, failingControl, MakeRunFrame(3 * bound + kMaxTripleSize, 0),
                       MakeRunFrame(bound, 'x')),
         64 * 1024},
        {"new bytes the control stream never takes",
         AssemblePatch(Parts{kMiB, {}, {}, {}, {}}, wholeCopy, MakeRawFrame({}), MakeRunFrame(kMiB, 'x')),
         64 * 1024},
        {"differences beyond three bytes per copied byte",
         AssemblePatch(Parts{kMiB, {}, {}, {}, {}}, MakeRawFrame(Varints({kMiB / 4, 3 * kMiB / 4, 0})),
                       MakeRunFrame(3 * kMiB / 4 + kMaxTripleSize + 1, 1), MakeRunFrame(3 * kMiB / 4, 'x')),
         64 * 1024},
        {"a control stream at its bound, of triples that move nothing",
         AssemblePatch(declared, MakeRunFrame(bound + kMaxTripleSize, 0), MakeRunFrame(3 * bound, 0),
                       MakeRunFrame(bound, 'x')),
         bound + kMaxTripleSize + 64 * 1024},
    };
    for (const auto& c : cases) {
        // Run frames cost 4 bytes per 128 KiB. The 12 MiB and more of differences in the first
        // case are about a hundred blocks, some 400 bytes.
        EXPECT_LT(c.patch.size(), 2048u) << c.name;
        Bytes result;
        const size_t before = g_liveBytes.load();
        // Lowering the peak to the live count makes the difference below exactly what this one
        // call added.
        g_peakBytes = before;
        EXPECT_EQ(ApplyPatch(base.data(), base.size(), c.patch.data(), c.patch.size(), bound, &result),
                  PatchOutcome::kDamaged)
            << c.name;
        EXPECT_LE(g_peakBytes.load() - before, c.mostAllocated) << c.name;
        EXPECT_TRUE(result.empty()) << c.name;
    }
}

// A head shorter than the header, or one whose magic is not yet fully stored, is undecided. Zeros
// after a complete magic count as sound. An error page is refused even when only its '<' is
// stored, and so is a result size or patch size over its bound, or frames longer than the patch.
TEST(Patch, JudgesAPatchByItsFirstBytes) {
    const Bytes base = ReadFixture("base.bin");
    const Bytes good = ReadFixture("good.tvd");
    const Bytes release = ReadFixture("new.bin");
    const uint64_t bound = GetPatchResultBound(base.size());
    const std::string page = "<!DOCTYPE html><html><head><title>404 Not Found</title></head><body>...";
    // Setting byte 11 to 0x40 makes the result size at least 2^30, above even the 64 MiB cap.
    // Setting byte 51 to 0x01 adds at least 2^24 to the control frame's size, past the end of the
    // patch.
    const auto changed = [&good](size_t at, uint8_t value) {
        Bytes patch = good;
        patch[at] = value;
        return patch;
    };
    // The file as a download holds it: its first bytes stored, zeros after them.
    const auto storedUpTo = [&good](size_t count) {
        // Keeps the first count bytes of the header and zeros the rest, as in a file created at
        // full size before the download fills it.
        Bytes head(good.begin(), good.begin() + kPatchHeaderSize);
        std::fill(head.begin() + static_cast<std::ptrdiff_t>(count), head.end(), 0);
        return head;
    };
    const struct {
        const char* name;
        Bytes head;
        uint64_t patchSize;
        PatchHead expected;
    } cases[] = {
        {"the kit's patch", good, good.size(), PatchHead::kSound},
        {"its header alone", storedUpTo(kPatchHeaderSize), good.size(), PatchHead::kSound},
        {"its first piece of a larger patch", good, bound, PatchHead::kSound},
        {"nothing stored yet", Bytes(kPatchHeaderSize), good.size(), PatchHead::kUndecided},
        {"three bytes of the magic stored", storedUpTo(3), good.size(), PatchHead::kUndecided},
        {"the magic stored, the sizes not yet", storedUpTo(sizeof(kPatchMagic)), good.size(),
         PatchHead::kSound},
        {"the sizes stored in part", storedUpTo(kPatchHeaderSize - 3), good.size(), PatchHead::kSound},
        {"fewer bytes than the magic read", Bytes(good.begin(), good.begin() + 7), good.size(),
         PatchHead::kUndecided},
        {"the magic but not the whole header read", Bytes(good.begin(), good.begin() + kPatchHeaderSize - 1),
         good.size(), PatchHead::kUndecided},
        {"the release itself", release, release.size(), PatchHead::kRefused},
        {"an error page", Bytes(page.begin(), page.end()), page.size(), PatchHead::kRefused},
        {"an error page's first byte", Bytes{'<', 0, 0, 0, 0, 0, 0, 0}, page.size(), PatchHead::kRefused},
        {"another magic", changed(7, '2'), good.size(), PatchHead::kRefused},
        {"a result above the bound", changed(8 + 3, 0x40), good.size(), PatchHead::kRefused},
        {"a patch above its bound", good, GetPatchSizeBound(bound) + 1, PatchHead::kRefused},
        {"frames beyond the patch", changed(48 + 3, 0x01), good.size(), PatchHead::kRefused},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(JudgePatchHead(c.head.data(), c.head.size(), c.patchSize, bound), c.expected) << c.name;
    }
}

#if TILVORO_PATCH_MAKER
// Bytes from a fixed generator, as incompressible as code that zstd cannot guess.
Bytes MakeNoise(size_t size, uint32_t seed) {
    Bytes bytes(size);
    for (uint8_t& byte : bytes) {
        // A linear congruential step. The top byte is kept because the low bits of such a
        // generator repeat with short periods.
        seed = seed * 1664525u + 1013904223u;
        byte = static_cast<uint8_t>(seed >> 24);
    }
    return bytes;
}

// "Code" that refers to itself: a 4-byte address into it every 16 bytes.
Bytes MakeCode(size_t size, uint32_t seed, uint32_t shiftAfter, uint32_t shift) {
    Bytes code = MakeNoise(size, seed);
    // Every 16 bytes holds a 4-byte target spread over the file by multiplying the offset, stored
    // in the machine's byte order. Targets at or past shiftAfter move by shift, so UINT32_MAX
    // leaves every target as it is.
    for (size_t at = 0; at + 4 <= size; at += 16) {
        uint32_t target = static_cast<uint32_t>((at * 2654435761u) % size);
        if (target >= shiftAfter) target += shift;
        std::memcpy(&code[at], &target, 4);
    }
    return code;
}

// Every patch must rebuild its file and stay within a budget. Small edits, swaps and repeats cost
// a few hundred bytes. Code with shifted addresses costs an eighth of its 64 KiB. Unrelated noise
// costs its own size plus 300.
TEST(Patch, WhatTheMakerMakesRebuildsTheNewFile) {
    constexpr size_t kCodeSize = size_t{64} * 1024;
    const Bytes old = MakeCode(kCodeSize, 7, UINT32_MAX, 0);
    // The old code with 100 new bytes at 30000, and every address past them moved on.
    Bytes moved = MakeCode(kCodeSize, 7, 30000, 100);
    const Bytes inserted = MakeNoise(100, 99);
    // With the same seed, moved differs from old only in shifted targets. The 100 inserted bytes
    // then move every later slot by 100 as well.
    moved.insert(moved.begin() + 30000, inserted.begin(), inserted.end());
    Bytes swapped(old.begin() + 32768, old.end());
    swapped.insert(swapped.end(), old.begin(), old.begin() + 32768);
    Bytes grown = old;
    grown.insert(grown.end(), old.begin(), old.end());
    const struct {
        const char* name;
        Bytes next;
        size_t mostBytes;  // the largest patch that is good enough
    } cases[] = {
        {"the same file", old, 200},
        {"one byte changed",
         [&] {
             Bytes b = old;
             b[5000] ^= 1;
             return b;
         }(),
         200},
        {"code moved, its addresses changed", moved, kCodeSize / 8},
        {"halves swapped", swapped, 300},
        {"twice the file", grown, 300},
        {"the first half", Bytes(old.begin(), old.begin() + 32768), 200},
        {"an empty file", Bytes(), 200},
        {"another file", MakeNoise(70000, 3), 70000 + 300},
        {"a file of one byte", Bytes{42}, 200},
    };
    for (const auto& c : cases) {
        Bytes patch;
        ASSERT_TRUE(MakePatch(old.data(), old.size(), c.next.data(), c.next.size(), &patch)) << c.name;
        EXPECT_LE(patch.size(), c.mostBytes) << c.name;
        Bytes result;
        EXPECT_EQ(ApplyPatch(old.data(), old.size(), patch.data(), patch.size(),
                             GetPatchResultBound(old.size()), &result),
                  PatchOutcome::kApplied)
            << c.name;
        EXPECT_TRUE(result == c.next) << c.name;
    }
    Bytes patch;
    // GetPatchResultBound(65536) is 262144, so this input is one byte over. MakePatch must refuse
    // it and leave the patch empty, and it must also refuse an empty old file.
    const Bytes tooLarge(4 * old.size() + 1);
    EXPECT_FALSE(MakePatch(old.data(), old.size(), tooLarge.data(), tooLarge.size(), &patch));
    EXPECT_TRUE(patch.empty());
    EXPECT_FALSE(MakePatch(old.data(), 0, old.data(), old.size(), &patch));
}
#endif

// The bound is four times the base, capped at 64 MiB. For example, 16 MiB - 1 gives 64 MiB - 4,
// and UINT64_MAX gives the cap rather than a wrapped product.
TEST(Patch, BoundsTheResultByTheBase) {
    constexpr uint64_t kMiB = uint64_t{1024} * 1024;
    const struct {
        uint64_t base;
        uint64_t bound;
    } cases[] = {
        {0, 0},
        {1, 4},
        {5 * kMiB, 20 * kMiB},
        {16 * kMiB - 1, 64 * kMiB - 4},
        {16 * kMiB, 64 * kMiB},
        {1ull << 40, 64 * kMiB},
        {UINT64_MAX, 64 * kMiB},
    };
    for (const auto& c : cases) EXPECT_EQ(GetPatchResultBound(c.base), c.bound) << c.base;
}

// The patch address is the release address followed by .from-VERSION.tvd. The versions accepted
// here are digits alone, or digits, one dot, digits. An address with a query or fragment, an empty
// address, or a null, empty, dot-ended, two-dot, path, signed or exponent version gives an empty
// string.
TEST(Patch, AddressFollowsTheReleaseAndTheOwnVersion) {
    const struct {
        const char* address;
        const char* ownVersion;
        const char* patchAddress;
    } cases[] = {
        {"http://host/tilvoro-0.2.exe", "0.1", "http://host/tilvoro-0.2.exe.from-0.1.tvd"},
        {"https://cdn.example:8443/r/tilvoro-1.exe", "0.95",
         "https://cdn.example:8443/r/tilvoro-1.exe.from-0.95.tvd"},
        {"http://host/new.exe", "2", "http://host/new.exe.from-2.tvd"},
        {"http://host/new.exe?sig=abc", "0.1", ""},
        {"http://host/new.exe#part", "0.1", ""},
        {"", "0.1", ""},
        {"http://host/new.exe", "", ""},
        {"http://host/new.exe", nullptr, ""},
        {"http://host/new.exe", "0.", ""},
        {"http://host/new.exe", ".1", ""},
        {"http://host/new.exe", "0.1.2", ""},
        {"http://host/new.exe", "0.1/../x", ""},
        {"http://host/new.exe", "-1", ""},
        {"http://host/new.exe", "1e3", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MakePatchAddress(c.address, c.ownVersion), c.patchAddress)
            << c.address << " " << (c.ownVersion != nullptr ? c.ownVersion : "(null)");
    }
}

}  // namespace
