// Interim until the game launcher lands: a plain white child window stands in for the web view,
// and the buttons do nothing.
#include <windows.h>

#include "launcher/play_area.h"
#include "launcher/web_view.h"
#include "window/main_window.h"

HWND CreateWebView(HWND parent, const ControlLayout& layout) {
    return CreateWindowExW(0, L"STATIC", L"", WS_CHILD, layout.left, layout.top, layout.width, layout.height, parent,
                           nullptr, GetModuleHandleW(nullptr), nullptr);
}

void OnGameButtonPressed(const char*, int, int, int) {}

void ShowPlayArea() {}

void ParkPlayArea() {
    HWND view = GetPlayAreaWebView();
    if (view != nullptr) SetWindowPos(view, nullptr, -100, -100, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

HWND GetPlayAreaWebView() { return FindControl("播放"); }
