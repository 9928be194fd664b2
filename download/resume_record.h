// The resume record: which bytes of a save file are still missing and which server copy the
// stored ones came from, kept in a small file beside the save file so that a later task can fetch
// only what is missing. The record is read back from disk, so its parser takes untrusted bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Bytes [from, to) of the file.
struct ByteRange {
    int64_t from;
    int64_t to;
};

struct ResumeRecord {
    std::string url;           // the task's address, as given
    int64_t length = 0;        // the whole file's length
    std::string etag;          // the copy's strong entity tag, quotes included; empty: none
    std::string lastModified;  // the copy's Last-Modified date; empty: none
    // Sorted, disjoint and non-empty; every byte outside them is stored in the file.
    std::vector<ByteRange> missing;
};

// The record's path for a save file: the save path and this suffix.
constexpr char kResumeRecordSuffix[] = ".resume";
// Where a new record is written before it is moved over the old one.
constexpr char kResumeRecordNewSuffix[] = ".resume.new";
// The most missing ranges a record holds: one per segment of a task at most.
constexpr size_t kMaxMissingRanges = 64;
// The largest record the parser reads; an address is at most a few kilobytes.
constexpr size_t kMaxResumeRecordSize = 16384;

std::string MakeResumeRecordPath(const std::string& savePath);
// A strong entity tag: one quoted string of tag characters, no W/ in front.
bool IsStrongEtag(const std::string& etag);
// A Last-Modified value the record can carry: printable ASCII without leading or trailing blanks.
bool IsUsableDate(const std::string& date);
// The copy can be resumed: it has a strong entity tag or a usable date.
bool HasUsableValidator(const std::string& etag, const std::string& lastModified);

// The record's bytes, ending in a check line over everything before it.
std::string FormatResumeRecord(const ResumeRecord& record);
// False for anything FormatResumeRecord would not have written for a usable record: a foreign,
// torn, truncated or altered file.
bool ParseResumeRecord(const char* data, size_t size, ResumeRecord* out);

// The missing ranges cut into at most count pieces for as many connections: the largest piece
// is halved while there is room, and no piece is cut below minPiece bytes.
std::vector<ByteRange> SplitMissingRanges(const std::vector<ByteRange>& missing, int count, int64_t minPiece);

// What a task finds beside its save file.
enum class FoundRecord { kNone, kUnusable, kUsable };
// Reads the record of savePath. kUsable: it parses, names url, and the save file exists at the
// recorded length with something still missing. kUnusable: a record is there but cannot be
// trusted, or describes another address or file.
FoundRecord LoadResumeRecord(const std::string& savePath, const std::string& url, ResumeRecord* out);
// Writes the record of savePath in one step; the caller has flushed the data it claims.
bool SaveResumeRecord(const std::string& savePath, const ResumeRecord& record);
// Removes the record of savePath and any half-written new one; with the data, the save file too.
void RemoveResumeFiles(const std::string& savePath, bool withData);
