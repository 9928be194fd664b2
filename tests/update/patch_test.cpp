// Applying an update's patch, over the fixtures zstd made as the publisher's kit does
// (tests/update/patch/make-fixtures) and changed copies of them; and the patch's address.
#include "update/patch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

// Readable names in failure messages.
void PrintTo(PatchOutcome outcome, std::ostream* out) {
    static const char* const kNames[] = {"kApplied", "kDamaged", "kTooLarge", "kNoMemory"};
    *out << kNames[static_cast<int>(outcome)];
}

namespace {

using Bytes = std::vector<uint8_t>;

const std::string kFixtures = TILVORO_UPDATE_TEST_DATA "/patch/";

Bytes ReadFixture(const char* name) {
    std::ifstream in(kFixtures + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct PatchCase {
    const char* name;
    const char* patchFile;
    // Changes the patch or the base before the patch is applied.
    std::function<void(Bytes* patch, Bytes* base)> change;
    uint64_t maxResultSize;  // 0: the bound for the base
    PatchOutcome expected;
};

TEST(Patch, AppliesOnlyAWholePatchToItsOwnBase) {
    const Bytes base = ReadFixture("base.bin");
    const Bytes wanted = ReadFixture("new.bin");
    const auto keep = [](Bytes*, Bytes*) {};
    const auto cutTo = [](size_t size) { return [size](Bytes* patch, Bytes*) { patch->resize(size); }; };
    const auto flipPatchByte = [](size_t from_end) {
        return [from_end](Bytes* patch, Bytes*) { (*patch)[patch->size() - from_end] ^= 0x01; };
    };
    const PatchCase cases[] = {
        {"good", "good.zst", keep, 0, PatchOutcome::kApplied},
        {"good at exactly its size", "good.zst", keep, wanted.size(), PatchOutcome::kApplied},
        {"made from another release", "other-base.zst", keep, 0, PatchOutcome::kDamaged},
        {"own base changed in one byte", "good.zst", [](Bytes*, Bytes* b) { (*b)[12000] ^= 0x40; }, 0,
         PatchOutcome::kDamaged},
        {"own base shorter", "good.zst", [](Bytes*, Bytes* b) { b->resize(8192); }, 0,
         PatchOutcome::kDamaged},
        {"cut by its last byte", "good.zst", [](Bytes* p, Bytes*) { p->pop_back(); }, 0,
         PatchOutcome::kDamaged},
        {"cut in half", "good.zst", cutTo(71), 0, PatchOutcome::kDamaged},
        {"header only", "good.zst", cutTo(6), 0, PatchOutcome::kDamaged},
        {"empty", "good.zst", cutTo(0), 0, PatchOutcome::kDamaged},
        {"checksum altered", "good.zst", flipPatchByte(1), 0, PatchOutcome::kDamaged},
        {"block altered", "good.zst", flipPatchByte(40), 0, PatchOutcome::kDamaged},
        {"first block byte altered", "good.zst", [](Bytes* p, Bytes*) { (*p)[20] ^= 0x80; }, 0,
         PatchOutcome::kDamaged},
        {"magic altered", "good.zst", [](Bytes* p, Bytes*) { (*p)[0] ^= 0x01; }, 0, PatchOutcome::kDamaged},
        {"a byte after it", "good.zst", [](Bytes* p, Bytes*) { p->push_back(0); }, 0, PatchOutcome::kDamaged},
        {"twice", "good.zst", [](Bytes* p, Bytes*) { p->insert(p->end(), p->begin(), p->end()); }, 0,
         PatchOutcome::kDamaged},
        {"without its checksum", "no-checksum.zst", keep, 0, PatchOutcome::kDamaged},
        {"the release itself", "new.bin", keep, 0, PatchOutcome::kDamaged},
        {"a skippable frame", "good.zst",
         [](Bytes* p, Bytes*) { *p = Bytes{0x50, 0x2A, 0x4D, 0x18, 0x02, 0x00, 0x00, 0x00, 0xAB, 0xCD}; }, 0,
         PatchOutcome::kDamaged},
        {"result above four times the base", "huge.zst", keep, 0, PatchOutcome::kTooLarge},
        {"result a byte above the bound", "good.zst", keep, wanted.size() - 1, PatchOutcome::kTooLarge},
    };
    for (const PatchCase& c : cases) {
        Bytes patch = ReadFixture(c.patchFile);
        Bytes ownBase = base;
        c.change(&patch, &ownBase);
        const uint64_t bound = c.maxResultSize != 0 ? c.maxResultSize : GetPatchResultBound(ownBase.size());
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

TEST(Patch, AddressFollowsTheReleaseAndTheOwnVersion) {
    const struct {
        const char* address;
        const char* ownVersion;
        const char* patchAddress;
    } cases[] = {
        {"http://host/tilvoro-0.2.exe", "0.1", "http://host/tilvoro-0.2.exe.from-0.1.zst"},
        {"https://cdn.example:8443/r/tilvoro-1.exe", "0.95",
         "https://cdn.example:8443/r/tilvoro-1.exe.from-0.95.zst"},
        {"http://host/new.exe", "2", "http://host/new.exe.from-2.zst"},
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
