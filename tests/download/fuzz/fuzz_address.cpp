// Addresses, redirect targets and file names: whatever comes in, an accepted address is well
// formed and a save name never leaves its folder.
#include <cstddef>
#include <cstdint>
#include <string>

#include "download/address.h"
#include "download/file_name.h"
#include "download/reply.h"
#include "download/request.h"

namespace {
void CheckAddress(const Address& address) {
    if (address.hostName.empty() || address.port < 1 || address.port > 65535) __builtin_trap();
    if (address.path.empty() || address.path[0] != '/') __builtin_trap();
    if (address.hostPart.find('/') != std::string::npos) __builtin_trap();
    const std::string path = MakeRequestPath(address.path);
    if (path.size() > 1023) __builtin_trap();
    for (const char c : path) {
        if (static_cast<unsigned char>(c) <= ' ' || c == '\x7f') __builtin_trap();
    }
    if (HasControlBytes(address.text)) __builtin_trap();
    RequestOptions options;
    options.referer = MakeDefaultReferer(address.text);
    const std::string request = BuildRequest(address, options);
    if (request.compare(request.size() - 4, 4, "\r\n\r\n") != 0) __builtin_trap();
    // Only CR LF ends a line of the request, and it holds no other control byte.
    for (size_t i = 0; i < request.size(); ++i) {
        const char c = request[i];
        if (c == '\r' && (i + 1 >= request.size() || request[i + 1] != '\n')) __builtin_trap();
        if (c == '\n' && (i == 0 || request[i - 1] != '\r')) __builtin_trap();
        if (c != '\r' && c != '\n' && HasControlBytes(std::string(1, c))) __builtin_trap();
    }
}

void CheckName(const std::string& name) {
    if (name == "." || name == "..") __builtin_trap();
    for (char c : name) {
        if (IsPathSeparator(c) || c == ':') __builtin_trap();
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    // The first line is an address, the rest a Location value.
    const size_t split = input.find('\n');
    const std::string first = input.substr(0, split);
    const std::string second = split == std::string::npos ? std::string() : input.substr(split + 1);
    Address address;
    if (ParseAddress(first, &address)) {
        CheckAddress(address);
        Address next;
        if (ResolveLocation(address, second, &next)) CheckAddress(next);
    }
    CheckName(ChooseFileName(first, second));
    CheckName(MakeSafeFileName(input));
    std::string renamed;
    if (MakeRenamedPath(input, &renamed) && (renamed.size() > kMaxSavePath || renamed == input)) {
        __builtin_trap();
    }
    return 0;
}
