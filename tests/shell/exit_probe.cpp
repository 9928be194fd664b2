// The real start-up, loop and exit of the program, with two seams put in at link time
// (--wrap): the exit routine reports each run to a trace file, and the web view can be made to
// fail. The mode comes from the command line:
//   close-from-thread  another thread asks the main window to close (normal end)
//   exit-from-thread   two other threads call ExitProgram(0) at once
//   no-window          the web view cannot be created, so the main window cannot be built
//   end-when-asked     as close-from-thread, but the exit routine first waits until a later start
//                      of the same file has asked this program to the front (at most a minute)
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "shell/program.h"
#include "window/layout.h"
#include "window/main_window.h"

extern "C" {
void __real__Z13OnProgramExitv();
HWND __real__Z13CreateWebViewP6HWND__RK13ControlLayout(HWND parent, const ControlLayout& layout);
}

namespace {

std::string g_mode;
std::string g_tracePath;
DWORD g_uiThread = 0;

void Trace(const char* line) {
    FILE* file = std::fopen(g_tracePath.c_str(), "a");
    if (file == nullptr) return;
    (void)std::fprintf(file, "%s\n", line);
    (void)std::fclose(file);
}

void WaitForShownMainWindow() {
    while (GetMainWindow() == nullptr || !IsWindowVisible(GetMainWindow())) Sleep(20);
    Sleep(300);
}

DWORD WINAPI CloseFromThread(LPVOID) {
    WaitForShownMainWindow();
    DestroyMainWindow();
    DestroyMainWindow();  // a second request before the first is handled changes nothing
    return 0;
}

DWORD WINAPI ExitFromThread(LPVOID) {
    WaitForShownMainWindow();
    ExitProgram(0);
    Trace("ExitProgram returned");
    return 0;
}

// The later start's request reaches the UI thread as the program's own front request message,
// the one message of the application's range the program posts here.
bool WaitForFrontRequest() {
    const ULONGLONG deadline = GetTickCount64() + 60000;
    MSG message;
    while (GetTickCount64() < deadline) {
        if (PeekMessageW(&message, nullptr, WM_APP, 0xBFFF, PM_REMOVE)) return true;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_POSTMESSAGE);
    }
    return false;
}

void StartThread(LPTHREAD_START_ROUTINE routine) {
    HANDLE thread = CreateThread(nullptr, 0, routine, nullptr, 0, nullptr);
    if (thread != nullptr) CloseHandle(thread);
}

}  // namespace

extern "C" void __wrap__Z13OnProgramExitv() {
    const bool onUiThread = GetCurrentThreadId() == g_uiThread;
    const bool heldGlobals = g_taskParam != nullptr && g_downloader != nullptr;
    if (g_mode == "end-when-asked") {
        Trace("exit routine begun");
        if (WaitForFrontRequest()) Trace("asked while ending");
    }
    __real__Z13OnProgramExitv();
    const bool released = !LockGlobals() && g_taskParam == nullptr && g_downloader == nullptr;
    char line[128];
    (void)std::snprintf(line, sizeof line, "exit routine: ui-thread=%d held=%d released=%d", onUiThread,
                        heldGlobals, released);
    Trace(line);
}

extern "C" HWND __wrap__Z13CreateWebViewP6HWND__RK13ControlLayout(HWND parent, const ControlLayout& layout) {
    if (g_mode == "no-window") return nullptr;
    return __real__Z13CreateWebViewP6HWND__RK13ControlLayout(parent, layout);
}

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR commandLine, int) {
    const std::string arguments = commandLine;
    const size_t blank = arguments.find(' ');
    g_mode = arguments.substr(0, blank);
    g_tracePath = blank == std::string::npos ? "exit-trace.txt" : arguments.substr(blank + 1);
    g_uiThread = GetCurrentThreadId();
    if (g_mode == "close-from-thread" || g_mode == "end-when-asked") StartThread(CloseFromThread);
    if (g_mode == "exit-from-thread") {
        StartThread(ExitFromThread);
        StartThread(ExitFromThread);
    }
    ProgramMain();
    return FinishProgram();
}
