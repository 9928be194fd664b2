// Start-up, message loop and the two ways the program ends.
#include <ole2.h>
#include <windows.h>

#include <atomic>
#include <string>

#include "launcher/play_area.h"
#include "shell/program.h"
#include "shell/scoped_handle.h"
#include "shell/single_copy.h"
#include "update/probation.h"
#include "update/update.h"
#include "window/layout.h"
#include "window/main_window.h"
#include "window/pictures.h"

namespace {

constexpr UINT kExitRequestMessage = WM_APP + 1;
// A later start of the same program file asks the running copy to the front.
constexpr UINT kFrontRequestMessage = WM_APP + 2;
constexpr wchar_t kHiddenWindowClass[] = L"TilvoroExitRequests";

// Fixed on the UI thread before any other thread exists; read-only afterwards.
std::string g_runDirectory;
std::string g_programFileName;
DWORD g_uiThreadId = 0;
bool g_oleInitialised = false;

// The hidden window that receives exit requests. Written on the UI thread only (start-up and
// clean-up); read by ExitProgram on any thread, hence atomic.
std::atomic<HWND> g_hiddenWindow{nullptr};
// Set once by the UI thread when the clean-up begins; read by ExitProgram on other threads.
std::atomic<bool> g_cleanupBegun{false};
// Holds OnProgramExit until it is taken for its one run. UI thread only.
void (*g_exitRoutine)() = nullptr;
// UI thread only: the loop's running mark and the quit message's code.
bool g_loopRunning = false;
int g_quitCode = 0;

void ShowFatalMessage(const wchar_t* text) {
    MessageBoxW(nullptr, text, L"Tilvoro", MB_OK | MB_ICONERROR | MB_TASKMODAL);
}

// Splits the program's path at its last backslash. At the root of a drive the folder is "C:",
// and the current directory must then be "C:\", since "C:" alone means the drive's current folder.
void FixRunDirectory() {
    char path[MAX_PATH + 1] = {};
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    const std::string fullPath(path, length);
    const size_t lastBackslash = fullPath.rfind('\\');
    g_runDirectory = lastBackslash == std::string::npos ? std::string() : fullPath.substr(0, lastBackslash);
    g_programFileName = lastBackslash == std::string::npos ? fullPath : fullPath.substr(lastBackslash + 1);
    std::string current = g_runDirectory;
    if (current.size() == 2 && current[1] == ':') current += '\\';
    SetCurrentDirectoryA(current.c_str());
}

void RunCleanup();

LRESULT CALLBACK HiddenWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case kExitRequestMessage:
            RunCleanup();
            ExitProcess(static_cast<UINT>(wParam));
        case kFrontRequestMessage:
            BringProgramToFront(GetMainWindow());
            return 0;
        default:
            return DefWindowProcW(window, message, wParam, lParam);
    }
}

bool CreateHiddenWindow() {
    WNDCLASSW windowClass = {};
    windowClass.lpfnWndProc = HiddenWindowProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = kHiddenWindowClass;
    if (RegisterClassW(&windowClass) == 0) return false;
    // A message-only window: never shown, no taskbar button.
    g_hiddenWindow = CreateWindowExW(0, kHiddenWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                     windowClass.hInstance, nullptr);
    return g_hiddenWindow != nullptr;
}

void DestroyHiddenWindow() {
    HWND hidden = g_hiddenWindow.exchange(nullptr);
    if (hidden != nullptr) DestroyWindow(hidden);
    UnregisterClassW(kHiddenWindowClass, GetModuleHandleW(nullptr));
}

// The stored layout is built in; reading it checks that every row is usable.
bool ReadStoredLayout() {
    if (kMainWindowControlCount == 0) return false;
    for (size_t i = 0; i < kMainWindowControlCount; ++i) {
        const ControlLayout& control = kMainWindowControls[i];
        if (control.name == nullptr || control.width < 0 || control.height < 0) return false;
    }
    return true;
}

// Step 3 of the normal end, also run by ExitProgram. Only the first call does anything.
void RunCleanup() {
    if (g_cleanupBegun.exchange(true)) return;
    MarkSingleCopyEnding();
    void (*exitRoutine)() = g_exitRoutine;
    g_exitRoutine = nullptr;
    if (exitRoutine != nullptr) exitRoutine();
    DestroyHiddenWindow();
    if (g_oleInitialised) OleUninitialize();
    g_oleInitialised = false;
}

}  // namespace

std::wstring WidenUtf8(const char* text) {
    const int length = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    if (length <= 1) return std::wstring();
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text, -1, wide.data(), length);
    wide.resize(static_cast<size_t>(length - 1));
    return wide;
}

const std::string& GetRunDirectory() {
    return g_runDirectory;
}
const std::string& GetProgramFileName() {
    return g_programFileName;
}

int ProgramMain() {
    // The old program's aside copy, run by the replacement script, only watches the new program.
    if (IsProbationWatch()) ExitProcess(WatchProbation());
    TakeScriptVariables();
    // A later start of the same program file touches nothing: no files, no network, no window.
    if (!ClaimSingleCopy(GetStandingProgramPath(), WasStartedByScript())) return 0;
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    g_oleInitialised = SUCCEEDED(OleInitialize(nullptr));
    g_uiThreadId = GetCurrentThreadId();
    FixRunDirectory();
    // Before the update check starts, which must find a version that failed here held. The running
    // copy that the script did not start knows that no replacement of its file is under way: the
    // script's interpreter would hold the single-copy object.
    if (!StartProbation(GetSingleCopyHandle() != nullptr && !WasStartedByScript())) ExitProgram(0);
    if (!CreateHiddenWindow() || !ReadStoredLayout()) {
        ShowFatalMessage(L"无法加载窗口数据，程序将退出。");
        ExitProcess(static_cast<UINT>(-1));
    }
    InitGlobals();
    g_exitRoutine = OnProgramExit;
    LoadMainWindow();
    StartSingleCopyWatch(g_hiddenWindow.load(), kFrontRequestMessage);
    StartProbationTimer();
    RunMessageLoop();
    return 0;
}

int FinishProgram() {
    RunCleanup();
    return g_quitCode;
}

void LoadMainWindow() {
    if (!CreateMainWindow()) {
        ShowFatalMessage(L"运行时错误：无法加载启动窗口。");
        ExitProgram(-1);
        return;
    }
    OnMainWindowCreated();
    HWND window = GetMainWindow();
    if (window == nullptr) return;
    // Position and size events follow creation; the program handles neither.
    ShowWindow(window, SW_SHOWNORMAL);
    SetForegroundWindow(window);
}

void RunMessageLoop() {
    g_loopRunning = true;
    if (GetMainWindow() == nullptr) return;
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        if (PreTranslateMainWindowMessage(&message)) continue;
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    g_quitCode = static_cast<int>(message.wParam);
}

void OnMainWindowDestroyed() {
    // From here on a later start is not answered but runs once this process is gone.
    MarkSingleCopyEnding();
    if (g_loopRunning) PostQuitMessage(0);
}

void OnMainWindowCreated() {
    const StoredPicture outline = GetOutlinePicture();
    SetOutlineFromPicture(GetMainWindow(), outline.bytes, outline.size, RGB(255, 255, 255));
    ParkPlayArea();
    // Nobody waits for the check, so its handle is closed as soon as the thread runs.
    const KernelHandle thread(CreateThread(nullptr, 0, UpdateCheckThreadMain, nullptr, 0, nullptr));
}

DWORD WINAPI UpdateCheckThreadMain(LPVOID) {
    CheckForUpdate();
    return 0;
}

void ExitProgram(int code) {
    if (GetCurrentThreadId() == g_uiThreadId) {
        RunCleanup();
        ExitProcess(static_cast<UINT>(code));
    }
    HWND hidden = g_hiddenWindow.load();
    if (hidden != nullptr) {
        // The UI thread ends the process while handling this, so the send returns only when
        // the hidden window went away during a clean-up already under way.
        SendMessageW(hidden, kExitRequestMessage, static_cast<WPARAM>(code), 0);
    }
    // Once the UI thread has begun the clean-up, it ends the process itself, with the code of
    // whichever end came first; this caller must not run on in a program that is going away.
    if (g_cleanupBegun.load()) {
        for (;;) Sleep(INFINITE);
    }
    ExitProcess(static_cast<UINT>(code));
}
