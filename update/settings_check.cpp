// The remote settings check: runs once per start on the update-check thread.
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

#include "launcher/play_area.h"
#include "launcher/web_view.h"
#include "shell/program.h"
#include "shell/scoped_handle.h"
#include "shell/text.h"
#include "update/build_settings.h"
#include "update/http_read.h"
#include "update/probation.h"
#include "update/rollout.h"
#include "update/settings_signature.h"
#include "update/update.h"
#include "update/update_rules.h"

namespace {

constexpr char kSettingsPath[] = "/xyx.ini";
constexpr char kSettingsSignaturePath[] = "/xyx.ini.minisig";
constexpr DWORD kValueBufferSize = 10240;
// A settings file is a few hundred bytes; what a server sends past this is not read, so that no
// answer, however long, can exhaust the program's memory.
constexpr size_t kMaxSettingsBytes = size_t{1} << 20;

// Creates or empties the file and writes text into it; a file that cannot be created is skipped.
void WriteTextFile(const std::string& path, const char* text) {
    const KernelHandle file(CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return;
    DWORD written = 0;
    WriteFile(file.get(), text, static_cast<DWORD>(std::strlen(text)), &written, nullptr);
}

std::string ReadSettingsValue(const std::string& path, const char* section, const char* key,
                              const char* missing = "") {
    std::string value(kValueBufferSize, '\0');
    const DWORD length =
        GetPrivateProfileStringA(section, key, missing, &value[0], kValueBufferSize, path.c_str());
    value.resize(length);
    return value;
}

// A build with an update key takes settings only when they are signed with that key, have not
// expired and are no older than the newest taken in this folder, which is then remembered.
bool AreSettingsTrusted(const std::string& settings, const std::string& runDirectory) {
    // Nothing read is offline already: no second wait for a signature.
    UpdatePublicKey key;
    if (settings.empty() || !ReadUpdatePublicKey(GetUpdatePublicKey(), &key)) return false;
    const std::string signature =
        ReadWholeFile((std::string(kPublisherUrl) + kSettingsSignaturePath).c_str(), kMaxSignatureText + 1);
    const std::string recordPath = runDirectory + "\\" + kNewestSettingsFileName;
    const int64_t newest = LoadNewestSettingsTime(recordPath);
    // The user's clock, but never before this program was built.
    const int64_t now = MakeSettingsClock(std::time(nullptr), GetBuildTime());
    SettingsTimes times;
    if (CheckSignedSettings(settings, signature, key, now, newest, &times) != SettingsCheck::kPassed) {
        return false;
    }
    const int64_t remembered = MakeNewestSettingsTime(times, now, newest);
    if (remembered > newest) SaveNewestSettingsTime(recordPath, remembered);
    return true;
}

// Whether this install takes the offered version: due, not held back here (a version that was
// rolled back here is never fetched again; a newer one is), and offered to it by the rollout or
// forced by the minimum version. The folder's number is drawn only when the rollout needs it.
OfferDecision DecideUpdateOffer(const std::string& ownVersion, const std::string& remoteVersion,
                                const std::string& minimumVersion, const std::string& rollout,
                                const std::string& runDirectory) {
    const OfferFacts facts = {ownVersion.c_str(), remoteVersion.c_str(), minimumVersion.c_str(),
                              ReadRolloutShare(rollout != kMissingSettingsValue ? rollout.c_str() : nullptr),
                              IsVersionHeldBack(ReadVersionNumber(remoteVersion.c_str()))};
    const OfferDecision decision = DecideOffer(facts, -1);
    if (decision != OfferDecision::kNeedNumber) return decision;
    return DecideOffer(facts, LoadRolloutNumber(runDirectory + "\\" + kRolloutNumberFileName,
                                                runDirectory + "\\" + kRolloutNumberNewFileName));
}

}  // namespace

void CheckForUpdate() {
    // The globals (and the run directory, which lives as long as they do) are touched only under
    // the lock, and the lock is never held across the network wait or the web view writes.
    std::string settingsFilePath;
    std::string runDirectory;
    if (!LockGlobals()) return;
    ReleaseText(g_currentVersion);
    g_currentVersion = CopyText(GetOwnVersion());
    runDirectory = GetRunDirectory();
    settingsFilePath = runDirectory + "\\xyx.ini";
    ReleaseText(g_settingsFilePath);
    g_settingsFilePath = CopyText(settingsFilePath.c_str());
    UnlockGlobals();

    std::string body = ReadWholeFile((std::string(kPublisherUrl) + kSettingsPath).c_str(), kMaxSettingsBytes);
    // Settings a keyed build cannot trust count as none: the check goes on as if offline.
    if (GetUpdatePublicKey()[0] != '\0' && !AreSettingsTrusted(body, runDirectory)) body.clear();
    // Bytes to text: everything up to the first zero byte.
    const std::string text = body.substr(0, body.find('\0'));
    if (!AreGlobalsAlive()) return;

    WriteTextFile(settingsFilePath, text.c_str());
    const std::string remoteVersion = ReadSettingsValue(settingsFilePath, "Assist", "Tilvoro.executever");
    const std::string updateAddress = ReadSettingsValue(settingsFilePath, "Assist", "Tilvoro.executeurl");
    const std::string pageAddress = ReadSettingsValue(settingsFilePath, "Setup", "url");
    const std::string rollout =
        ReadSettingsValue(settingsFilePath, "Assist", kRolloutKey, kMissingSettingsValue);
    const std::string minimumVersion = ReadSettingsValue(settingsFilePath, "Assist", kMinimumVersionKey);
    DeleteFileA(settingsFilePath.c_str());

    if (!pageAddress.empty() && AreGlobalsAlive()) {
        SetWebViewUrl(GetPlayAreaWebView(), pageAddress.c_str());
        ShowPlayArea();
    }

    if (!LockGlobals()) return;
    const std::string ownVersion = g_currentVersion != nullptr ? g_currentVersion : "";
    UnlockGlobals();
    switch (DecideUpdateOffer(ownVersion, remoteVersion, minimumVersion, rollout, runDirectory)) {
        case OfferDecision::kTake:
            StartUpdateDownload(updateAddress.c_str(), remoteVersion.c_str());
            break;
        case OfferDecision::kWait:
            // Not offered here (yet), or halted: a download of it under way stays for the day it is,
            // and goes no further meanwhile.
            KeepOnlyUpdateDownloadOf(TrimText(updateAddress, TrimRule::kSpaces).c_str());
            break;
        default:
            // Settings that name a version were read and offer no update (or one held back): a
            // partial download of an earlier offer is of no use any more. Without them (offline)
            // it is kept.
            if (!remoteVersion.empty()) KeepOnlyUpdateDownloadOf("");
            break;
    }
}
