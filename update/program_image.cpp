#include "update/program_image.h"

namespace {

constexpr size_t kDosHeaderSize = 64;
constexpr size_t kPeOffsetField = 0x3C;
constexpr size_t kFileHeaderSize = 20;  // after the 4-byte signature
constexpr uint16_t kExecutableImage = 0x0002;
constexpr uint16_t kDll = 0x2000;
constexpr uint16_t kMagicPe32 = 0x010B;
constexpr uint16_t kMagicPe32Plus = 0x020B;
// The optional header up to and including its NumberOfRvaAndSizes field; Subsystem lies at 68
// in both forms.
constexpr size_t kOptionalHeaderMinimumPe32 = 96;
constexpr size_t kOptionalHeaderMinimumPe32Plus = 112;
constexpr size_t kSubsystemField = 68;
constexpr size_t kSectionHeaderSize = 40;
// The loader's own limit on the number of sections.
constexpr uint16_t kMaxSections = 96;

uint16_t Read16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t Read32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

bool IsProgramImageFor(const uint8_t* head, size_t headSize, uint64_t fileSize, uint16_t machine,
                       uint16_t subsystem) {
    if (head == nullptr || headSize > fileSize || headSize < kDosHeaderSize) return false;
    if (head[0] != 'M' || head[1] != 'Z') return false;
    // Offsets are summed in 64 bits, so no header field can make them wrap.
    const uint64_t peOffset = Read32(head + kPeOffsetField);
    if (peOffset < kDosHeaderSize || peOffset + 4 + kFileHeaderSize > headSize) return false;
    const uint8_t* pe = head + peOffset;
    if (pe[0] != 'P' || pe[1] != 'E' || pe[2] != 0 || pe[3] != 0) return false;

    const uint8_t* fileHeader = pe + 4;
    const uint16_t sectionCount = Read16(fileHeader + 2);
    const uint16_t optionalSize = Read16(fileHeader + 16);
    const uint16_t characteristics = Read16(fileHeader + 18);
    if (Read16(fileHeader) != machine) return false;
    if ((characteristics & kExecutableImage) == 0 || (characteristics & kDll) != 0) return false;
    if (sectionCount == 0 || sectionCount > kMaxSections) return false;

    const uint64_t optionalOffset = peOffset + 4 + kFileHeaderSize;
    const uint64_t sectionsOffset = optionalOffset + optionalSize;
    const uint64_t sectionsEnd = sectionsOffset + uint64_t{sectionCount} * kSectionHeaderSize;
    if (sectionsEnd > headSize) return false;
    const uint8_t* optional = head + optionalOffset;
    // Only i386 programs carry the 32-bit optional header; every 64-bit machine has PE32+.
    const uint16_t magic = machine == kImageMachineI386 ? kMagicPe32 : kMagicPe32Plus;
    const size_t minimum =
        magic == kMagicPe32Plus ? kOptionalHeaderMinimumPe32Plus : kOptionalHeaderMinimumPe32;
    if (optionalSize < minimum || Read16(optional) != magic) return false;
    if (Read16(optional + kSubsystemField) != subsystem) return false;

    // A section whose bytes lie past the end is a cut file, whatever the download reported.
    for (uint16_t i = 0; i < sectionCount; ++i) {
        const uint8_t* section = head + sectionsOffset + uint64_t{i} * kSectionHeaderSize;
        const uint64_t rawSize = Read32(section + 16);
        const uint64_t rawOffset = Read32(section + 20);
        if (rawSize != 0 && rawOffset + rawSize > fileSize) return false;
    }
    return true;
}
