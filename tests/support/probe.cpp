// Test tool: describes the running launcher's main window and its child windows from outside, one
// JSON object per line. The first line is the main window (its rect on the screen, whether it is
// minimised, and its outline as a rectangle count and a checksum, or null when it has none), then
// one line per child window (its rect in the main window's client coordinates); each line also
// says whether that window holds its thread's keyboard focus. With the argument
// "restore" it first asks the main window to come back from the taskbar, as the taskbar does
// (WM_SYSCOMMAND SC_RESTORE); with "focus-play-area" it first gives the web view the keyboard
// focus. With "hang" it suspends the main window's thread, so that the program hangs as a program
// whose window thread waits forever does, and lists nothing. Exit code 1 when no main window exists
// (or the action could not be done).
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "launcher/web_view.h"
#include "shell/scoped_handle.h"

namespace {

std::string ToUtf8(const wchar_t* text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) return std::string();
    std::string utf8(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &utf8[0], size, nullptr, nullptr);
    utf8.resize(static_cast<size_t>(size - 1));
    return utf8;
}

std::string QuoteJson(const std::string& text) {
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            (void)std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            quoted += escaped;
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

// The window's region as its rectangle count and an FNV-1a checksum of its rectangles.
std::string DescribeRegion(HWND window) {
    HRGN region = CreateRectRgn(0, 0, 0, 0);
    std::string description = "null";
    const int kind = GetWindowRgn(window, region);
    const DWORD size = kind == ERROR ? 0 : GetRegionData(region, 0, nullptr);
    if (size >= sizeof(RGNDATAHEADER)) {
        std::vector<unsigned char> data(size);
        auto* header = reinterpret_cast<RGNDATA*>(data.data());
        if (GetRegionData(region, size, header) == size) {
            uint32_t checksum = 2166136261u;
            const unsigned char* rects = data.data() + sizeof(RGNDATAHEADER);
            for (size_t i = 0; i < header->rdh.nCount * sizeof(RECT); ++i) {
                checksum = (checksum ^ rects[i]) * 16777619u;
            }
            description = "[" + std::to_string(header->rdh.nCount) + ", " + std::to_string(checksum) + "]";
        }
    }
    DeleteObject(region);
    return description;
}

void PrintWindow(HWND window, HWND relativeTo, HWND focus) {
    wchar_t className[256] = {};
    GetClassNameW(window, className, 256);
    wchar_t text[2048] = {};
    GetWindowTextW(window, text, 2048);
    RECT rect = {};
    GetWindowRect(window, &rect);
    if (relativeTo != nullptr) MapWindowPoints(HWND_DESKTOP, relativeTo, reinterpret_cast<POINT*>(&rect), 2);
    const auto navigations = reinterpret_cast<UINT_PTR>(GetPropW(window, kWebViewNavigationCountProperty));
    std::printf(
        "{\"class\": %s, \"text\": %s, \"rect\": [%ld, %ld, %ld, %ld], \"visible\": %s, "
        "\"parent_is_main\": %s, \"navigations\": %lu, \"iconic\": %s, \"focused\": %s, \"region\": %s}\n",
        QuoteJson(ToUtf8(className)).c_str(), QuoteJson(ToUtf8(text)).c_str(), rect.left, rect.top,
        rect.right, rect.bottom, IsWindowVisible(window) ? "true" : "false",
        relativeTo == nullptr || GetParent(window) == relativeTo ? "true" : "false",
        static_cast<unsigned long>(navigations), IsIconic(window) ? "true" : "false",
        window == focus ? "true" : "false", relativeTo == nullptr ? DescribeRegion(window).c_str() : "null");
}

struct Listing {
    HWND mainWindow;
    HWND focus;
};

BOOL CALLBACK PrintChild(HWND child, LPARAM listing) {
    const auto* list = reinterpret_cast<const Listing*>(listing);  // NOLINT(performance-no-int-to-ptr)
    PrintWindow(child, list->mainWindow, list->focus);
    return TRUE;
}

// Gives the keyboard focus to the web view, which hands it on to the browser, as a click on a
// page does: the focus of another thread can only be set with that thread's input attached.
bool FocusPlayArea(HWND mainWindow) {
    HWND webView = FindWindowExW(mainWindow, nullptr, kWebViewClassName, nullptr);
    if (webView == nullptr) return false;
    const DWORD uiThread = GetWindowThreadProcessId(mainWindow, nullptr);
    if (!AttachThreadInput(GetCurrentThreadId(), uiThread, TRUE)) return false;
    SetFocus(webView);
    AttachThreadInput(GetCurrentThreadId(), uiThread, FALSE);
    return true;
}

// The thread stays suspended after this tool ends; ending the program ends it.
bool SuspendWindowThread(HWND window) {
    const KernelHandle thread(
        OpenThread(THREAD_SUSPEND_RESUME, FALSE, GetWindowThreadProcessId(window, nullptr)));
    return thread && SuspendThread(thread.get()) != static_cast<DWORD>(-1);
}

}  // namespace

int main(int argc, char** argv) {
    HWND mainWindow = FindWindowW(L"TilvoroMainWindow", nullptr);
    if (mainWindow == nullptr) return 1;
    // An action, when asked for, comes first; the listing then describes the windows after it.
    if (argc > 1 && std::strcmp(argv[1], "restore") == 0 &&
        !PostMessageW(mainWindow, WM_SYSCOMMAND, SC_RESTORE, 0)) {
        return 1;
    }
    if (argc > 1 && std::strcmp(argv[1], "focus-play-area") == 0 && !FocusPlayArea(mainWindow)) return 1;
    if (argc > 1 && std::strcmp(argv[1], "hang") == 0) return SuspendWindowThread(mainWindow) ? 0 : 1;
    // The keyboard focus of the window's thread, as that thread sees it.
    GUITHREADINFO thread = {};
    thread.cbSize = sizeof thread;
    GetGUIThreadInfo(GetWindowThreadProcessId(mainWindow, nullptr), &thread);
    PrintWindow(mainWindow, nullptr, thread.hwndFocus);
    const Listing listing = {mainWindow, thread.hwndFocus};
    EnumChildWindows(mainWindow, PrintChild, reinterpret_cast<LPARAM>(&listing));
    (void)std::fflush(stdout);
    return 0;
}
