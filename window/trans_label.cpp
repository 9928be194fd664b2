/*
 * Implements a child control that paints its layout row's text straight over the parent's pixels,
 * optionally with an offset copy beneath it. CreateTransLabel registers the class once and passes
 * the row as creation data. WM_NCCREATE keeps the row, with a font built from its 60-byte record,
 * in a heap LabelWindow held in the window's user data, and WM_NCDESTROY frees it. Left presses go
 * to the row's callback with client coordinates and a key-state bitmask.
 */
#include "window/trans_label.h"

#include "shell/program.h"

#include <string>

namespace {

constexpr wchar_t kLabelClass[] = L"TilvoroTransLabel";
constexpr size_t kFontRecordSize = 60;
static_assert(sizeof(LOGFONTA) == kFontRecordSize, "the stored font record is a LOGFONTA");

// Per-label state, owned by the label window from WM_NCCREATE to WM_NCDESTROY.
struct LabelWindow {
    // Borrowed from the layout row, which must outlive the window; it is never freed here.
    const ControlLayout* layout;
    ScopedFont font;
};

// Packs the modifier keys into bits: 1 Control, 2 Shift, 4 Alt. Alt has no MK_ flag in a mouse
// message, so GetKeyState supplies it. Control with Alt gives 5.
int KeyStateOf(WPARAM buttons) {
    int state = 0;
    if (buttons & MK_CONTROL) state |= 1;
    if (buttons & MK_SHIFT) state |= 2;
    if (GetKeyState(VK_MENU) < 0) state |= 4;
    return state;
}

// Null until OnLabelCreate stores the state and again after OnLabelDestroy clears it, so every
// handler checks.
LabelWindow* LabelOf(HWND window) {
    // The window's user data holds its LabelWindow.
    return reinterpret_cast<LabelWindow*>(  // NOLINT(performance-no-int-to-ptr)
        GetWindowLongPtrW(window, GWLP_USERDATA));
}

// NOLINTBEGIN(clang-analyzer-cplusplus.NewDeleteLeaks): the window's user data keeps the label.
void OnLabelCreate(HWND window, const CREATESTRUCTW* create) {
    const auto* layout = static_cast<const ControlLayout*>(create->lpCreateParams);
    // Owned by the window from here: WM_NCDESTROY, which every created window receives, frees it.
    auto* label = new LabelWindow{layout, CreateLabelFont(layout->label)};
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(label));
}
// NOLINTEND(clang-analyzer-cplusplus.NewDeleteLeaks)

void OnLabelDestroy(HWND window) {
    LabelWindow* label = LabelOf(window);
    if (label == nullptr) return;
    delete label;
    // Cleared after the delete so later messages find null rather than freed state.
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
}

void OnLabelPaint(HWND window) {
    PAINTSTRUCT paint;
    // BeginPaint and EndPaint run even without state, so the update region is still validated.
    HDC dc = BeginPaint(window, &paint);
    const LabelWindow* label = LabelOf(window);
    if (label != nullptr) {
        RECT rect;
        GetClientRect(window, &rect);
        PaintTransLabelText(dc, rect, label->layout->label, LabelFontOrDefault(label->font));
    }
    EndPaint(window, &paint);
}

void OnLabelLeftButtonDown(HWND window, WPARAM buttons, LPARAM position) {
    const LabelWindow* label = LabelOf(window);
    if (label == nullptr || label->layout->onLeftButtonPressed == nullptr) return;
    const POINTS point = MAKEPOINTS(position);
    label->layout->onLeftButtonPressed(label->layout->name, point.x, point.y, KeyStateOf(buttons));
}

LRESULT CALLBACK LabelWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        // Falls through to DefWindowProcW, whose TRUE result lets creation continue.
        case WM_NCCREATE:
            OnLabelCreate(
                window, reinterpret_cast<const CREATESTRUCTW*>(lParam));  // NOLINT(performance-no-int-to-ptr)
            break;
        case WM_NCDESTROY:
            OnLabelDestroy(window);
            break;
        // Reports the background as erased without painting it, so the parent's pixels stay
        // beneath the text.
        case WM_ERASEBKGND:
            return 1;
        case WM_PAINT:
            OnLabelPaint(window);
            return 0;
        case WM_LBUTTONDOWN:
            OnLabelLeftButtonDown(window, wParam, lParam);
            break;
        default:
            break;
    }
    // The second press of a double click arrives as WM_LBUTTONDBLCLK, which has no handler.
    return DefWindowProcW(window, message, wParam, lParam);
}

bool RegisterLabelClass() {
    // Registered once by the static's initialiser; a failed registration stays stored as 0 and is
    // not retried.
    static const ATOM atom = [] {
        WNDCLASSW windowClass = {};
        windowClass.style = CS_DBLCLKS;
        windowClass.lpfnWndProc = LabelWindowProc;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
        windowClass.lpszClassName = kLabelClass;
        return RegisterClassW(&windowClass);
    }();
    return atom != 0;
}

// Example: hAlign 1, wordWrap 0, vAlign 2 gives DT_NOCLIP | DT_NOPREFIX | DT_CENTER |
// DT_SINGLELINE | DT_BOTTOM. Other values mean left and top.
UINT AlignmentFlags(const LabelProperties& label) {
    UINT flags = DT_NOCLIP | DT_NOPREFIX;
    switch (label.hAlign) {
        case 1:
            flags |= DT_CENTER;
            break;
        case 2:
            flags |= DT_RIGHT;
            break;
        default:
            flags |= DT_LEFT;
            break;
    }
    // DrawText honours DT_VCENTER and DT_BOTTOM only with DT_SINGLELINE, so wrapped text ignores
    // vAlign and starts at the top.
    if (label.wordWrap == 1) return flags | DT_WORDBREAK;
    flags |= DT_SINGLELINE;
    switch (label.vAlign) {
        case 1:
            return flags | DT_VCENTER;
        case 2:
            return flags | DT_BOTTOM;
        default:
            return flags | DT_TOP;
    }
}

}  // namespace

ScopedFont CreateLabelFont(const LabelProperties& label) {
    if (label.font == nullptr || label.fontSize != kFontRecordSize) return ScopedFont();
    LOGFONTA stored;
    memcpy(&stored, label.font, kFontRecordSize);
    // Zero-filled so the face name stays terminated: the conversion writes at most LF_FACESIZE - 1
    // characters.
    LOGFONTW font = {};
    // Only size, angles, weight and style flags come from the record; the remaining fields are
    // fixed here.
    font.lfHeight = stored.lfHeight;
    font.lfWidth = stored.lfWidth;
    font.lfEscapement = stored.lfEscapement;
    font.lfOrientation = stored.lfOrientation;
    font.lfWeight = stored.lfWeight;
    font.lfItalic = stored.lfItalic;
    font.lfUnderline = stored.lfUnderline;
    font.lfStrikeOut = stored.lfStrikeOut;
    font.lfCharSet = DEFAULT_CHARSET;
    font.lfOutPrecision = OUT_DEFAULT_PRECIS;
    font.lfClipPrecision = CLIP_DEFAULT_PRECIS;
    font.lfQuality = PROOF_QUALITY;
    font.lfPitchAndFamily = DEFAULT_PITCH;
    // The face is stored in code page 936 whatever the system's ANSI code page is.
    MultiByteToWideChar(936, 0, stored.lfFaceName, static_cast<int>(strnlen(stored.lfFaceName, LF_FACESIZE)),
                        font.lfFaceName, LF_FACESIZE - 1);
    return ScopedFont(CreateFontIndirectW(&font));
}

HFONT LabelFontOrDefault(const ScopedFont& font) {
    return font ? font.get() : static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
}

void PaintTransLabelText(HDC dc, const RECT& rect, const LabelProperties& label, HFONT font) {
    // A null text counts as empty, which returns before the DC is changed.
    const std::wstring text = WidenUtf8(label.text != nullptr ? label.text : "");
    if (text.empty()) return;
    HGDIOBJ oldFont = SelectObject(dc, font);
    const int oldMode = SetBkMode(dc, TRANSPARENT);
    const COLORREF oldColour = GetTextColor(dc);
    const UINT flags = AlignmentFlags(label);
    auto draw = [&](RECT at, COLORREF colour) {
        SetTextColor(dc, colour);
        DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &at, flags);
    };
    RECT textRect = rect;
    // The effect copy is drawn before the main text, so the main text lands on top. Effect 1 draws
    // a white copy one pixel right and down. Effect 2 draws a white copy in place and moves the
    // main text one pixel. Effect 3 draws a black copy two pixels right and down.
    switch (label.textEffect) {
        case 1:
            draw({rect.left + 1, rect.top + 1, rect.right + 1, rect.bottom + 1}, RGB(255, 255, 255));
            break;
        case 2:
            draw(rect, RGB(255, 255, 255));
            OffsetRect(&textRect, 1, 1);
            break;
        case 3:
            draw({rect.left + 2, rect.top + 2, rect.right + 2, rect.bottom + 2}, RGB(0, 0, 0));
            break;
        default:
            break;
    }
    draw(textRect, label.textColour);
    SetTextColor(dc, oldColour);
    SetBkMode(dc, oldMode);
    SelectObject(dc, oldFont);
}

HWND CreateTransLabel(HWND parent, const ControlLayout& layout) {
    if (!RegisterLabelClass()) return nullptr;
    // Without WS_VISIBLE the label starts hidden. The const_cast only fits the layout into the
    // untyped creation parameter, and OnLabelCreate reads it back as const.
    return CreateWindowExW(WS_EX_TRANSPARENT, kLabelClass, L"", WS_CHILD, layout.left, layout.top,
                           layout.width, layout.height, parent, nullptr, GetModuleHandleW(nullptr),
                           const_cast<ControlLayout*>(&layout));
}
