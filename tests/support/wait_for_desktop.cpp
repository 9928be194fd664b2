// Test tool: starts Wine's desktop process, as the first window of a session would, and waits
// until it is ready. A program that needs the desktop gives that process ten seconds to start and
// then goes on without a display driver, so none of its windows can be made; on a busy machine,
// after `wineserver -k`, the start can take longer. Started here first, with a wait a busy machine
// cannot outlast, the desktop is ready before the program under test needs it.
// Exit code 0 once the desktop process is ready, 1 when it is not within two minutes.
#include <windows.h>

#include <tlhelp32.h>

#include <cwchar>

namespace {

constexpr DWORD kReadyWait = 120000;

DWORD FindProcess(const wchar_t* fileName) {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof entry;
    DWORD id = 0;
    for (BOOL more = Process32FirstW(snapshot, &entry); more != FALSE && id == 0;
         more = Process32NextW(snapshot, &entry)) {
        if (_wcsicmp(entry.szExeFile, fileName) == 0) id = entry.th32ProcessID;
    }
    CloseHandle(snapshot);
    return id;
}

}  // namespace

int main() {
    // Asking for the desktop window starts the desktop process when none runs.
    GetDesktopWindow();
    const DWORD desktopProcessId = FindProcess(L"explorer.exe");
    if (desktopProcessId == 0) return 1;
    const HANDLE desktopProcess =
        OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, desktopProcessId);
    if (desktopProcess == nullptr) return 1;
    // Ready for input means its desktop, display driver included, is set up.
    const DWORD waited = WaitForInputIdle(desktopProcess, kReadyWait);
    CloseHandle(desktopProcess);
    return waited == 0 ? 0 : 1;
}
