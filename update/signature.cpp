/*
 * Parses a publisher's public key and signature texts and checks Ed25519 signatures with
 * libsodium. ReadUpdateSignature splits a four-line text into an untrusted comment, a base64 line
 * with the algorithm, key id and signature, a trusted comment, and a base64 global signature.
 * CheckSignatureOrigin then requires the prehashed form and the expected key id, and verifies the
 * global signature over the signature and the trusted comment. CheckSignedFile and
 * CheckSignedBytes hash the content with BLAKE2b and verify the signature over that hash.
 * FindTrustedField takes named fields, such as the version CheckSignatureText compares, out of the
 * trusted comment.
 */
#include "update/signature.h"

#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "update/update_rules.h"

namespace {

constexpr char kUntrustedPrefix[] = "untrusted comment: ";
constexpr char kTrustedPrefix[] = "trusted comment: ";
constexpr char kVersionField[] = "version:";
// The largest BLAKE2b output libsodium offers, 64 bytes; in the prehashed form the signature
// covers this hash rather than the content itself.
constexpr size_t kHashSize = crypto_generichash_BYTES_MAX;
// CheckSignedFile hashes the file in pieces of this size, so a large download never has to fit in
// memory at once.
constexpr size_t kReadPieceSize = size_t{64} * 1024;

// Bytes of the algorithm, key id and signature as the second line encodes them.
constexpr size_t kSignatureLineBytes = 2 + kKeyIdSize + kSignatureSize;
// A public key line holds the same two algorithm bytes and key id, followed by the key where a
// signature line has its signature.
constexpr size_t kPublicKeyLineBytes = 2 + kKeyIdSize + kPublicKeySize;

struct FileCloser {
    // Lets unique_ptr close the file on every return from CheckSignedFile; the result of fclose is
    // dropped.
    void operator()(std::FILE* file) const { static_cast<void>(std::fclose(file)); }
};

bool StartsWith(const char* text, size_t size, const char* prefix) {
    const size_t length = std::strlen(prefix);
    // The size test comes first, so memcmp never reads past the end of the line.
    return size >= length && std::memcmp(text, prefix, length) == 0;
}

// Strict standard base64 with its padding, decoding to exactly size bytes.
bool DecodeBase64(const char* text, size_t length, uint8_t* out, size_t size) {
    size_t decoded = 0;
    // The decode fails when the text holds more than size bytes, because out holds only that many;
    // a shorter decode passes libsodium and is refused by the count below.
    if (sodium_base642bin(out, size, text, length, nullptr, &decoded, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0) {
        return false;
    }
    return decoded == size;
}

// The lines of text; each without its LF and one CR before it. A line end after the last line
// is optional, so "a\n" and "a" are both one line.
std::vector<std::string> SplitLines(const char* text, size_t size) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < size) {
        const void* found = std::memchr(text + start, '\n', size - start);
        const size_t end =
            found != nullptr ? static_cast<size_t>(static_cast<const char*>(found) - text) : size;
        size_t lineEnd = end;
        // A CR is dropped only right before an LF and only when the line is not empty; a last line
        // without an LF keeps any CR at its end. "a\n\n" gives two lines, the second one empty.
        if (found != nullptr && lineEnd > start && text[lineEnd - 1] == '\r') --lineEnd;
        lines.emplace_back(text + start, lineEnd - start);
        // After the last LF, start reaches size, so a text ending in LF yields no extra empty
        // line.
        start = end + 1;
    }
    return lines;
}

bool IsFieldSeparator(char c) {
    return c == ' ' || c == '\t';
}

bool VerifyEd25519(const uint8_t (&signature)[kSignatureSize], const uint8_t* message, size_t size,
                   const uint8_t (&publicKey)[kPublicKeySize]) {
    return crypto_sign_verify_detached(signature, message, size, publicKey) == 0;
}

// A prehashed signature over the BLAKE2b-512 hash of the signed bytes.
SignatureCheck CheckHash(const uint8_t (&hash)[kHashSize], const uint8_t (&signature)[kSignatureSize],
                         const uint8_t (&publicKey)[kPublicKeySize]) {
    // The 64-byte hash stands in place of the message, so the signature must have been made over
    // the hash.
    return VerifyEd25519(signature, hash, kHashSize, publicKey) ? SignatureCheck::kPassed
                                                                : SignatureCheck::kBadSignature;
}

}  // namespace

bool ReadUpdatePublicKey(const char* base64Line, UpdatePublicKey* key) {
    if (base64Line == nullptr) return false;
    uint8_t bytes[kPublicKeyLineBytes];
    // The line must decode to exactly 2 + kKeyIdSize + kPublicKeySize bytes.
    if (!DecodeBase64(base64Line, std::strlen(base64Line), bytes, sizeof(bytes))) return false;
    // Only the "Ed" algorithm bytes are accepted for a key, and key is written only after they
    // pass.
    if (bytes[0] != 'E' || bytes[1] != 'd') return false;
    std::memcpy(key->keyId, bytes + 2, kKeyIdSize);
    std::memcpy(key->key, bytes + 2 + kKeyIdSize, kPublicKeySize);
    return true;
}

bool ReadUpdateSignature(const char* text, size_t size, UpdateSignature* signature) {
    // The length cap is applied before any splitting. A zero byte anywhere is refused, so the
    // trusted comment kept below cannot contain one.
    if (text == nullptr || size > kMaxSignatureText || std::memchr(text, '\0', size) != nullptr) return false;
    const std::vector<std::string> lines = SplitLines(text, size);
    // Exactly four lines: a trailing LF is allowed, but an extra blank line makes five.
    if (lines.size() != 4) return false;
    if (!StartsWith(lines[0].data(), lines[0].size(), kUntrustedPrefix)) return false;
    if (!StartsWith(lines[2].data(), lines[2].size(), kTrustedPrefix)) return false;

    uint8_t bytes[kSignatureLineBytes];
    if (!DecodeBase64(lines[1].data(), lines[1].size(), bytes, sizeof(bytes))) return false;
    // The second byte names the form: "D" is prehashed, and "d" is the form CheckSignatureOrigin
    // later reports as legacy.
    if (bytes[0] != 'E' || (bytes[1] != 'D' && bytes[1] != 'd')) return false;
    // When this returns false, signature may already hold part of the decoded line, so its
    // contents mean nothing then.
    if (!DecodeBase64(lines[3].data(), lines[3].size(), signature->globalSignature, kSignatureSize)) {
        return false;
    }
    signature->prehashed = bytes[1] == 'D';
    std::memcpy(signature->keyId, bytes + 2, kKeyIdSize);
    std::memcpy(signature->signature, bytes + 2 + kKeyIdSize, kSignatureSize);
    // The trusted comment is stored without its prefix, which is exactly the text the global
    // signature covers.
    signature->trustedComment = lines[2].substr(std::strlen(kTrustedPrefix));
    return true;
}

bool FindTrustedField(const std::string& trustedComment, const char* name, std::string* value) {
    const size_t prefixLength = std::strlen(name);
    bool found = false;
    size_t start = 0;
    // Tokens are runs between spaces or tabs; two separators in a row give an empty token, which
    // matches no name.
    while (start < trustedComment.size()) {
        size_t end = start;
        while (end < trustedComment.size() && !IsFieldSeparator(trustedComment[end])) ++end;
        // A name matches only at the start of a token, so "unsigned:x" does not match "signed:".
        // In "signed:A expires:B", the name "expires:" gives "B".
        if (trustedComment.compare(start, prefixLength, name) == 0) {
            // A second token with the same name fails the whole lookup, even though value already
            // holds the first match.
            if (found) return false;
            *value = trustedComment.substr(start + prefixLength, end - start - prefixLength);
            found = true;
        }
        start = end + 1;
    }
    return found;
}

bool FindTrustedVersion(const std::string& trustedComment, std::string* version) {
    return FindTrustedField(trustedComment, kVersionField, version);
}

SignatureCheck CheckSignatureOrigin(const UpdateSignature& signature, const UpdatePublicKey& key) {
    // libsodium's initialisation may be called any number of times and returns a negative value
    // only when it fails.
    if (sodium_init() < 0) return SignatureCheck::kUnreadable;
    if (!signature.prehashed) return SignatureCheck::kLegacyForm;
    if (std::memcmp(signature.keyId, key.keyId, kKeyIdSize) != 0) return SignatureCheck::kOtherKey;

    // The global signature covers the file's signature followed by the trusted comment.
    std::vector<uint8_t> signedPart(signature.signature, signature.signature + kSignatureSize);
    signedPart.insert(signedPart.end(), signature.trustedComment.begin(), signature.trustedComment.end());
    // The same key checks the global signature, so a trusted comment changed after signing fails
    // here.
    if (!VerifyEd25519(signature.globalSignature, signedPart.data(), signedPart.size(), key.key)) {
        return SignatureCheck::kBadGlobalSignature;
    }
    return SignatureCheck::kPassed;
}

SignatureCheck CheckSignatureText(const UpdateSignature& signature, const UpdatePublicKey& key,
                                  float expectedVersion) {
    const SignatureCheck origin = CheckSignatureOrigin(signature, key);
    if (origin != SignatureCheck::kPassed) return origin;
    std::string version;
    // The version field must appear once and read, through ReadVersionNumber, as the same number
    // as expectedVersion; a missing field also counts as another version.
    if (!FindTrustedVersion(signature.trustedComment, &version) ||
        ReadVersionNumber(version.c_str()) != expectedVersion) {
        return SignatureCheck::kOtherVersion;
    }
    return SignatureCheck::kPassed;
}

SignatureCheck CheckSignedFile(const char* path, const uint8_t (&signature)[kSignatureSize],
                               const uint8_t (&publicKey)[kPublicKeySize]) {
    // Failing to initialise, open or read the file reports a bad signature, the same result as a
    // signature that does not match.
    if (sodium_init() < 0) return SignatureCheck::kBadSignature;
    const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path, "rb"));
    if (!file) return SignatureCheck::kBadSignature;
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, kHashSize);
    std::vector<uint8_t> piece(kReadPieceSize);
    size_t read = 0;
    // fread returns 0 both at the end and on an error; ferror below tells them apart, so a file
    // cut short by a read error is never judged on a partial hash.
    while ((read = std::fread(piece.data(), 1, piece.size(), file.get())) > 0) {
        crypto_generichash_update(&state, piece.data(), read);
    }
    if (std::ferror(file.get()) != 0) return SignatureCheck::kBadSignature;
    uint8_t hash[kHashSize];
    crypto_generichash_final(&state, hash, sizeof(hash));
    return CheckHash(hash, signature, publicKey);
}

SignatureCheck CheckSignedBytes(const std::string& bytes, const uint8_t (&signature)[kSignatureSize],
                                const uint8_t (&publicKey)[kPublicKeySize]) {
    if (sodium_init() < 0) return SignatureCheck::kBadSignature;
    uint8_t hash[kHashSize];
    // One call over all the bytes gives the same 64-byte hash that CheckSignedFile builds piece by
    // piece for the same content.
    crypto_generichash(hash, sizeof(hash), reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                       nullptr, 0);
    return CheckHash(hash, signature, publicKey);
}
