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

// Pieces [from, to) of the file, by index.
struct PieceRange {
    int64_t from;
    int64_t to;
};

// What a record names the file by: with a Metalink's whole-file hash, that hash and the length (a
// copy is the same file wherever it comes from); otherwise the task's address, the copy then being
// told by its validators.
struct FileIdentity {
    std::string url;
    std::string fileHash;  // 64 lowercase hexadecimal digits; empty: none
    int64_t length = -1;   // the Metalink's size; -1: not given
};

struct ResumeRecord {
    std::string url;     // the task's address, as given
    int64_t length = 0;  // the whole file's length
    // The copy's strong entity tag, quotes included, and its Last-Modified date, as the source that
    // fixed the file sent them; empty: none. A record with a file hash carries neither.
    std::string etag;
    std::string lastModified;
    // Sorted, disjoint and non-empty; every byte outside them is stored in the file.
    std::vector<ByteRange> missing;
    std::string fileHash;  // as FileIdentity's; empty: the record names the file by url and validators
    // The address whose replies gave etag and lastModified, where it is not url; empty: url.
    std::string validatorSource;
    // With a file hash and piece hashes: the piece length, and the pieces stored and checked against
    // their hashes, sorted, disjoint and non-empty. Zero and none otherwise.
    int64_t pieceLength = 0;
    std::vector<PieceRange> verified;
};

// The record's path for a save file: the save path and this suffix.
constexpr char kResumeRecordSuffix[] = ".resume";
// Where a new record is written before it is moved over the old one.
constexpr char kResumeRecordNewSuffix[] = ".resume.new";
// The most missing ranges a record holds: one per segment of a task at most.
constexpr size_t kMaxMissingRanges = 64;
// The most runs of verified pieces a record holds; a later run is left out (its pieces are then
// checked again at resume).
constexpr size_t kMaxVerifiedRanges = 256;
// The largest record the parser reads; an address is at most a few kilobytes.
constexpr size_t kMaxResumeRecordSize = 16384;

std::string MakeResumeRecordPath(const std::string& savePath);
// A strong entity tag: one quoted string of tag characters, no W/ in front.
bool IsStrongEtag(const std::string& etag);
// A Last-Modified value the record can carry: printable ASCII without leading or trailing blanks.
bool IsUsableDate(const std::string& date);
// The copy can be resumed: it has a strong entity tag or a usable date.
bool HasUsableValidator(const std::string& etag, const std::string& lastModified);

// A file hash as records carry it: 64 lowercase hexadecimal digits.
bool IsFileHashText(const std::string& text);

// The record's bytes, ending in a check line over everything before it. A record named by url
// and validators of that address is written in the first form (version 1); one with a file hash,
// or with validators of another address, in the second.
std::string FormatResumeRecord(const ResumeRecord& record);
// False for anything FormatResumeRecord would not have written for a usable record: a foreign,
// torn, truncated or altered file. Both forms are read.
bool ParseResumeRecord(const char* data, size_t size, ResumeRecord* out);

// The runs of marked pieces, at most kMaxVerifiedRanges of them, the first ones.
std::vector<PieceRange> JoinMarkedPieces(const std::vector<bool>& marked);
// The pieces of count that ranges name, marked; those past count are left out.
std::vector<bool> MarkPieces(const std::vector<PieceRange>& ranges, int64_t count);

// The missing ranges cut into at most count pieces for as many connections: the largest piece
// is halved while there is room, and no piece is cut below minPiece bytes.
std::vector<ByteRange> SplitMissingRanges(const std::vector<ByteRange>& missing, int count, int64_t minPiece);

// What a task finds beside its save file.
enum class FoundRecord { kNone, kUnusable, kUsable };
// Reads the record of savePath. kUsable: it parses, names url, and the save file exists at the
// recorded length with something still missing. kUnusable: a record is there but cannot be
// trusted, or describes another address or file. For a caller that keeps or removes the
// downloads of an address, whatever their identity.
FoundRecord LoadResumeRecord(const std::string& savePath, const std::string& url, ResumeRecord* out);
// As LoadResumeRecord, for a task: the record must name the task's file. With a file hash, by
// that hash and the length, whatever the address; without, by the address, and a record named by a
// hash is not the task's.
FoundRecord LoadResumeRecordOf(const std::string& savePath, const FileIdentity& file, ResumeRecord* out);
// Whether a record that parses names the file.
bool NamesFile(const ResumeRecord& record, const FileIdentity& file);
// Writes the record of savePath in one step; the caller has flushed the data it claims.
bool SaveResumeRecord(const std::string& savePath, const ResumeRecord& record);
// Removes the record of savePath and any half-written new one; with the data, the save file too.
void RemoveResumeFiles(const std::string& savePath, bool withData);
