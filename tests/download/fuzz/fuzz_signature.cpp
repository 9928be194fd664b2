// Signature texts from a hostile server: the reader must never read past its input, and what it
// accepts must keep its promises to the check that follows.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "update/signature.h"

namespace {
// The test key of tests/update/keys, so that seeds made with it reach the signature checks.
constexpr char kTestKey[] = "RWS8FXqkq6nJZkSTydWVNbllql1scMGW1Y06ngBsMEkZmS1P3s2RqBfc";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    const std::string asText(text, size);
    UpdatePublicKey key;
    if (ReadUpdatePublicKey(asText.c_str(), &key) && std::strlen(asText.c_str()) != 56) __builtin_trap();

    UpdateSignature signature;
    if (!ReadUpdateSignature(text, size, &signature)) return 0;
    if (size > kMaxSignatureText || signature.trustedComment.size() >= size) __builtin_trap();
    if (signature.trustedComment.find('\n') != std::string::npos) __builtin_trap();
    std::string version;
    const bool hasVersion = FindTrustedVersion(signature.trustedComment, &version);
    if (hasVersion && version.find_first_of(" \t") != std::string::npos) __builtin_trap();
    if (!ReadUpdatePublicKey(kTestKey, &key)) __builtin_trap();
    const SignatureCheck check = CheckSignatureText(signature, key, 0.2f);
    if (check == SignatureCheck::kPassed && (!signature.prehashed || !hasVersion)) __builtin_trap();
    return 0;
}
