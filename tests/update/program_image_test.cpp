// The check that a downloaded file is a program for this machine, over made-up headers that
// differ from a good program in one point each, and over a real program file.
#include "update/program_image.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

// A machine value that matches neither of the two machines the cases are checked against.
constexpr uint16_t kMachineArm64 = 0xAA64;
constexpr uint16_t kSubsystemConsole = 3;
// OR-ed onto an executable's characteristics to make the "DLL" cases, so they differ from a good
// program only in this bit.
constexpr uint16_t kDllCharacteristic = 0x2000;

// The defaults describe a good x86-64 GUI program, and each failing case changes one field.
// MakeImage reads magic to size the optional header: 0x010B gives 224 bytes, the 32-bit header in
// the case labels, and anything else gives 240.
struct ImageShape {
    uint16_t machine = kImageMachineAmd64;
    uint16_t magic = 0x020B;
    uint16_t characteristics = 0x0022;  // executable, large-address aware
    uint16_t subsystem = kImageSubsystemWindowsGui;
    uint32_t peOffset = 0x80;
    uint16_t sectionCount = 3;
    uint32_t lastSectionEnd = 0x1400;  // where the last section's bytes end
};

// Writes little-endian, low byte first. The two bytes at `at` must lie inside the vector.
void Put16(std::vector<uint8_t>* bytes, size_t at, uint16_t value) {
    (*bytes)[at] = static_cast<uint8_t>(value);
    (*bytes)[at + 1] = static_cast<uint8_t>(value >> 8);
}

// Writes the low half, then the high half, so the four bytes come out little-endian.
void Put32(std::vector<uint8_t>* bytes, size_t at, uint32_t value) {
    Put16(bytes, at, static_cast<uint16_t>(value));
    Put16(bytes, at + 2, static_cast<uint16_t>(value >> 16));
}

// A program file as a linker lays it out: DOS header, PE header, optional header, section
// table, then the sections' bytes up to 0x1400.
std::vector<uint8_t> MakeImage(const ImageShape& shape) {
    // The size equals the default lastSectionEnd, so a good image's last section ends exactly at
    // the file's end; 0x1401 puts it one byte past.
    std::vector<uint8_t> bytes(0x1400, 0);
    bytes[0] = 'M';
    bytes[1] = 'Z';
    Put32(&bytes, 0x3C, shape.peOffset);
    const size_t pe = shape.peOffset;
    // An offset with no room for the headers gets only "MZ" and the offset. For example, 0x2000 +
    // 0x200 exceeds 0x1400, so no PE header is written.
    if (pe + 0x200 > bytes.size()) return bytes;
    std::memcpy(&bytes[pe], "PE\0\0", 4);
    const uint16_t optionalSize = shape.magic == 0x010B ? 224 : 240;
    Put16(&bytes, pe + 4, shape.machine);
    Put16(&bytes, pe + 6, shape.sectionCount);
    Put16(&bytes, pe + 20, optionalSize);
    Put16(&bytes, pe + 22, shape.characteristics);
    Put16(&bytes, pe + 24, shape.magic);
    // The subsystem sits 68 bytes into the optional header for both header sizes.
    Put16(&bytes, pe + 24 + 68, shape.subsystem);
    // The section table follows the optional header: by default 0x80 + 24 + 240 = 0x188.
    const size_t sections = pe + 24 + optionalSize;
    // At most three 40-byte entries are written, with the size at +16 and the offset at +20. A
    // count of 0 writes none, and the 0xFFFF case patches the count after building.
    for (uint16_t i = 0; i < shape.sectionCount && i < 3; ++i) {
        const uint32_t offset = 0x400 + i * 0x400;
        // Sections lie at 0x400, 0x800 and 0xC00, and the last one takes the rest. By default the
        // third is 0x1400 - 0xC00 = 0x800 bytes, ending at 0x1400.
        const uint32_t size = i + 1 == shape.sectionCount ? shape.lastSectionEnd - offset : 0x400;
        Put32(&bytes, sections + i * 40u + 16, size);
        Put32(&bytes, sections + i * 40u + 20, offset);
    }
    return bytes;
}

std::vector<uint8_t> Bytes(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

// Hands over at most kProgramImageHeadSize bytes as the head, but the whole length as the file
// size, and always asks for a GUI program.
bool Check(const std::vector<uint8_t>& file, uint16_t machine) {
    const size_t head = file.size() < kProgramImageHeadSize ? file.size() : kProgramImageHeadSize;
    return IsProgramImageFor(file.data(), head, file.size(), machine, kImageSubsystemWindowsGui);
}

struct ImageCase {
    const char* label;
    std::vector<uint8_t> file;
    bool forI386;
    bool forAmd64;
};

// Only the first two cases are accepted, each for its own machine; every other case is expected to
// fail for both machines.
std::vector<ImageCase> MakeCases() {
    ImageShape i386;
    i386.machine = kImageMachineI386;
    i386.magic = 0x010B;
    i386.characteristics = 0x0102;  // executable, 32-bit machine
    ImageShape amd64;
    std::vector<ImageCase> cases = {
        {"i386 GUI program", MakeImage(i386), true, false},
        {"x86-64 GUI program", MakeImage(amd64), false, true},
    };
    ImageShape shape = amd64;
    shape.machine = kMachineArm64;
    cases.push_back({"ARM64 program", MakeImage(shape), false, false});
    shape = amd64;
    shape.characteristics |= kDllCharacteristic;
    cases.push_back({"DLL", MakeImage(shape), false, false});
    shape = i386;
    shape.characteristics |= kDllCharacteristic;
    cases.push_back({"i386 DLL", MakeImage(shape), false, false});
    shape = amd64;
    shape.characteristics = 0x0020;
    cases.push_back({"object file, not executable", MakeImage(shape), false, false});
    shape = amd64;
    shape.subsystem = kSubsystemConsole;
    cases.push_back({"console program", MakeImage(shape), false, false});
    shape = amd64;
    shape.magic = 0x010B;
    cases.push_back({"x86-64 machine with the 32-bit optional header", MakeImage(shape), false, false});
    shape = i386;
    shape.magic = 0x020B;
    cases.push_back({"i386 machine with the 64-bit optional header", MakeImage(shape), false, false});
    shape = amd64;
    shape.sectionCount = 0;
    cases.push_back({"no sections", MakeImage(shape), false, false});
    shape = amd64;
    shape.lastSectionEnd = 0x1401;
    cases.push_back({"last section past the end of the file", MakeImage(shape), false, false});

    std::vector<uint8_t> file = MakeImage(amd64);
    // The headers stay intact, but the last section, ending at 0x1400, now runs past the file.
    file.resize(0x1000);
    cases.push_back({"program cut short", file, false, false});
    file = MakeImage(amd64);
    // The default headers reach 0x188 + 3 * 40 = 0x200, so 0x100 bytes cut them off.
    file.resize(0x100);
    cases.push_back({"truncated header", file, false, false});
    file = MakeImage(amd64);
    file.resize(0x40);
    cases.push_back({"DOS header only", file, false, false});
    file = MakeImage(amd64);
    // Changes the second byte of "PE" at the default offset 0x80.
    file[0x81] = 'X';
    cases.push_back({"no PE signature", file, false, false});
    file = MakeImage(amd64);
    file[0] = 'Z';
    cases.push_back({"no MZ", file, false, false});
    shape = amd64;
    shape.peOffset = 0x2000;
    cases.push_back({"PE offset past the end", MakeImage(shape), false, false});
    shape.peOffset = 0xFFFFFFF0u;
    cases.push_back({"PE offset that wraps", MakeImage(shape), false, false});
    // Points into the first 0x40 bytes, which the "DOS header only" case treats as the DOS header.
    shape.peOffset = 0x10;
    cases.push_back({"PE offset inside the DOS header", MakeImage(shape), false, false});
    file = MakeImage(amd64);
    // 0x80 + 20 is the optional header's size field. 0xFFFF pushes the section table far beyond
    // the headers.
    Put16(&file, 0x80 + 20, 0xFFFF);
    cases.push_back({"optional header past the headers", file, false, false});
    file = MakeImage(amd64);
    Put16(&file, 0x80 + 20, 100);
    cases.push_back({"optional header too short", file, false, false});
    file = MakeImage(amd64);
    // 0x80 + 6 is the section count. MakeImage wrote three entries, so 0xFFFF claims far more than
    // the headers hold.
    Put16(&file, 0x80 + 6, 0xFFFF);
    cases.push_back({"section table past the headers", file, false, false});

    cases.push_back({"HTML error page",
                     Bytes("<!DOCTYPE html>\n<html><head><title>404 Not Found</title></head>"
                           "<body><h1>Not Found</h1></body></html>\n"),
                     false, false});
    cases.push_back({"MZ and nothing else", Bytes("MZ"), false, false});
    // The padding brings the archive to a program's size, so the file's size alone decides
    // nothing.
    std::vector<uint8_t> zip = Bytes(std::string("PK\3\4\24\0\0\0\10\0", 10));
    zip.resize(0x1400, 0x5A);
    cases.push_back({"zip archive", zip, false, false});
    // An empty vector, so Check passes a zero head and a zero file size.
    cases.push_back({"zero bytes", {}, false, false});
    return cases;
}

TEST(ProgramImage, OnlyAProgramForTheMachineIsTaken) {
    for (const ImageCase& c : MakeCases()) {
        EXPECT_EQ(Check(c.file, kImageMachineI386), c.forI386) << c.label << " (i386)";
        EXPECT_EQ(Check(c.file, kImageMachineAmd64), c.forAmd64) << c.label << " (x86-64)";
    }
}

// The arguments are the head's bytes, the head's length and the whole file's length. Each call
// below breaks one of these.
TEST(ProgramImage, HeadMustBeTheFilesStart) {
    const std::vector<uint8_t> file = MakeImage(ImageShape());
    ASSERT_TRUE(Check(file, kImageMachineAmd64));
    // Claiming more bytes than the file has is no program.
    EXPECT_FALSE(IsProgramImageFor(file.data(), file.size(), file.size() - 1, kImageMachineAmd64,
                                   kImageSubsystemWindowsGui));
    // Headers that lie beyond the bytes handed over are not read.
    EXPECT_FALSE(
        IsProgramImageFor(file.data(), 0x1FF, file.size(), kImageMachineAmd64, kImageSubsystemWindowsGui));
    EXPECT_FALSE(IsProgramImageFor(nullptr, 0, 0, kImageMachineAmd64, kImageSubsystemWindowsGui));
}

#ifdef _WIN32
// This test program, as the linker made it: a console program for the machine it was built for.
TEST(ProgramImage, OwnFileIsAConsoleProgramForThisMachine) {
    wchar_t path[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(nullptr, path, MAX_PATH), 0u);
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The file must be longer than the head, so the full head can be handed over.
    ASSERT_GT(file.size(), kProgramImageHeadSize);
    // Picks whichever of the two checked machines this build is not.
    const uint16_t otherMachine =
        kOwnImageMachine == kImageMachineI386 ? kImageMachineAmd64 : kImageMachineI386;
    // One file is checked three ways: its own machine with console succeeds, while GUI or the
    // other machine fails.
    EXPECT_TRUE(IsProgramImageFor(file.data(), kProgramImageHeadSize, file.size(), kOwnImageMachine,
                                  kSubsystemConsole));
    EXPECT_FALSE(IsProgramImageFor(file.data(), kProgramImageHeadSize, file.size(), kOwnImageMachine,
                                   kImageSubsystemWindowsGui));
    EXPECT_FALSE(
        IsProgramImageFor(file.data(), kProgramImageHeadSize, file.size(), otherMachine, kSubsystemConsole));
}
#endif

}  // namespace
