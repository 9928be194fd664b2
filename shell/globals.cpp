// The program's global objects and the exit routine that releases them.
#include <windows.h>

#include <cstdlib>

#include "download/download.h"
#include "shell/program.h"
#include "shell/text.h"

char* g_currentVersion = nullptr;
char* g_settingsFilePath = nullptr;
TaskParam* g_taskParam = nullptr;
Download* g_downloader = nullptr;
Download* g_patchDownloader = nullptr;

namespace {
// Guards the five globals against the exit routine. The UI thread takes it only in the exit
// routine; other threads take it around short, non-blocking uses. SRWLOCK needs no destruction,
// so it stays valid while the process ends with other threads still running.
SRWLOCK g_globalsLock = SRWLOCK_INIT;
// Set under g_globalsLock by the exit routine; read under it by every other thread.
bool g_globalsReleased = false;
}  // namespace

bool LockGlobals() {
    AcquireSRWLockExclusive(&g_globalsLock);
    if (!g_globalsReleased) return true;
    ReleaseSRWLockExclusive(&g_globalsLock);
    return false;
}

void UnlockGlobals() {
    ReleaseSRWLockExclusive(&g_globalsLock);
}

bool AreGlobalsAlive() {
    if (!LockGlobals()) return false;
    UnlockGlobals();
    return true;
}

void OnProgramExit() {
    AcquireSRWLockExclusive(&g_globalsLock);
    g_globalsReleased = true;
    ReleaseText(g_currentVersion);
    g_currentVersion = nullptr;
    ReleaseText(g_settingsFilePath);
    g_settingsFilePath = nullptr;
    TaskParam* taskParam = g_taskParam;
    Download* downloader = g_downloader;
    Download* patchDownloader = g_patchDownloader;
    g_taskParam = nullptr;
    g_downloader = nullptr;
    g_patchDownloader = nullptr;
    ReleaseSRWLockExclusive(&g_globalsLock);

    // No other thread can reach these any more, so stopping the download (which may wait up to
    // its stopWait) happens outside the lock.
    if (taskParam != nullptr) {
        ReleaseTaskParamTexts(taskParam);
        std::free(taskParam);
    }
    if (downloader != nullptr) DestroyDownload(downloader);
    if (patchDownloader != nullptr) DestroyDownload(patchDownloader);
}
