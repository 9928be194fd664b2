// Downloaded files from a hostile server: the program check must never read past the bytes it is
// given, and what it accepts must be the program it promises.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "update/program_image.h"

namespace {
uint32_t Read32(const uint8_t* p) {
    uint32_t value = 0;
    std::memcpy(&value, p, sizeof(value));  // the fuzzing hosts are little-endian, as PE is
    return value;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly size bytes, so that the sanitizer sees any read past the head.
    const std::vector<uint8_t> head(data, data + size);
    const uint8_t* bytes = head.empty() ? nullptr : head.data();
    for (const uint16_t machine : {kImageMachineI386, kImageMachineAmd64}) {
        if (!IsProgramImageFor(bytes, size, size, machine, kImageSubsystemWindowsGui)) continue;
        if (size < 64 || bytes[0] != 'M' || bytes[1] != 'Z') __builtin_trap();
        const uint32_t peOffset = Read32(bytes + 0x3C);
        if (peOffset < 64 || uint64_t{peOffset} + 24 > size) __builtin_trap();
        if (std::memcmp(bytes + peOffset, "PE\0\0", 4) != 0) __builtin_trap();
        if ((bytes[peOffset + 4] | (bytes[peOffset + 5] << 8)) != machine) __builtin_trap();
        // The same head in a longer file is still a program; in a shorter one it claims too much.
        if (!IsProgramImageFor(bytes, size, uint64_t{size} + 1, machine, kImageSubsystemWindowsGui))
            __builtin_trap();
    }
    return 0;
}
