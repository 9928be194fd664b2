#include "download/resume_record.h"

#include <algorithm>
#include <cstdio>

#include "download/file_io.h"
#include "shell/text.h"

namespace {

constexpr char kFirstLine[] = "tilvoro resume 1";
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

bool ReadRange(const std::string& value, ByteRange* range) {
    const size_t space = value.find(' ');
    if (space == std::string::npos) return false;
    return ReadNumber(value.substr(0, space), &range->from) &&
           ReadNumber(value.substr(space + 1), &range->to);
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

std::string FormatResumeRecord(const ResumeRecord& record) {
    std::string text = std::string(kFirstLine) + "\n";
    text += "url " + record.url + "\n";
    text += "length " + std::to_string(record.length) + "\n";
    text += "etag " + record.etag + "\n";
    text += "modified " + record.lastModified + "\n";
    for (const ByteRange& range : record.missing) {
        text += "missing " + std::to_string(range.from) + " " + std::to_string(range.to) + "\n";
    }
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
    if (text.substr(0, firstEnd) != kFirstLine) return false;
    at = firstEnd + 1;
    std::string length;
    if (!ReadLine(text, &at, "url", &record.url) || record.url.empty() ||
        !ReadLine(text, &at, "length", &length) || !ReadNumber(length, &record.length) ||
        record.length <= 0 || !ReadLine(text, &at, "etag", &record.etag) ||
        !ReadLine(text, &at, "modified", &record.lastModified)) {
        return false;
    }
    if (!record.etag.empty() && !IsStrongEtag(record.etag)) return false;
    if (!record.lastModified.empty() && !IsUsableDate(record.lastModified)) return false;
    if (!HasUsableValidator(record.etag, record.lastModified)) return false;
    int64_t previousEnd = 0;
    while (at < checkAt) {
        std::string value;
        ByteRange range{};
        if (record.missing.size() >= kMaxMissingRanges || !ReadLine(text, &at, "missing", &value) ||
            !ReadRange(value, &range)) {
            return false;
        }
        // Sorted, disjoint, non-empty and inside the file: anything else was not written by us.
        if (range.from < previousEnd || range.from >= range.to || range.to > record.length) return false;
        previousEnd = range.to;
        record.missing.push_back(range);
    }
    if (at != checkAt) return false;
    *out = record;
    return true;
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

FoundRecord LoadResumeRecord(const std::string& savePath, const std::string& url, ResumeRecord* out) {
    std::string bytes;
    int64_t size = 0;
    const std::string path = MakeResumeRecordPath(savePath);
    if (!ReadSmallFile(path.c_str(), kMaxResumeRecordSize, &bytes)) {
        return ProbeFile(path.c_str(), &size) ? FoundRecord::kUnusable : FoundRecord::kNone;
    }
    ResumeRecord record;
    if (!ParseResumeRecord(bytes.data(), bytes.size(), &record) || record.url != url ||
        record.missing.empty() || !ProbeFile(savePath.c_str(), &size) || size != record.length) {
        return FoundRecord::kUnusable;
    }
    *out = record;
    return FoundRecord::kUsable;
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
