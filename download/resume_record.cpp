#include "download/resume_record.h"

#include <algorithm>
#include <cstdio>

#include "download/file_io.h"
#include "shell/text.h"

namespace {

// The first form names the file by url and that address's validators; the second adds a file
// hash, the address the validators came from, and the verified pieces.
constexpr char kFirstLine[] = "tilvoro resume 1";
constexpr char kSecondFormLine[] = "tilvoro resume 2";
constexpr size_t kCheckDigits = 16;

// FNV-1a over the record's text: cheap, and any torn or altered byte changes it.
uint64_t HashBytes(const char* data, size_t size) {
    uint64_t hash = 14695981039346656037ull;
    for (size_t i = 0; i < size; ++i) {
        hash ^= static_cast<unsigned char>(data[i]);
        hash *= 1099511628211ull;
    }
    return hash;
}

std::string FormatHash(uint64_t hash) {
    char text[kCheckDigits + 1];
    (void)std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

// A decimal number of 1 to 18 digits, no sign, no leading zero but for 0 itself.
bool ReadNumber(const std::string& text, int64_t* value) {
    if (text.empty() || text.size() > 18 || (text.size() > 1 && text[0] == '0')) return false;
    int64_t result = 0;
    for (char c : text) {
        if (!IsDigit(c)) return false;
        result = result * 10 + (c - '0');
    }
    *value = result;
    return true;
}

// Bytes a record line may hold: no control bytes, so no line end hides inside a value.
bool IsLineText(const std::string& text) {
    return std::none_of(text.begin(), text.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// Reads the line that starts at *at and must begin with key and a space; value is the rest.
bool ReadLine(const std::string& text, size_t* at, const std::string& key, std::string* value) {
    const size_t end = text.find('\n', *at);
    if (end == std::string::npos) return false;
    const std::string line = text.substr(*at, end - *at);
    *at = end + 1;
    if (line.compare(0, key.size() + 1, key + " ") != 0) return false;
    *value = line.substr(key.size() + 1);
    return IsLineText(*value);
}

bool ReadRange(const std::string& value, int64_t* from, int64_t* to) {
    const size_t space = value.find(' ');
    if (space == std::string::npos) return false;
    return ReadNumber(value.substr(0, space), from) && ReadNumber(value.substr(space + 1), to);
}

// Reads the lines from *at on that begin with key: at most limit ranges, sorted, disjoint,
// non-empty and below end; anything else was not written by us.
template <typename Range>
bool ReadRanges(const std::string& text, size_t* at, const std::string& key, size_t limit, int64_t end,
                std::vector<Range>* ranges) {
    int64_t previousEnd = 0;
    while (text.compare(*at, key.size() + 1, key + " ") == 0) {
        std::string value;
        Range range{};
        if (ranges->size() >= limit || !ReadLine(text, at, key, &value) ||
            !ReadRange(value, &range.from, &range.to)) {
            return false;
        }
        if (range.from < previousEnd || range.from >= range.to || range.to > end) return false;
        previousEnd = range.to;
        ranges->push_back(range);
    }
    return true;
}

template <typename Range>
void WriteRanges(const std::vector<Range>& ranges, const std::string& key, std::string* text) {
    for (const Range& range : ranges) {
        *text += key + " " + std::to_string(range.from) + " " + std::to_string(range.to) + "\n";
    }
}

bool UsesFirstForm(const ResumeRecord& record) {
    return record.fileHash.empty() && record.validatorSource.empty();
}

// The fields of the second form, read from *at on: a file hash and nothing of validators, or
// validators of another address than url and nothing of pieces.
bool ReadSecondForm(const std::string& text, size_t* at, ResumeRecord* record) {
    std::string pieces;
    if (!ReadLine(text, at, "sha256", &record->fileHash) ||
        !ReadLine(text, at, "source", &record->validatorSource) ||
        !ReadLine(text, at, "etag", &record->etag) ||
        !ReadLine(text, at, "modified", &record->lastModified) || !ReadLine(text, at, "pieces", &pieces) ||
        !ReadNumber(pieces, &record->pieceLength)) {
        return false;
    }
    if (record->fileHash.empty()) {
        return !record->validatorSource.empty() && record->validatorSource != record->url &&
               record->pieceLength == 0;
    }
    if (!IsFileHashText(record->fileHash) || !record->validatorSource.empty() || !record->etag.empty() ||
        !record->lastModified.empty()) {
        return false;
    }
    if (record->pieceLength == 0) return true;
    const int64_t count = (record->length - 1) / record->pieceLength + 1;
    return ReadRanges(text, at, "verified", kMaxVerifiedRanges, count, &record->verified);
}

}  // namespace

std::string MakeResumeRecordPath(const std::string& savePath) {
    return savePath + kResumeRecordSuffix;
}

bool IsStrongEtag(const std::string& etag) {
    if (etag.size() < 2 || etag.front() != '"' || etag.back() != '"') return false;
    for (size_t i = 1; i + 1 < etag.size(); ++i) {
        const auto c = static_cast<unsigned char>(etag[i]);
        // The tag characters: visible ASCII but the quote, and bytes above 0x7F.
        if (c == '"' || c <= 0x20 || c == 0x7F) return false;
    }
    return true;
}

bool IsUsableDate(const std::string& date) {
    if (date.empty() || date.front() == ' ' || date.back() == ' ') return false;
    return std::all_of(date.begin(), date.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

bool HasUsableValidator(const std::string& etag, const std::string& lastModified) {
    return IsStrongEtag(etag) || IsUsableDate(lastModified);
}

bool IsFileHashText(const std::string& text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return IsDigit(c) || (c >= 'a' && c <= 'f'); });
}

std::string FormatResumeRecord(const ResumeRecord& record) {
    const bool first = UsesFirstForm(record);
    std::string text = std::string(first ? kFirstLine : kSecondFormLine) + "\n";
    text += "url " + record.url + "\n";
    text += "length " + std::to_string(record.length) + "\n";
    if (!first) {
        text += "sha256 " + record.fileHash + "\n";
        text += "source " + record.validatorSource + "\n";
    }
    text += "etag " + record.etag + "\n";
    text += "modified " + record.lastModified + "\n";
    if (!first) {
        text += "pieces " + std::to_string(record.pieceLength) + "\n";
        WriteRanges(record.verified, "verified", &text);
    }
    WriteRanges(record.missing, "missing", &text);
    text += "check " + FormatHash(HashBytes(text.data(), text.size())) + "\n";
    return text;
}

bool ParseResumeRecord(const char* data, size_t size, ResumeRecord* out) {
    if (size > kMaxResumeRecordSize) return false;
    const std::string text(data, size);
    // The check line closes the record; everything before it is what it sums up.
    const std::string checkKey = "check ";
    if (size < checkKey.size() + kCheckDigits + 1 || text.back() != '\n') return false;
    const size_t checkAt = size - (checkKey.size() + kCheckDigits + 1);
    if (text.compare(checkAt, checkKey.size(), checkKey) != 0) return false;
    if (checkAt > 0 && text[checkAt - 1] != '\n') return false;
    if (text.substr(checkAt + checkKey.size(), kCheckDigits) != FormatHash(HashBytes(data, checkAt)))
        return false;

    ResumeRecord record;
    size_t at = 0;
    const size_t firstEnd = text.find('\n');
    const std::string form = text.substr(0, firstEnd);
    if (form != kFirstLine && form != kSecondFormLine) return false;
    at = firstEnd + 1;
    std::string length;
    if (!ReadLine(text, &at, "url", &record.url) || record.url.empty() ||
        !ReadLine(text, &at, "length", &length) || !ReadNumber(length, &record.length) ||
        record.length <= 0) {
        return false;
    }
    if (form == kSecondFormLine) {
        if (!ReadSecondForm(text, &at, &record)) return false;
    } else if (!ReadLine(text, &at, "etag", &record.etag) ||
               !ReadLine(text, &at, "modified", &record.lastModified)) {
        return false;
    }
    if (!record.etag.empty() && !IsStrongEtag(record.etag)) return false;
    if (!record.lastModified.empty() && !IsUsableDate(record.lastModified)) return false;
    // Without a file hash the copy is known by its validators alone.
    if (record.fileHash.empty() && !HasUsableValidator(record.etag, record.lastModified)) return false;
    if (!ReadRanges(text, &at, "missing", kMaxMissingRanges, record.length, &record.missing) || at != checkAt)
        return false;
    *out = record;
    return true;
}

std::vector<PieceRange> JoinMarkedPieces(const std::vector<bool>& marked) {
    std::vector<PieceRange> ranges;
    for (size_t piece = 0; piece < marked.size(); ++piece) {
        if (!marked[piece]) continue;
        const auto index = static_cast<int64_t>(piece);
        if (!ranges.empty() && ranges.back().to == index) {
            ranges.back().to = index + 1;
        } else if (ranges.size() < kMaxVerifiedRanges) {
            ranges.push_back(PieceRange{index, index + 1});
        } else {
            break;
        }
    }
    return ranges;
}

std::vector<bool> MarkPieces(const std::vector<PieceRange>& ranges, int64_t count) {
    std::vector<bool> marked(static_cast<size_t>(std::max<int64_t>(count, 0)), false);
    for (const PieceRange& range : ranges) {
        for (int64_t piece = std::max<int64_t>(range.from, 0); piece < range.to && piece < count; ++piece)
            marked[static_cast<size_t>(piece)] = true;
    }
    return marked;
}

std::vector<ByteRange> SplitMissingRanges(const std::vector<ByteRange>& missing, int count,
                                          int64_t minPiece) {
    std::vector<ByteRange> pieces = missing;
    while (static_cast<int>(pieces.size()) < count) {
        const auto largest = std::max_element(
            pieces.begin(), pieces.end(),
            [](const ByteRange& a, const ByteRange& b) { return a.to - a.from < b.to - b.from; });
        if (largest == pieces.end() || largest->to - largest->from < 2 * std::max<int64_t>(minPiece, 1))
            break;
        const int64_t middle = largest->from + (largest->to - largest->from) / 2;
        const ByteRange second{middle, largest->to};
        largest->to = middle;
        pieces.insert(largest + 1, second);
    }
    return pieces;
}

namespace {
// Reads the record of savePath; kUsable when it parses, names what names says, and the save
// file exists at the recorded length with something still missing.
template <typename Names>
FoundRecord LoadRecord(const std::string& savePath, const Names& names, ResumeRecord* out) {
    std::string bytes;
    int64_t size = 0;
    const std::string path = MakeResumeRecordPath(savePath);
    if (!ReadSmallFile(path.c_str(), kMaxResumeRecordSize, &bytes)) {
        return ProbeFile(path.c_str(), &size) ? FoundRecord::kUnusable : FoundRecord::kNone;
    }
    ResumeRecord record;
    if (!ParseResumeRecord(bytes.data(), bytes.size(), &record) || !names(record) || record.missing.empty() ||
        !ProbeFile(savePath.c_str(), &size) || size != record.length) {
        return FoundRecord::kUnusable;
    }
    *out = record;
    return FoundRecord::kUsable;
}
}  // namespace

FoundRecord LoadResumeRecord(const std::string& savePath, const std::string& url, ResumeRecord* out) {
    return LoadRecord(
        savePath, [&url](const ResumeRecord& record) { return record.url == url; }, out);
}

bool NamesFile(const ResumeRecord& record, const FileIdentity& file) {
    if (file.fileHash.empty()) return record.fileHash.empty() && record.url == file.url;
    return record.fileHash == file.fileHash && (file.length < 0 || record.length == file.length);
}

FoundRecord LoadResumeRecordOf(const std::string& savePath, const FileIdentity& file, ResumeRecord* out) {
    return LoadRecord(
        savePath, [&file](const ResumeRecord& record) { return NamesFile(record, file); }, out);
}

bool SaveResumeRecord(const std::string& savePath, const ResumeRecord& record) {
    return ReplaceFileWith(MakeResumeRecordPath(savePath).c_str(),
                           (savePath + kResumeRecordNewSuffix).c_str(), FormatResumeRecord(record));
}

void RemoveResumeFiles(const std::string& savePath, bool withData) {
    // The data goes first: should this stop half-way, a record without its file reads as unusable
    // and is cleared by the next task, while a file without its record would read as foreign.
    if (withData) RemoveFileAt(savePath.c_str());
    RemoveFileAt(MakeResumeRecordPath(savePath).c_str());
    RemoveFileAt((savePath + kResumeRecordNewSuffix).c_str());
}
