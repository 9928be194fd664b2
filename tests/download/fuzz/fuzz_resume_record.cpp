// Resume records from disk, which anything may have written or torn: the parser must never read
// past its input, and what it accepts must be exactly what a task writes, describing a usable file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "download/resume_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    ResumeRecord record;
    if (!ParseResumeRecord(text, size, &record)) return 0;
    // One record has one spelling, so an accepted input is what the writer makes of it.
    if (FormatResumeRecord(record) != std::string(text, size)) __builtin_trap();
    if (record.url.empty() || record.length <= 0) __builtin_trap();
    // Named by its hash, or by its address and a validator the copy can be asked on condition of.
    if (record.fileHash.empty()
            ? !HasUsableValidator(record.etag, record.lastModified) || record.pieceLength != 0
            : !IsFileHashText(record.fileHash) || !record.etag.empty() || !record.lastModified.empty() ||
                  !record.validatorSource.empty()) {
        __builtin_trap();
    }
    if (record.missing.size() > kMaxMissingRanges || record.verified.size() > kMaxVerifiedRanges)
        __builtin_trap();
    if (record.pieceLength < 0 || (record.pieceLength == 0 && !record.verified.empty())) __builtin_trap();
    int64_t previousPiece = 0;
    for (const PieceRange& range : record.verified) {
        if (range.from < previousPiece || range.from >= range.to ||
            range.to > (record.length - 1) / record.pieceLength + 1) {
            __builtin_trap();
        }
        previousPiece = range.to;
    }

    int64_t previousEnd = 0;
    for (const ByteRange& range : record.missing) {
        if (range.from < previousEnd || range.from >= range.to || range.to > record.length) __builtin_trap();
        previousEnd = range.to;
    }
    for (const ByteRange& piece : SplitMissingRanges(record.missing, 64, 20480)) {
        if (piece.from >= piece.to || piece.to > record.length) __builtin_trap();
    }
    return 0;
}
