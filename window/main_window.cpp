// The main window: creation from the stored layout, painting, input handling and destruction.
#include "window/main_window.h"

#include <atomic>
#include <memory>

#include "assets/resources.h"
#include "launcher/web_view.h"
#include "shell/program.h"
#include "shell/scoped_handle.h"
#include "window/dib.h"
#include "window/jpeg_decode.h"
#include "window/pictures.h"
#include "window/trans_label.h"

namespace {

constexpr wchar_t kMainWindowClass[] = L"TilvoroMainWindow";
constexpr UINT kDestroyRequestMessage = WM_APP + 2;

// The window and its controls' handles, in stored order. Set on the UI thread while the window
// is built and cleared when it is destroyed; read from any thread, hence atomic.
std::atomic<HWND> g_mainWindow{nullptr};
std::atomic<HWND> g_controls[32];
static_assert(sizeof g_controls / sizeof g_controls[0] >= 15, "room for every stored control");

// Set by DestroyMainWindow on any thread, taken by the UI thread when the request arrives.
std::atomic<bool> g_destroyRequested{false};

// The decoded background, made on the first paint and kept. UI thread only.
struct BackgroundBitmap {
    ScopedBitmap bitmap;
    int width = 0;
    int height = 0;
    bool tried = false;
};
BackgroundBitmap g_background;

// A 32-bit top-down DIB section holding a decoded picture, or none.
ScopedBitmap CreateBitmapFromPicture(const DecodedPicture& picture) {
    const BITMAPINFO info = TopDown32BitInfo(picture.width, picture.height);
    void* bits = nullptr;
    ScopedBitmap bitmap(CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0));
    if (bitmap) CopyPictureToBgrx(picture, static_cast<uint8_t*>(bits));
    return bitmap;
}

void DecodeBackgroundOnce() {
    if (g_background.tried) return;
    g_background.tried = true;
    const StoredPicture stored = GetBackgroundPicture();
    DecodedPicture picture;
    if (!DecodeJpeg(stored.bytes, stored.size, &picture)) return;
    g_background.bitmap = CreateBitmapFromPicture(picture);
    g_background.width = picture.width;
    g_background.height = picture.height;
}

void OnMainWindowPaint(HWND window) {
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(window, &paint);
    DecodeBackgroundOnce();
    RECT client;
    GetClientRect(window, &client);
    const ScopedRegion uncovered(CreateRectRgnIndirect(&client));
    if (g_background.bitmap) {
        const MemoryDc source(CreateCompatibleDC(dc));
        HGDIOBJ old = SelectObject(source.get(), g_background.bitmap.get());
        BitBlt(dc, 0, 0, g_background.width, g_background.height, source.get(), 0, 0, SRCCOPY);
        SelectObject(source.get(), old);
        const ScopedRegion picture(CreateRectRgn(0, 0, g_background.width, g_background.height));
        CombineRgn(uncovered.get(), uncovered.get(), picture.get(), RGN_DIFF);
    }
    FillRgn(dc, uncovered.get(), static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    EndPaint(window, &paint);
}

void OnMainWindowDestroy() {
    for (auto& control : g_controls) control = nullptr;
    g_mainWindow = nullptr;
    g_background = BackgroundBitmap{};
    OnMainWindowDestroyed();
}

void OnDestroyRequest(HWND window) {
    if (g_destroyRequested.exchange(false)) DestroyWindow(window);
}

LRESULT CALLBACK MainWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_ERASEBKGND:
            return 1;
        case WM_PAINT:
            OnMainWindowPaint(window);
            return 0;
        case kDestroyRequestMessage:
            OnDestroyRequest(window);
            return 0;
        case WM_DESTROY:
            OnMainWindowDestroy();
            return 0;
        default:
            return DefWindowProcW(window, message, wParam, lParam);
    }
}

bool RegisterMainWindowClass() {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW windowClass = {};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = MainWindowProc;
    windowClass.hInstance = instance;
    windowClass.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
    // Shared icons belong to the system: nothing to release.
    windowClass.hIcon =
        static_cast<HICON>(LoadImageA(instance, kIconResource, IMAGE_ICON, GetSystemMetrics(SM_CXICON),
                                      GetSystemMetrics(SM_CYICON), LR_DEFAULTCOLOR | LR_SHARED));
    windowClass.hIconSm =
        static_cast<HICON>(LoadImageA(instance, kIconResource, IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                                      GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR | LR_SHARED));
    windowClass.lpszClassName = kMainWindowClass;
    return RegisterClassExW(&windowClass) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

HWND CreateControl(HWND parent, const ControlLayout& layout) {
    return layout.kind == ControlKind::HtmlViewer ? CreateWebView(parent, layout)
                                                  : CreateTransLabel(parent, layout);
}

bool IsMainWindowOrControl(HWND window) {
    HWND main = g_mainWindow.load();
    return main != nullptr && (window == main || IsChild(main, window));
}

// A press on the window itself, not on a control, moves it as a press on a title bar would.
bool HandleDragPress(const MSG& message) {
    HWND main = g_mainWindow.load();
    if (message.message != WM_LBUTTONDOWN || message.hwnd != main || main == nullptr) return false;
    ReleaseCapture();
    SendMessageW(main, WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(message.pt.x, message.pt.y));
    return true;
}

// The web view among the controls whose window is, or holds, the given one; null if none does.
HWND FindWebViewHolding(HWND window) {
    for (size_t i = 0; i < kMainWindowControlCount; ++i) {
        HWND control = g_controls[i].load();
        if (kMainWindowControls[i].kind == ControlKind::HtmlViewer && control != nullptr &&
            (window == control || IsChild(control, window))) {
            return control;
        }
    }
    return nullptr;
}

// Keys aimed at a page in the play area go to the browser before the window's own handling.
bool HandleBrowserKey(MSG* message) {
    if (message->message < WM_KEYFIRST || message->message > WM_KEYLAST) return false;
    HWND webView = FindWebViewHolding(message->hwnd);
    return webView != nullptr && TranslateWebViewKey(webView, message);
}

// Whether the control with the focus wants Escape for itself. The browser has had its say when
// the key was offered to it, so only the other controls are asked.
bool FocusWantsEscape(const MSG& message) {
    HWND focus = GetFocus();
    if (focus == nullptr || focus == g_mainWindow.load() || FindWebViewHolding(focus) != nullptr) {
        return false;
    }
    MSG copy = message;
    const LRESULT code = SendMessageW(focus, WM_GETDLGCODE, VK_ESCAPE, reinterpret_cast<LPARAM>(&copy));
    return (code & (DLGC_WANTALLKEYS | DLGC_WANTMESSAGE)) != 0;
}

bool HandleEscape(const MSG& message) {
    if (message.message != WM_KEYDOWN || message.wParam != VK_ESCAPE) return false;
    if (!IsMainWindowOrControl(message.hwnd)) return false;
    if (GetKeyState(VK_CONTROL) < 0 || GetKeyState(VK_SHIFT) < 0 || GetKeyState(VK_MENU) < 0) return false;
    if (FocusWantsEscape(message)) return false;
    SendMessageW(g_mainWindow.load(), WM_CLOSE, 0, 0);
    return true;
}

}  // namespace

bool CreateMainWindow() {
    if (!RegisterMainWindowClass()) return false;
    const int left = (GetSystemMetrics(SM_CXSCREEN) - kMainWindowWidth) / 2;
    const int top = (GetSystemMetrics(SM_CYSCREEN) - kMainWindowHeight) / 2;
    HWND window = CreateWindowExW(WS_EX_APPWINDOW, kMainWindowClass, L"", WS_POPUP | WS_CLIPCHILDREN, left,
                                  top, kMainWindowWidth, kMainWindowHeight, nullptr, nullptr,
                                  GetModuleHandleW(nullptr), nullptr);
    if (window == nullptr) return false;
    g_mainWindow = window;
    for (size_t i = kMainWindowControlCount; i-- > 0;) {
        HWND control = CreateControl(window, kMainWindowControls[i]);
        if (control == nullptr) {
            DestroyWindow(window);
            return false;
        }
        g_controls[i] = control;
    }
    for (size_t i = kMainWindowControlCount; i-- > 0;) ShowWindow(g_controls[i].load(), SW_SHOWNA);
    return true;
}

HWND GetMainWindow() {
    return g_mainWindow.load();
}

HWND FindControl(const char* name) {
    for (size_t i = 0; i < kMainWindowControlCount; ++i) {
        if (strcmp(kMainWindowControls[i].name, name) == 0) return g_controls[i].load();
    }
    return nullptr;
}

void DestroyMainWindow() {
    HWND window = g_mainWindow.load();
    if (window == nullptr || g_destroyRequested.exchange(true)) return;
    PostMessageW(window, kDestroyRequestMessage, 0, 0);
}

bool PreTranslateMainWindowMessage(MSG* message) {
    return HandleDragPress(*message) || HandleBrowserKey(message) || HandleEscape(*message);
}

void OnCloseLabelPressed(const char*, int, int, int) {
    DestroyMainWindow();
}

void OnMinimiseLabelPressed(const char*, int, int, int) {
    HWND window = g_mainWindow.load();
    if (window != nullptr) ShowWindow(window, SW_MINIMIZE);
}
