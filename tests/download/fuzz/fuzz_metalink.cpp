// Metalink files, which a server sends and anyone may have written: the reader must never read
// past its input nor take more than its bounds, and what it accepts must describe one file the
// service can fetch and check.
#include <cstddef>
#include <cstdint>

#include "download/address.h"
#include "download/metalink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Metalink metalink;
    if (ParseMetalink(reinterpret_cast<const char*>(data), size, &metalink) != MetalinkError::kNone) return 0;
    if (metalink.name.empty() || metalink.name.size() > kMaxMetalinkNameLength) __builtin_trap();
    if (metalink.sources.empty() || metalink.sources.size() > kMaxMetalinkUrls) __builtin_trap();
    int32_t previousPriority = 1;
    for (const MetalinkSource& source : metalink.sources) {
        Address address;
        if (!ParseAddress(source.url, &address)) __builtin_trap();
        if (address.scheme != AddressScheme::kHttp && address.scheme != AddressScheme::kHttps)
            __builtin_trap();
        if (source.priority < previousPriority || source.priority > kLowestMetalinkPriority) __builtin_trap();
        previousPriority = source.priority;
    }
    if (metalink.pieceLength == 0) {
        if (!metalink.pieceHashes.empty()) __builtin_trap();
        return 0;
    }
    if (metalink.size < 0 || metalink.pieceLength < 0) __builtin_trap();
    const int64_t count = CountPieces(metalink.size, metalink.pieceLength);
    if (count != static_cast<int64_t>(metalink.pieceHashes.size()) ||
        count > static_cast<int64_t>(kMaxMetalinkPieces)) {
        __builtin_trap();
    }
    // The pieces cover the file exactly, in order.
    int64_t end = 0;
    for (int64_t index = 0; index < count; ++index) {
        const ByteRange range = FindPieceRange(metalink, index);
        if (range.from != end || range.to <= range.from || range.to > metalink.size) __builtin_trap();
        end = range.to;
    }
    if (end != metalink.size) __builtin_trap();
    return 0;
}
