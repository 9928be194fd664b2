// Test tool: describes the running launcher's main window and its child windows from outside, one
// JSON object per line. The first line is the main window (its rect on the screen), then one line
// per child window (its rect in the main window's client coordinates). Exit code 1 when no main
// window exists.
#include <windows.h>

#include <cstdio>
#include <string>

#include "launcher/web_view.h"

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

void PrintWindow(HWND window, HWND relativeTo) {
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
        "\"parent_is_main\": %s, \"navigations\": %lu}\n",
        QuoteJson(ToUtf8(className)).c_str(), QuoteJson(ToUtf8(text)).c_str(), rect.left, rect.top,
        rect.right, rect.bottom, IsWindowVisible(window) ? "true" : "false",
        relativeTo == nullptr || GetParent(window) == relativeTo ? "true" : "false",
        static_cast<unsigned long>(navigations));
}

BOOL CALLBACK PrintChild(HWND child, LPARAM mainWindow) {
    PrintWindow(child, reinterpret_cast<HWND>(mainWindow));  // NOLINT(performance-no-int-to-ptr)
    return TRUE;
}

}  // namespace

int main() {
    HWND mainWindow = FindWindowW(L"TilvoroMainWindow", nullptr);
    if (mainWindow == nullptr) return 1;
    PrintWindow(mainWindow, nullptr);
    EnumChildWindows(mainWindow, PrintChild, reinterpret_cast<LPARAM>(mainWindow));
    (void)std::fflush(stdout);
    return 0;
}
