// The eleven game buttons and the two places of the play area.
#include "launcher/play_area.h"

#include <windows.h>

#include <cstring>
#include <string>

#include "launcher/web_view.h"
#include "shell/program.h"
#include "window/main_window.h"

namespace {

struct GameButton {
    int number;
    const char* controlName;  // UTF-8, as stored in the layout
    const char* file;         // joined to the run directory, which never ends in a backslash
};

const GameButton kGameButtons[] = {
    {1, "按钮1", "\\DATA\\01.swf"},   {2, "按钮2", "\\DATA\\02.swf"},   {3, "按钮3", "\\DATA\\03.swf"},
    {4, "按钮4", "\\DATA\\04.swf"},   {5, "按钮5", "\\DATA\\05.swf"},   {6, "按钮6", "\\DATA\\06.swf"},
    {7, "按钮7", "\\DATA\\07.swf"},   {8, "按钮8", "\\DATA\\08.swf"},   {9, "按钮9", "\\DATA\\09.swf"},
    {10, "按钮10", "\\DATA\\10.swf"}, {11, "按钮11", "\\DATA\\11.swf"},
};

const GameButton* FindGameButton(const char* controlName) {
    if (controlName == nullptr) return nullptr;
    for (const GameButton& button : kGameButtons) {
        if (std::strcmp(button.controlName, controlName) == 0) return &button;
    }
    return nullptr;
}

constexpr int kPlayAreaLeft = 1;
constexpr int kPlayAreaTop = 108;
constexpr int kPlayAreaWidth = 798;
constexpr int kPlayAreaHeight = 465;
// Wholly outside the client area for the stored 64 by 64 size.
constexpr int kParkedLeft = -100;
constexpr int kParkedTop = -100;

}  // namespace

void OnGameButtonPressed(const char* controlName, int /*x*/, int /*y*/, int /*keyState*/) {
    const GameButton* button = FindGameButton(controlName);
    if (button == nullptr) return;
    const std::string path = GetRunDirectory() + button->file;
    SetWebViewUrl(GetPlayAreaWebView(), path.c_str());
    ShowPlayArea();
}

void ShowPlayArea() {
    HWND webView = GetPlayAreaWebView();
    SetWebViewLeft(webView, kPlayAreaLeft);
    SetWebViewTop(webView, kPlayAreaTop);
    SetWebViewWidth(webView, kPlayAreaWidth);
    SetWebViewHeight(webView, kPlayAreaHeight);
}

void ParkPlayArea() {
    HWND webView = GetPlayAreaWebView();
    SetWebViewLeft(webView, kParkedLeft);
    SetWebViewTop(webView, kParkedTop);
}

HWND GetPlayAreaWebView() {
    return FindControl("播放");
}
