// The stored layout of the main window, in stored order. The window creates the controls in
// the reverse of this order.
#include "window/layout.h"

#include "launcher/play_area.h"
#include "update/build_settings.h"
#include "window/main_window.h"

namespace {

// The title's font: a LOGFONTA record of 60 bytes, height -12, weight 700, face "微软雅黑" in
// code page 936. Character set, precisions, quality and pitch are not used.
constexpr unsigned char kTitleFont[60] = {
    0xF4, 0xFF, 0xFF, 0xFF,                          // lfHeight -12
    0,    0,    0,    0,                             // lfWidth
    0,    0,    0,    0,                             // lfEscapement
    0,    0,    0,    0,                             // lfOrientation
    0xBC, 0x02, 0,    0,                             // lfWeight 700
    0,    0,    0,                                   // italic, underline, strike-out
    0x86, 0,    0,    0,    0,                       // charset, precisions, quality, pitch (as stored)
    0xCE, 0xA2, 0xC8, 0xED, 0xD1, 0xC5, 0xBA, 0xDA,  // "微软雅黑"
};

constexpr LabelProperties kHotArea = {"", 0, nullptr, 0, RGB(0, 0, 0), 0, 0, 1};
constexpr LabelProperties kTitle = {"Tilvoro", 3, kTitleFont, sizeof kTitleFont, RGB(255, 255, 255), 0, 0, 1};
constexpr WebViewProperties kNoWebView = {nullptr, 0, false, false};
constexpr WebViewProperties kPlayArea = {kCounterPageAddress, 2, false, true};

constexpr ControlLayout GameButton(const char* name, int left) {
    return {name, ControlKind::TransLabel, left, 32, 64, 64, kHotArea, kNoWebView, OnGameButtonPressed};
}

}  // namespace

const ControlLayout kMainWindowControls[] = {
    GameButton("按钮11", 720),
    GameButton("按钮10", 648),
    GameButton("按钮9", 576),
    GameButton("按钮8", 504),
    GameButton("按钮7", 440),
    GameButton("按钮6", 368),
    GameButton("按钮5", 296),
    GameButton("按钮4", 224),
    GameButton("按钮3", 160),
    GameButton("按钮2", 88),
    {"透明标签1", ControlKind::TransLabel, 36, 3, 246, 24, kTitle, kNoWebView, nullptr},
    {"播放", ControlKind::HtmlViewer, 8, 496, 64, 64, {}, kPlayArea, nullptr},
    {"最小化", ControlKind::TransLabel, 712, 0, 40, 24, kHotArea, kNoWebView, OnMinimiseLabelPressed},
    {"关闭", ControlKind::TransLabel, 752, 0, 48, 16, kHotArea, kNoWebView, OnCloseLabelPressed},
    GameButton("按钮1", 16),
};

const size_t kMainWindowControlCount = sizeof kMainWindowControls / sizeof kMainWindowControls[0];
