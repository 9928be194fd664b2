#include "shell/single_copy.h"

#include <charconv>
#include <cstdint>

#include "shell/scoped_handle.h"

namespace {

// Set by ClaimSingleCopy on the UI thread before any other thread exists, never closed (the
// process's end closes it); read-only afterwards.
HANDLE g_singleCopy = nullptr;
// Set by StartSingleCopyWatch on the UI thread before the watch thread starts; read-only afterwards.
HWND g_watchTarget = nullptr;
UINT g_watchMessage = 0;

DWORD WINAPI SingleCopyWatchMain(LPVOID) {
    while (WaitForSingleObject(g_singleCopy, INFINITE) == WAIT_OBJECT_0) {
        PostMessageW(g_watchTarget, g_watchMessage, 0, 0);
    }
    return 0;
}

// The completion message is the one other top-level window the program shows; it has no owner.
BOOL CALLBACK OnProgramWindowFound(HWND window, LPARAM mainWindow) {
    DWORD processId = 0;
    GetWindowThreadProcessId(window, &processId);
    wchar_t className[8] = {};
    GetClassNameW(window, className, 8);
    if (processId != GetCurrentProcessId() || reinterpret_cast<LPARAM>(window) == mainWindow ||
        !IsWindowVisible(window) || lstrcmpW(className, L"#32770") != 0) {
        return TRUE;
    }
    SetForegroundWindow(window);
    return FALSE;
}

}  // namespace

std::wstring MakeSingleCopyName(const std::wstring& programPath) {
    std::wstring path = programPath;
    std::wstring longPath(32768, L'\0');
    const DWORD length =
        GetLongPathNameW(programPath.c_str(), &longPath[0], static_cast<DWORD>(longPath.size()));
    if (length > 0 && length < longPath.size()) path.assign(longPath.c_str(), length);
    // File names compare without regard to case, by one table for every language.
    std::wstring upper(path.size(), L'\0');
    if (!path.empty()) {
        LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, path.c_str(), static_cast<int>(path.size()),
                      &upper[0], static_cast<int>(upper.size()), nullptr, nullptr, 0);
    }
    // An object's name takes no backslash and at most MAX_PATH characters: the path goes in as
    // its 64-bit FNV-1a hash.
    uint64_t hash = 14695981039346656037ULL;
    for (const wchar_t unit : upper) {
        hash = (hash ^ static_cast<uint16_t>(unit)) * 1099511628211ULL;
    }
    char hex[17] = {};
    std::to_chars(hex, hex + 16, hash, 16);
    std::wstring name = L"Local\\Tilvoro.SingleCopy.";
    for (const char* digit = hex; *digit != '\0'; ++digit) name += static_cast<wchar_t>(*digit);
    return name;
}

bool ClaimSingleCopy(const std::wstring& programPath, bool handedOver) {
    // Auto-reset: each later start sets it once, and the watch takes each request once.
    KernelHandle event(CreateEventW(nullptr, FALSE, FALSE, MakeSingleCopyName(programPath).c_str()));
    // Without the event the program still runs, as a copy of its own.
    if (!event) return true;
    if (GetLastError() == ERROR_ALREADY_EXISTS && !handedOver) {
        // This start came from the user, so it may hand the right to the foreground on.
        AllowSetForegroundWindow(ASFW_ANY);
        SetEvent(event.get());
        return false;
    }
    g_singleCopy = event.release();
    return true;
}

void StartSingleCopyWatch(HWND target, UINT message) {
    if (g_singleCopy == nullptr) return;
    g_watchTarget = target;
    g_watchMessage = message;
    // It waits for as long as the program runs; its handle is closed at once.
    const KernelHandle thread(CreateThread(nullptr, 0, SingleCopyWatchMain, nullptr, 0, nullptr));
}

void BringProgramToFront(HWND mainWindow) {
    if (mainWindow == nullptr) return;
    if (IsIconic(mainWindow)) ShowWindow(mainWindow, SW_RESTORE);
    SetForegroundWindow(mainWindow);
    EnumWindows(OnProgramWindowFound, reinterpret_cast<LPARAM>(mainWindow));
}

HANDLE GetSingleCopyHandle() {
    return g_singleCopy;
}
