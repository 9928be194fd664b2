// Metalink v4 documents (RFC 5854): one file's addresses, size and SHA-256 hashes, whole and by
// piece, read with expat; and the SHA-256 checks of pieces and of the whole file, with libsodium.
// A Metalink file comes from a server or a user, so the reader takes untrusted bytes: every count
// and text is bounded, and a document that does not describe one usable file is refused.
#pragma once

#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "download/file_io.h"
#include "download/resume_record.h"

// The largest document read; 32768 piece hashes and 64 long addresses fit well within it.
constexpr size_t kMaxMetalinkSize = 4 * 1024 * 1024;
// The most url elements a document may hold, usable or not.
constexpr size_t kMaxMetalinkUrls = 64;
// The most hashes one pieces element may hold.
constexpr size_t kMaxMetalinkPieces = 32768;
// The longest address, file name and location text kept.
constexpr size_t kMaxMetalinkUrlLength = 4096;
constexpr size_t kMaxMetalinkNameLength = 1024;
constexpr size_t kMaxMetalinkLocationLength = 16;
// The deepest nesting of elements read: the format itself needs four levels.
constexpr int kMaxMetalinkDepth = 32;
// A url without a priority comes after every url with one (RFC 5854 allows 1 to 999999).
constexpr int32_t kLowestMetalinkPriority = 999999;

using Sha256Digest = std::array<uint8_t, crypto_hash_sha256_BYTES>;

struct MetalinkSource {
    std::string url;       // an http or https address ParseAddress takes
    int32_t priority;      // 1 most preferred, kLowestMetalinkPriority when none was given
    std::string location;  // the country code given, empty when none
};

// The one file a document describes. Only SHA-256 hashes are kept; other types are ignored, so a
// file may have no hash at all: it is then valid but cannot be verified.
struct Metalink {
    std::string name;
    int64_t size = -1;                    // -1: not given
    std::vector<MetalinkSource> sources;  // by priority, document order among equals; never empty
    bool hasFileHash = false;
    Sha256Digest fileHash{};
    int64_t pieceLength = 0;  // 0: no piece hashes; else size is known and pieceHashes covers it
    std::vector<Sha256Digest> pieceHashes;
};

enum class MetalinkError {
    kNone,
    kTooLarge,            // the document, its nesting or one of its texts exceeds its bound
    kBadXml,              // not well-formed XML, a document type declaration, or markup inside a text
    kNotMetalink4,        // the root is not RFC 5854's metalink element (Metalink 3 among others)
    kNoFileEntry,         // no file element
    kSeveralFiles,        // more than one file element: a task fetches exactly one file
    kBadName,             // the file has no name
    kBadSize,             // the size is not a whole number of bytes
    kRepeated,            // the size, the SHA-256 hash or the SHA-256 piece list given twice
    kBadHash,             // a SHA-256 hash that is not 64 hexadecimal digits
    kBadPriority,         // a priority outside 1 to 999999
    kTooManyUrls,         // more than kMaxMetalinkUrls url elements
    kNoUsableUrl,         // no http or https address
    kTooManyPieces,       // more than kMaxMetalinkPieces piece hashes
    kBadPieceLength,      // a SHA-256 piece list whose length is missing, zero or not a number
    kPieceCountMismatch,  // piece hashes without a size, or not ceil(size / length) of them
};

// What is wrong, in a few words for a message.
const char* DescribeMetalinkError(MetalinkError error);
// Reads a Metalink v4 document of one file. On failure *out is unspecified.
MetalinkError ParseMetalink(const char* text, size_t size, Metalink* out);

// The number of pieces of pieceLength bytes (the last may be shorter) a file of size bytes has.
int64_t CountPieces(int64_t size, int64_t pieceLength);
// Bytes [from, to) of piece index, which must be below CountPieces of the record.
ByteRange FindPieceRange(const Metalink& metalink, int64_t index);
Sha256Digest HashSha256(const void* data, size_t size);
// The digest as 64 lowercase hexadecimal digits.
std::string FormatSha256Text(const Sha256Digest& digest);
// Whether bytes are piece index of the file exactly: the piece's length and its hash.
bool CheckPiece(const Metalink& metalink, int64_t index, const void* data, size_t size);

// Whether the first length bytes of file, read back, have the hash expected.
bool HashFileMatches(FileHandle file, int64_t length, const Sha256Digest& expected);

// The whole file's hash, from its bytes in order.
struct Sha256Stream {
    crypto_hash_sha256_state state;
};
void StartSha256(Sha256Stream* stream);
void AddToSha256(Sha256Stream* stream, const void* data, size_t size);
Sha256Digest FinishSha256(Sha256Stream* stream);
