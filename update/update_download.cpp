// The update download: the globals of the download service and the handling of its events.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "download/download.h"
#include "download/resume_record.h"
#include "shell/program.h"
#include "shell/scoped_handle.h"
#include "shell/text.h"
#include "update/build_settings.h"
#include "update/http_read.h"
#include "update/manifest_download.h"
#include "update/patch.h"
#include "update/patch_download.h"
#include "update/program_image.h"
#include "update/signature.h"
#include "update/system_proxy.h"
#include "update/update.h"
#include "update/update_rules.h"

namespace {

constexpr char kCompletionText[] = "恭喜您，新版本已经下载完成，请点确定更新，谢谢！";
constexpr char kCompletionTitle[] = "提示";

// The path the update is saved to. Written on the update-check thread before AddTask and read
// afterwards on the control thread of the release's or the patch's task, which AddTask starts, so
// the thread start orders the two; a fixed array, so no destructor runs at exit while that thread
// may still read it.
char g_updateFilePath[MAX_PATH * 2];
// Whether event 3 reported the file under g_updateFilePath rather than a renamed one, and the path
// it reported. Touched only on the task's control thread (events 3 and 4).
bool g_savedUnderUpdateName = false;
char g_createdFilePath[MAX_PATH * 2];

// What the downloaded file must be signed with, when the build holds a key. Written on the
// update-check thread before AddTask and read on the task's control thread, ordered by that
// thread's start like g_updateFilePath; plain bytes, so nothing is destroyed at exit.
struct ExpectedSignature {
    bool required;
    uint8_t signature[kSignatureSize];
    uint8_t publicKey[kPublicKeySize];
};
ExpectedSignature g_expectedSignature;
// The version being fetched, for the probation mark. Written and read like g_updateFilePath.
float g_updateVersion = 0.0f;

std::string GetCurrentDirectoryText() {
    char directory[MAX_PATH * 2];
    const DWORD length = GetCurrentDirectoryA(sizeof(directory), directory);
    return length > 0 && length < sizeof(directory) ? std::string(directory, length) : std::string();
}

std::string MakeUpdateFilePath() {
    return MakeRunFolderPath(kUpdateFileName);
}

// The replacement script renames the fixed name, so only a complete file standing under that
// name, at the length the server announced, may be installed.
bool IsUpdateFileComplete(intptr_t task, intptr_t replyLength) {
    if (!g_savedUnderUpdateName || replyLength <= 0 || !IsTaskComplete(task)) return false;
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(g_updateFilePath, GetFileExInfoStandard, &data)) return false;
    return data.nFileSizeHigh == 0 && data.nFileSizeLow == static_cast<DWORD>(replyLength);
}

// Only a program this machine can start as the program does is installed: a server's error page,
// a program for the other processor or a library would leave the user without a program.
bool IsUpdateFileAProgram() {
    const KernelHandle file(CreateFileA(g_updateFilePath, GENERIC_READ, FILE_SHARE_READ, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    LARGE_INTEGER size;
    if (!file || !GetFileSizeEx(file.get(), &size)) return false;
    // A buffer that cannot be had fails the check, never the program.
    std::vector<uint8_t> head;
    try {
        head.resize(kProgramImageHeadSize);
    } catch (const std::bad_alloc&) {
        return false;
    }
    DWORD read = 0;
    if (!ReadFile(file.get(), head.data(), static_cast<DWORD>(head.size()), &read, nullptr)) return false;
    return IsProgramImageFor(head.data(), read, static_cast<uint64_t>(size.QuadPart), kOwnImageMachine,
                             kImageSubsystemWindowsGui);
}

bool IsUpdateSigned() {
    return GetUpdatePublicKey()[0] != '\0';
}

// Fetches the signature that travels beside the update and keeps it for the downloaded file,
// after checking all of it that does not need the file. False: no download.
bool FetchUpdateSignature(const std::string& address, const char* remoteVersion) {
    UpdatePublicKey key;
    if (!ReadUpdatePublicKey(GetUpdatePublicKey(), &key)) return false;
    const std::string text = ReadWholeFile((address + kSignatureSuffix).c_str(), kMaxSignatureText + 1);
    UpdateSignature signature;
    if (!ReadUpdateSignature(text.data(), text.size(), &signature)) return false;
    if (CheckSignatureText(signature, key, ReadVersionNumber(remoteVersion)) != SignatureCheck::kPassed) {
        return false;
    }
    g_expectedSignature.required = true;
    std::memcpy(g_expectedSignature.signature, signature.signature, kSignatureSize);
    std::memcpy(g_expectedSignature.publicKey, key.key, kPublicKeySize);
    return true;
}

// A task that stopped short leaves its file for the next start only when a resume record
// stands beside it; without one the bytes cannot be trusted later.
bool IsUpdateFileResumable() {
    WIN32_FILE_ATTRIBUTE_DATA data;
    return g_savedUnderUpdateName && GetFileAttributesExA(MakeResumeRecordPath(g_updateFilePath).c_str(),
                                                          GetFileExInfoStandard, &data) != 0;
}

bool IsUpdateFileSignedAsExpected() {
    return !g_expectedSignature.required ||
           CheckSignedFile(g_updateFilePath, g_expectedSignature.signature, g_expectedSignature.publicKey) ==
               SignatureCheck::kPassed;
}

// Removes a partial release download unless it is one of address; true when one is kept.
bool KeepOnlyReleaseDownloadOf(const std::string& address) {
    const std::string savePath = MakeUpdateFilePath();
    ResumeRecord record;
    if (!address.empty() && LoadResumeRecord(savePath, address, &record) == FoundRecord::kUsable) return true;
    // A file without a record is no download that can be carried on: it goes as well.
    RemoveResumeFiles(savePath, true);
    return false;
}

}  // namespace

std::string MakeRunFolderPath(const char* fileName) {
    return GetCurrentDirectoryText() + "\\" + fileName;
}

void InitGlobals() {
    g_taskParam = static_cast<TaskParam*>(std::calloc(1, sizeof(TaskParam)));
    if (g_taskParam != nullptr) SetTaskParamDefaults(g_taskParam);
    g_downloader = CreateDownload();
    // An update cut short by the end of a session carries on at the next start.
    AllowResume(g_downloader);
    // The patch of an update has a download object of its own, so that the release can be
    // started from the patch task's end when the patch fails.
    g_patchDownloader = CreateDownload();
    AllowResume(g_patchDownloader);
    // Only a build made for HTTPS release hosting fetches https addresses; others refuse them.
    if (IsHttpsBuild()) {
        AllowSecureAddresses(g_downloader);
        AllowSecureAddresses(g_patchDownloader);
    }
}

void KeepOnlyUpdateDownloadOf(const char* address) {
    const std::string wanted = address != nullptr ? address : "";
    // At most one partial download: a partial release leaves no room for a partial patch.
    const bool releaseKept = KeepOnlyReleaseDownloadOf(wanted);
    KeepOnlyPatchDownloadOf(releaseKept ? std::string() : MakePatchAddress(wanted, GetOwnVersion()));
}

std::string GetUpdateFilePath() {
    return g_updateFilePath;
}

bool AddUpdateTask(Download* const* downloader, const char* url, const char* savePath, const char* proxy,
                   const char* mirrorUrls, const Metalink* metalink, DownloadEventRoutine eventRoutine) {
    if (!LockGlobals()) return false;
    if (g_taskParam == nullptr || *downloader == nullptr) {
        UnlockGlobals();
        return false;
    }
    g_taskParam->taskFlags = kTaskFlagDownload;
    SetTaskText(&g_taskParam->url, url);
    SetTaskText(&g_taskParam->proxy, proxy);
    // The record serves every task: a task without mirrors must not inherit the last one's.
    SetTaskText(&g_taskParam->mirrorUrls, mirrorUrls);
    g_taskParam->metalink = metalink;
    g_taskParam->stopWait = 1000;
    g_taskParam->connectionCount = 5;
    SetTaskText(&g_taskParam->savePath, savePath);
    g_taskParam->connectTimeout = 5000;
    g_taskParam->sendTimeout = 5000;
    g_taskParam->receiveTimeout = 10000;
    g_taskParam->receiveStepSize = 10240;
    g_taskParam->eventRoutine = eventRoutine;
    const bool added = AddTask(*downloader, g_taskParam);
    // AddTask copied the manifest; the caller's record may go.
    g_taskParam->metalink = nullptr;
    UnlockGlobals();
    return added;
}

void StartReleaseDownload(const char* address, const char* proxy) {
    // Asked for only now, when the release itself is due: a patch comes from its one address. A
    // download carried on from an earlier session gets the same manifest again.
    Metalink manifest;
    std::string mirrorUrls;
    const bool mirrored =
        FetchReleaseManifest(address, g_updateVersion, IsHttpsBuild(), &manifest, &mirrorUrls);
    AddUpdateTask(&g_downloader, address, g_updateFilePath, proxy, mirrored ? mirrorUrls.c_str() : nullptr,
                  mirrored ? &manifest : nullptr, OnDownloadEvent);
}

void StartUpdateDownload(const char* address, const char* remoteVersion) {
    const std::string trimmed = TrimText(address != nullptr ? address : "", TrimRule::kSpaces);
    // Only the partial download of this very address (or its patch) stays; it must not wait for
    // a signature that may not come.
    KeepOnlyUpdateDownloadOf(trimmed.c_str());
    // A build with a key installs only what that key signed, so without a fitting signature
    // nothing is fetched at all.
    if (IsUpdateSigned() && !FetchUpdateSignature(trimmed, remoteVersion)) return;
    // Asked before the lock: a proxy script may take a moment to answer.
    const std::string proxy = FindUpdateProxy(trimmed.c_str());
    const std::string savePath = MakeUpdateFilePath();
    if (savePath.size() >= sizeof(g_updateFilePath)) return;
    std::memcpy(g_updateFilePath, savePath.c_str(), savePath.size() + 1);
    g_updateVersion = ReadVersionNumber(remoteVersion);
    // A release partly fetched in an earlier session is carried on; otherwise the patch for the
    // own version comes first, and the release only when it fails.
    WIN32_FILE_ATTRIBUTE_DATA data;
    const bool releaseUnderWay =
        GetFileAttributesExA(MakeResumeRecordPath(savePath).c_str(), GetFileExInfoStandard, &data) != 0;
    const std::string patchAddress = MakePatchAddress(trimmed, GetOwnVersion());
    if (!releaseUnderWay && !patchAddress.empty() && StartPatchDownload(patchAddress, trimmed, proxy)) return;
    StartReleaseDownload(trimmed.c_str(), proxy.c_str());
}

bool OfferUpdateFile() {
    // The signature is checked first: it reads the whole file. The program check follows it, so
    // that with a key built in the header reader sees only bytes the publisher signed.
    if (!AreGlobalsAlive() || !IsUpdateFileSignedAsExpected() || !IsUpdateFileAProgram()) return false;
    const std::wstring text = WidenUtf8(kCompletionText);
    const std::wstring title = WidenUtf8(kCompletionTitle);
    MessageBoxW(nullptr, text.c_str(), title.c_str(), MB_OK | MB_ICONINFORMATION | MB_TASKMODAL);
    // Should the program have ended while the message was up, ApplyUpdate replaces nothing.
    ApplyUpdate(g_updateVersion);
    return true;
}

namespace {

void HandleDownloadEvent(int32_t event, intptr_t third, intptr_t fourth, intptr_t task) {
    if (event == kEventFileCreated) {
        // Event 3 hands over the path actually used as a 32-bit value.
        const char* usedPath = reinterpret_cast<const char*>(fourth);  // NOLINT(performance-no-int-to-ptr)
        g_savedUnderUpdateName = usedPath != nullptr && std::strcmp(usedPath, g_updateFilePath) == 0;
        if (usedPath != nullptr && std::strlen(usedPath) < sizeof(g_createdFilePath)) {
            std::memcpy(g_createdFilePath, usedPath, std::strlen(usedPath) + 1);
        }
    } else if (event == kEventTaskEnded) {
        // The cheap checks come first: the signature reads the whole file, which only a complete
        // one is worth.
        const bool complete = IsUpdateFileComplete(task, third);
        if (complete && OfferUpdateFile()) return;
        // A download cut short with its record is carried on at the next start; anything else
        // the task left behind is no update, so it goes.
        if (!complete && IsUpdateFileResumable()) return;
        if (g_createdFilePath[0] != '\0') DeleteFileA(g_createdFilePath);
    }
}

}  // namespace

int32_t OnDownloadEvent(int32_t event, intptr_t /*second*/, intptr_t third, intptr_t fourth, intptr_t task) {
    try {
        HandleDownloadEvent(event, third, fourth, task);
    } catch (const std::bad_alloc&) {
        // No failed allocation ends the program. What the task left stays for the next start,
        // which carries it on with its record or removes it.
    }
    return 0;
}
