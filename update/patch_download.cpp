// The patch's download and its application to the own program, on the patch task's control thread.
#include "update/patch_download.h"

#include <windows.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "download/download.h"
#include "download/file_io.h"
#include "download/resume_record.h"
#include "shell/program.h"
#include "shell/scoped_handle.h"
#include "update/patch.h"
#include "update/probation.h"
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
// The patch's resume record, beside g_patchFilePath; written and read like it.
char g_patchRecordPath[MAX_PATH * 2 + 16];
// Whether event 3 reported the file under g_patchFilePath, and the path it reported; the patch's
// length, from event 3, and the largest result it may make of the own program then; whether its
// header has been judged. Touched only on the patch task's control thread (events 3, 16 and 4).
bool g_patchSavedUnderName = false;
char g_patchCreatedPath[MAX_PATH * 2];
int64_t g_patchLength = 0;
uint64_t g_patchResultBound = 0;
bool g_patchHeaderJudged = false;

bool CopyInto(char* target, size_t capacity, const std::string& text) {
    if (text.size() >= capacity) return false;
    std::memcpy(target, text.c_str(), text.size() + 1);
    return true;
}

std::string MakePatchFilePath() {
    return MakeRunFolderPath(kPatchFileName);
}

// The own program's file, opened through its UTF-16 name so that no code page can lose it, and
// its size; false when it cannot be read or is larger than any program a patch applies to. Run
// from its aside copy, the old program's bytes are there until it goes back under its name.
bool OpenOwnImage(KernelHandle* file, uint64_t* size) {
    const std::wstring path = GetOwnImagePath();
    if (path.empty()) return false;
    file->reset(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    LARGE_INTEGER read;
    if (!*file || !GetFileSizeEx(file->get(), &read) || read.QuadPart <= 0 ||
        static_cast<uint64_t>(read.QuadPart) > kMaxPatchResultSize) {
        return false;
    }
    *size = static_cast<uint64_t>(read.QuadPart);
    return true;
}

// The largest result a patch may make of the own program; 0 when the program cannot be read.
uint64_t FindPatchResultBound() {
    KernelHandle file;
    uint64_t size = 0;
    return OpenOwnImage(&file, &size) ? GetPatchResultBound(size) : 0;
}

// The own program's bytes. The caller catches a failed allocation.
bool ReadOwnImage(std::vector<uint8_t>* image) {
    KernelHandle file;
    uint64_t size = 0;
    if (!OpenOwnImage(&file, &size)) return false;
    image->resize(static_cast<size_t>(size));
    DWORD read = 0;
    return ReadFile(file.get(), image->data(), static_cast<DWORD>(image->size()), &read, nullptr) != 0 &&
           read == image->size();
}

bool WriteReleaseFromPatch() {
    std::vector<uint8_t> image;
    std::string patch;
    if (!ReadOwnImage(&image) ||
        !ReadSmallFile(g_patchFilePath, GetPatchSizeBound(GetPatchResultBound(image.size())), &patch)) {
        return false;
    }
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

// The release made from the patch and the own program, written where a downloaded release is
// saved. False, with nothing written, when any step fails. The patch is read only up to what a
// result for this program can need, and a failed allocation fails the patch, not the program.
bool MakeReleaseFromPatch() {
    try {
        return WriteReleaseFromPatch();
    } catch (const std::bad_alloc&) {
        return false;
    }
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

// Whether the first bytes stored may still be a patch this program can apply. True while
// undecided; judged once.
bool IsPatchBeginningSound() {
    uint8_t head[kPatchHeaderSize] = {};
    const KernelHandle file(CreateFileA(g_patchFilePath, GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD read = 0;
    if (!file || !ReadFile(file.get(), head, sizeof(head), &read, nullptr)) return true;
    const PatchHead judged =
        JudgePatchHead(head, read, static_cast<uint64_t>(g_patchLength), g_patchResultBound);
    g_patchHeaderJudged = judged != PatchHead::kUndecided;
    return judged != PatchHead::kRefused;
}

void OnPatchTaskEnded(intptr_t task, intptr_t replyLength) {
    const bool complete = IsPatchFileComplete(task, replyLength);
    // A patch cut short by the end of the session is carried on at the next start, as a release
    // would be. One that ended while the program runs on (a server or proxy that keeps cutting it,
    // an address that serves no patch) falls back to the release in this session.
    if (!complete && IsPatchFileResumable() && !AreGlobalsAlive()) return;
    const bool made = complete && AreGlobalsAlive() && MakeReleaseFromPatch();
    // Nothing of the patch stays, whatever became of it.
    RemoveResumeFiles(g_patchFilePath, true);
    if (g_patchCreatedPath[0] != '\0') RemoveFileAt(g_patchCreatedPath);
    if (made && OfferUpdateFile()) return;
    if (made) RemoveFileAt(GetUpdateFilePath().c_str());
    // No patch, or one that made no release that passes: the release itself, quietly.
    if (AreGlobalsAlive()) StartReleaseDownload(g_releaseAddress, g_releaseProxy);
}

// After a failed allocation at the task's end: nothing of the patch stays, and the release is
// asked for once more, with nothing built anew but what starting its task takes.
void GiveUpPatch() {
    DeleteFileA(g_patchRecordPath);
    if (g_patchCreatedPath[0] != '\0') DeleteFileA(g_patchCreatedPath);
    try {
        if (AreGlobalsAlive()) StartReleaseDownload(g_releaseAddress, g_releaseProxy);
    } catch (const std::bad_alloc&) {
        // The program runs on without the update; the next start asks again.
    }
}

void HandlePatchEvent(int32_t event, intptr_t third, intptr_t fourth, intptr_t task) {
    if (event == kEventFileCreated) {
        // Event 3 hands over the path actually used as a 32-bit value.
        const char* usedPath = reinterpret_cast<const char*>(fourth);  // NOLINT(performance-no-int-to-ptr)
        g_patchSavedUnderName = usedPath != nullptr && std::strcmp(usedPath, g_patchFilePath) == 0;
        if (usedPath != nullptr) CopyInto(g_patchCreatedPath, sizeof(g_patchCreatedPath), usedPath);
        g_patchLength = third;
        g_patchResultBound = FindPatchResultBound();
        // A patch longer than the largest release it may make is not worth its bytes: the release
        // is fetched instead, before any byte of it comes.
        if (static_cast<uint64_t>(third) > GetPatchSizeBound(g_patchResultBound)) EndTask(task);
    } else if (event == kEventDataReceived) {
        // An address that serves no patch (the release itself, an error page with 200) is given up
        // at its first piece, not fetched whole.
        if (g_patchSavedUnderName && !g_patchHeaderJudged && !IsPatchBeginningSound()) EndTask(task);
    } else if (event == kEventTaskEnded) {
        OnPatchTaskEnded(task, third);
    }
}

}  // namespace

bool StartPatchDownload(const std::string& patchAddress, const std::string& releaseAddress,
                        const std::string& proxy) {
    if (!CopyInto(g_releaseAddress, sizeof(g_releaseAddress), releaseAddress) ||
        !CopyInto(g_releaseProxy, sizeof(g_releaseProxy), proxy) ||
        !CopyInto(g_patchFilePath, sizeof(g_patchFilePath), MakePatchFilePath())) {
        return false;
    }
    g_patchLength = 0;
    g_patchHeaderJudged = false;
    return CopyInto(g_patchRecordPath, sizeof(g_patchRecordPath), MakeResumeRecordPath(g_patchFilePath)) &&
           AddUpdateTask(&g_patchDownloader, patchAddress.c_str(), g_patchFilePath, proxy.c_str(), nullptr,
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
    try {
        HandlePatchEvent(event, third, fourth, task);
    } catch (const std::bad_alloc&) {
        // No failed allocation ends the program: at the task's end the patch is given up and the
        // release asked for, with the fixed paths alone.
        if (event == kEventTaskEnded) GiveUpPatch();
    }
    return 0;
}
