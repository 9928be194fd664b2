// Signature texts from a hostile server: the reader must never read past its input, and what it
// accepts must keep its promises to the check that follows.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "update/settings_signature.h"
#include "update/signature.h"

namespace {
// The test key of tests/update/keys, so that seeds made with it reach the signature checks.
constexpr char kTestKey[] = "RWS8FXqkq6nJZkSTydWVNbllql1scMGW1Y06ngBsMEkZmS1P3s2RqBfc";
// The settings file that tests/update/signature/settings.minisig signs.
constexpr char kSettings[] =
    "[Assist]\r\nTilvoro.executever=0.2\r\nTilvoro.executeurl=http://127.0.0.1/"
    "new.exe\r\n[Setup]\r\nurl=\r\n";
// The seed's signing time and a day later.
constexpr int64_t kNow = 1796083200 + 86400;

// Times that read must be the ones that format to the same text.
void CheckTimeText(const std::string& text) {
    int64_t seconds = 0;
    if (ReadUtcTime(text, &seconds) && (seconds < 0 || FormatUtcTime(seconds) != text)) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    const std::string asText(text, size);
    UpdatePublicKey key;
    if (ReadUpdatePublicKey(asText.c_str(), &key) && std::strlen(asText.c_str()) != 56) __builtin_trap();

    CheckTimeText(asText);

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

    // The settings rules: times in order and bounds, and a pass only with them and in date.
    std::string field;
    if (FindTrustedField(signature.trustedComment, kSignedAtField, &field)) CheckTimeText(field);
    SettingsTimes times;
    const bool hasTimes = FindSettingsTimes(signature.trustedComment, &times);
    if (hasTimes &&
        (times.expiresAt <= times.signedAt || times.expiresAt - times.signedAt > kMaxSettingsValidity)) {
        __builtin_trap();
    }
    const SettingsCheck settingsCheck = CheckSignedSettings(kSettings, asText, key, kNow, 0, &times);
    if (settingsCheck == SettingsCheck::kPassed &&
        (!hasTimes || kNow > times.expiresAt + kSettingsClockTolerance ||
         MakeNewestSettingsTime(times, kNow, 0) > kNow + kSettingsClockTolerance)) {
        __builtin_trap();
    }
    return 0;
}
