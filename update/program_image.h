// Whether a downloaded file is a Windows program this machine can run: read from the file's
// first bytes alone (the PE headers), without trusting any of them. Platform-free.
#pragma once

#include <cstddef>
#include <cstdint>

// The machine types and the subsystem of the PE format that the program can be.
constexpr uint16_t kImageMachineI386 = 0x014C;
constexpr uint16_t kImageMachineAmd64 = 0x8664;
constexpr uint16_t kImageSubsystemWindowsGui = 2;

// The machine this build's program runs as, fixed by the compiler: the shipped program is i386,
// the form built for 64-bit Wine is AMD64.
#if defined(__x86_64__) || defined(_M_X64)
constexpr uint16_t kOwnImageMachine = kImageMachineAmd64;
#else
constexpr uint16_t kOwnImageMachine = kImageMachineI386;
#endif

// How much of the file's start holds every header the check reads; headers that reach further
// are not a program the check accepts.
constexpr size_t kProgramImageHeadSize = 64 * 1024;

// True when head (the first bytes of a file of fileSize bytes, at most kProgramImageHeadSize of
// them) is a well-formed PE program for machine with the given subsystem: "MZ", a PE header at
// a sane offset inside head, the machine, an executable that is not a DLL, the optional header
// that fits the machine, and a section table inside head whose sections' bytes lie inside the file.
bool IsProgramImageFor(const uint8_t* head, size_t headSize, uint64_t fileSize, uint16_t machine,
                       uint16_t subsystem);
