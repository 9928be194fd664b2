// The stored layout of the main window: one table of its fifteen controls.
#pragma once

#include <windows.h>

#include <cstddef>

// Left-mouse-button-pressed handler: the control's stored name, x and y within the control, and
// the key state (1 Ctrl, 2 Shift, 4 Alt).
using LabelPressHandler = void (*)(const char* controlName, int x, int y, int keyState);

enum class ControlKind { TransLabel, HtmlViewer };

struct LabelProperties {
    const char* text;
    int textEffect;
    const unsigned char* font;  // a 60-byte LOGFONTA record (face in code page 936), or null
    size_t fontSize;
    COLORREF textColour;
    int hAlign;
    int wordWrap;
    int vAlign;
};

struct WebViewProperties {
    const char* url;
    int fontSize;
    bool offline;
    bool silent;
};

struct ControlLayout {
    const char* name;  // UTF-8
    ControlKind kind;
    int left;
    int top;
    int width;
    int height;
    LabelProperties label;
    WebViewProperties webView;
    LabelPressHandler onLeftButtonPressed;
};

extern const ControlLayout kMainWindowControls[];
extern const size_t kMainWindowControlCount;

constexpr int kMainWindowWidth = 800;
constexpr int kMainWindowHeight = 600;
