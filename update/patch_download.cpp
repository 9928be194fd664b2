// The patch's download and its application to the own program, on the patch task's control thread.
#include "update/patch_download.h"

#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "download/download.h"
#include "download/file_io.h"
#include "download/resume_record.h"
#include "shell/program.h"
#include "shell/scoped_handle.h"
#include "update/patch.h"
#include "update/update.h"
#include "update/update_rules.h"

namespace {

constexpr size_t kMaxAddressSize = 10240;
constexpr size_t kMaxProxySize = 2048;

// What the release is fetched with when the patch fails, and where the patch is saved. Written on
// the update-check thread before the patch task is added and read afterwards on the task's control
// thread, which AddTask starts, so the thread start orders the two; fixed arrays, so no destructor
// runs at exit while that thread may still read them.
char g_releaseAddress[kMaxAddressSize];
char g_releaseProxy[kMaxProxySize];
char g_patchFilePath[MAX_PATH * 2];
// Whether event 3 reported the file under g_patchFilePath, and the path it reported. Touched only
// on the patch task's control thread (events 3 and 4).
bool g_patchSavedUnderName = false;
char g_patchCreatedPath[MAX_PATH * 2];

bool CopyInto(char* target, size_t capacity, const std::string& text) {
    if (text.size() >= capacity) return false;
    std::memcpy(target, text.c_str(), text.size() + 1);
    return true;
}

std::string MakePatchFilePath() {
    return MakeRunFolderPath(kPatchFileName);
}

// The own program's bytes, read through its UTF-16 name so that no code page can lose it.
bool ReadOwnImage(std::vector<uint8_t>* image) {
    std::wstring path(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
    if (length == 0 || length >= path.size()) return false;
    path.resize(length);
    const KernelHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    LARGE_INTEGER size;
    if (!file || !GetFileSizeEx(file.get(), &size) || size.QuadPart <= 0 ||
        static_cast<uint64_t>(size.QuadPart) > kMaxPatchResultSize) {
        return false;
    }
    image->resize(static_cast<size_t>(size.QuadPart));
    DWORD read = 0;
    return ReadFile(file.get(), image->data(), static_cast<DWORD>(image->size()), &read, nullptr) != 0 &&
           read == image->size();
}

// The release made from the patch and the own program, written where a downloaded release is
// saved. False, with nothing written, when any step fails.
bool MakeReleaseFromPatch() {
    std::vector<uint8_t> image;
    std::string patch;
    if (!ReadOwnImage(&image) || !ReadSmallFile(g_patchFilePath, kMaxPatchResultSize, &patch)) return false;
    std::vector<uint8_t> release;
    if (ApplyPatch(image.data(), image.size(), reinterpret_cast<const uint8_t*>(patch.data()), patch.size(),
                   GetPatchResultBound(image.size()), &release) != PatchOutcome::kApplied) {
        return false;
    }
    const std::string releasePath = GetUpdateFilePath();
    FileHandle file = kNoFile;
    if (!RemoveFileAt(releasePath.c_str()) ||
        !CreateFileAtLength(releasePath.c_str(), static_cast<int64_t>(release.size()), &file)) {
        return false;
    }
    const bool written =
        WriteFileAt(file, reinterpret_cast<const char*>(release.data()), release.size(), 0) &&
        FlushFileData(file);
    CloseFileHandle(file);
    int64_t size = 0;
    if (written && ProbeFile(releasePath.c_str(), &size) && size == static_cast<int64_t>(release.size()))
        return true;
    RemoveFileAt(releasePath.c_str());
    return false;
}

bool IsPatchFileComplete(intptr_t task, intptr_t replyLength) {
    int64_t size = 0;
    return g_patchSavedUnderName && replyLength > 0 && IsTaskComplete(task) &&
           ProbeFile(g_patchFilePath, &size) && size == replyLength;
}

bool IsPatchFileResumable() {
    int64_t size = 0;
    return g_patchSavedUnderName && ProbeFile(MakeResumeRecordPath(g_patchFilePath).c_str(), &size);
}

void OnPatchTaskEnded(intptr_t task, intptr_t replyLength) {
    const bool complete = IsPatchFileComplete(task, replyLength);
    // A patch cut short with its record is carried on at the next start, as a release would be.
    if (!complete && IsPatchFileResumable()) return;
    const bool made = complete && AreGlobalsAlive() && MakeReleaseFromPatch();
    // Nothing of the patch stays, whatever became of it.
    RemoveResumeFiles(g_patchFilePath, true);
    if (g_patchCreatedPath[0] != '\0') RemoveFileAt(g_patchCreatedPath);
    if (made && OfferUpdateFile()) return;
    if (made) RemoveFileAt(GetUpdateFilePath().c_str());
    // No patch, or one that made no release that passes: the release itself, quietly.
    if (AreGlobalsAlive()) StartReleaseDownload(g_releaseAddress, g_releaseProxy);
}

}  // namespace

bool StartPatchDownload(const std::string& patchAddress, const std::string& releaseAddress,
                        const std::string& proxy) {
    if (!CopyInto(g_releaseAddress, sizeof(g_releaseAddress), releaseAddress) ||
        !CopyInto(g_releaseProxy, sizeof(g_releaseProxy), proxy) ||
        !CopyInto(g_patchFilePath, sizeof(g_patchFilePath), MakePatchFilePath())) {
        return false;
    }
    return AddUpdateTask(&g_patchDownloader, patchAddress.c_str(), g_patchFilePath, proxy.c_str(), nullptr,
                         nullptr, OnPatchDownloadEvent);
}

void KeepOnlyPatchDownloadOf(const std::string& patchAddress) {
    const std::string savePath = MakePatchFilePath();
    ResumeRecord record;
    if (!patchAddress.empty() && LoadResumeRecord(savePath, patchAddress, &record) == FoundRecord::kUsable)
        return;
    RemoveResumeFiles(savePath, true);
}

int32_t OnPatchDownloadEvent(int32_t event, intptr_t /*second*/, intptr_t third, intptr_t fourth,
                             intptr_t task) {
    if (event == kEventFileCreated) {
        // Event 3 hands over the path actually used as a 32-bit value.
        const char* usedPath = reinterpret_cast<const char*>(fourth);  // NOLINT(performance-no-int-to-ptr)
        g_patchSavedUnderName = usedPath != nullptr && std::strcmp(usedPath, g_patchFilePath) == 0;
        if (usedPath != nullptr) CopyInto(g_patchCreatedPath, sizeof(g_patchCreatedPath), usedPath);
    } else if (event == kEventTaskEnded) {
        OnPatchTaskEnded(task, third);
    }
    return 0;
}
