// Test tool: brings Wine's desktop up, as the first window of a session would, and keeps it up.
// A program that needs the desktop gives its process ten seconds to start and then goes on without
// a display driver, so none of its windows can be made; on a busy machine the start can take
// longer. And Wine closes a desktop a second after its last program has ended, so that a test's
// next program would start a new desktop process while the old one is still going away, the
// moment at which a program of the suite was once left without a display driver. Started first,
// with a wait a busy machine cannot outlast, this tool has the desktop ready before the program
// under test needs it, says "ready" on its output, and then stays attached to the desktop, as a
// Windows session's shell does, until it is ended.
// Exit code 1 when the desktop is not ready within two minutes or the word cannot be written;
// otherwise it runs until killed.
#include <windows.h>

#include <tlhelp32.h>

#include <cstdio>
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

bool WaitForDesktop() {
    // Asking for the desktop window starts the desktop process when none runs.
    GetDesktopWindow();
    const DWORD desktopProcessId = FindProcess(L"explorer.exe");
    if (desktopProcessId == 0) return false;
    const HANDLE desktopProcess =
        OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, desktopProcessId);
    if (desktopProcess == nullptr) return false;
    // Ready for input means its desktop, display driver included, is set up.
    const DWORD waited = WaitForInputIdle(desktopProcess, kReadyWait);
    CloseHandle(desktopProcess);
    return waited == 0;
}

}  // namespace

int main() {
    if (!WaitForDesktop()) return 1;
    if (std::fputs("ready\n", stdout) < 0 || std::fflush(stdout) != 0) return 1;
    Sleep(INFINITE);
    return 0;
}
