// Signed updates: reading minisign's public key line and signature text, and checking a
// downloaded program against them with libsodium. Platform-free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr size_t kKeyIdSize = 8;
constexpr size_t kPublicKeySize = 32;
constexpr size_t kSignatureSize = 64;
// The longest signature text taken in; minisign's own for a short trusted comment is under 400 bytes.
constexpr size_t kMaxSignatureText = 4096;
// A signed file's signature is at the file's address with this added.
constexpr char kSignatureSuffix[] = ".minisig";

struct UpdatePublicKey {
    uint8_t keyId[kKeyIdSize];
    uint8_t key[kPublicKeySize];
};

struct UpdateSignature {
    bool prehashed;  // "ED": over the BLAKE2b-512 hash of the file; false for the legacy "Ed"
    uint8_t keyId[kKeyIdSize];
    uint8_t signature[kSignatureSize];
    std::string trustedComment;  // the text after "trusted comment: ", without its line end
    uint8_t globalSignature[kSignatureSize];
};

enum class SignatureCheck {
    kPassed,
    kUnreadable,          // the text, a line or a base64 value is not as minisign writes it
    kLegacyForm,          // signed over the whole file ("Ed"), not over its hash
    kOtherKey,            // made with a key of another key id
    kBadGlobalSignature,  // the trusted comment is not the one that was signed
    kOtherVersion,        // the trusted comment names no version, or another one
    kBadSignature,        // the file's bytes are not the ones that were signed
};

// The base64 line of a minisign public key ("Ed", key id, key): 56 characters, nothing else.
bool ReadUpdatePublicKey(const char* base64Line, UpdatePublicKey* key);

// A signature as minisign writes it: "untrusted comment: " line, base64 of the algorithm, key id
// and signature, "trusted comment: " line, base64 of the global signature. Lines end in LF or
// CR LF; the last line end may be missing. Known algorithms only ("ED" and the legacy "Ed").
bool ReadUpdateSignature(const char* text, size_t size, UpdateSignature* signature);

// The value of the one field that starts with name ("version:") in a trusted comment whose fields
// are separated by blanks or tabs; false when there is no such field or more than one.
bool FindTrustedField(const std::string& trustedComment, const char* name, std::string* value);
// The one field "version:V".
bool FindTrustedVersion(const std::string& trustedComment, std::string* version);

// Who signed, without the file: the prehashed form, the key id and the global signature over the
// trusted comment.
SignatureCheck CheckSignatureOrigin(const UpdateSignature& signature, const UpdatePublicKey& key);

// Everything that does not need the file: the origin and a trusted version that reads (as a
// settings file's version is read) as expectedVersion.
SignatureCheck CheckSignatureText(const UpdateSignature& signature, const UpdatePublicKey& key,
                                  float expectedVersion);

// The file's bytes, hashed piece by piece, against a prehashed signature. A file that cannot be
// read counts as a bad signature.
SignatureCheck CheckSignedFile(const char* path, const uint8_t (&signature)[kSignatureSize],
                               const uint8_t (&publicKey)[kPublicKeySize]);
// The same for bytes held in memory.
SignatureCheck CheckSignedBytes(const std::string& bytes, const uint8_t (&signature)[kSignatureSize],
                                const uint8_t (&publicKey)[kPublicKeySize]);
