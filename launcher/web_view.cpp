// The web view: a child window of our own class that hosts the system's embedded browser in place
// through a minimal client site.
#include "launcher/web_view.h"

#include <exdisp.h>
#include <ole2.h>
#include <oleidl.h>

#include <string>

namespace {

// Private messages that carry a property write to the UI thread. wParam: the integer value;
// lParam: the address (a text owned by the sender, who waits until the message is handled).
enum : UINT {
    kSetUrlMessage = WM_USER + 1,
    kSetLeftMessage,
    kSetTopMessage,
    kSetWidthMessage,
    kSetHeightMessage,
};

constexpr int kSmallestFontSize = 0;
constexpr int kLargestFontSize = 4;

// The minimal container the browser needs to be in-place active in our window: a client site, an
// in-place site and a frame without menus, toolbars or accelerators of its own.
class BrowserSite final : public IOleClientSite, public IOleInPlaceSite, public IOleInPlaceFrame {
public:
    explicit BrowserSite(HWND host) : host_(host) {}
    BrowserSite(const BrowserSite&) = delete;
    BrowserSite& operator=(const BrowserSite&) = delete;

    // The web view is being destroyed: the browser gets no more windows from us.
    void Detach() { host_ = nullptr; }

    // IUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IOleClientSite)) {
            *object = static_cast<IOleClientSite*>(this);
        } else if (IsEqualIID(iid, IID_IOleWindow) || IsEqualIID(iid, IID_IOleInPlaceSite)) {
            *object = static_cast<IOleInPlaceSite*>(this);
        } else if (IsEqualIID(iid, IID_IOleInPlaceUIWindow) || IsEqualIID(iid, IID_IOleInPlaceFrame)) {
            *object = static_cast<IOleInPlaceFrame*>(this);
        } else {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override {
        return static_cast<ULONG>(InterlockedIncrement(&references_));
    }
    ULONG STDMETHODCALLTYPE Release() override {
        const LONG left = InterlockedDecrement(&references_);
        if (left == 0) delete this;
        return static_cast<ULONG>(left);
    }

    // IOleClientSite
    HRESULT STDMETHODCALLTYPE SaveObject() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetMoniker(DWORD, DWORD, IMoniker** moniker) override {
        if (moniker != nullptr) *moniker = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetContainer(IOleContainer** container) override {
        if (container != nullptr) *container = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE ShowObject() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnShowWindow(BOOL) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE RequestNewObjectLayout() override { return E_NOTIMPL; }

    // IOleWindow (shared by the in-place site and the frame)
    HRESULT STDMETHODCALLTYPE GetWindow(HWND* window) override {
        if (window == nullptr) return E_POINTER;
        *window = host_;
        return host_ != nullptr ? S_OK : E_FAIL;
    }
    HRESULT STDMETHODCALLTYPE ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }

    // IOleInPlaceSite
    HRESULT STDMETHODCALLTYPE CanInPlaceActivate() override { return host_ != nullptr ? S_OK : S_FALSE; }
    HRESULT STDMETHODCALLTYPE OnInPlaceActivate() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnUIActivate() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetWindowContext(IOleInPlaceFrame** frame, IOleInPlaceUIWindow** document,
                                               LPRECT position, LPRECT clip,
                                               LPOLEINPLACEFRAMEINFO frameInfo) override {
        if (frame == nullptr || document == nullptr || position == nullptr || clip == nullptr ||
            frameInfo == nullptr) {
            return E_POINTER;
        }
        *frame = static_cast<IOleInPlaceFrame*>(this);
        AddRef();
        *document = nullptr;
        RECT client = {};
        if (host_ != nullptr) GetClientRect(host_, &client);
        *position = client;
        *clip = client;
        frameInfo->fMDIApp = FALSE;
        frameInfo->hwndFrame = host_ != nullptr ? GetAncestor(host_, GA_ROOT) : nullptr;
        frameInfo->haccel = nullptr;
        frameInfo->cAccelEntries = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Scroll(SIZE) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE OnUIDeactivate(BOOL) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnInPlaceDeactivate() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE DiscardUndoState() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE DeactivateAndUndo() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE OnPosRectChange(LPCRECT) override { return S_OK; }

    // IOleInPlaceUIWindow
    HRESULT STDMETHODCALLTYPE GetBorder(LPRECT) override { return INPLACE_E_NOTOOLSPACE; }
    HRESULT STDMETHODCALLTYPE RequestBorderSpace(LPCBORDERWIDTHS) override { return INPLACE_E_NOTOOLSPACE; }
    HRESULT STDMETHODCALLTYPE SetBorderSpace(LPCBORDERWIDTHS) override { return OLE_E_INVALIDRECT; }
    HRESULT STDMETHODCALLTYPE SetActiveObject(IOleInPlaceActiveObject*, LPCOLESTR) override { return S_OK; }

    // IOleInPlaceFrame
    HRESULT STDMETHODCALLTYPE InsertMenus(HMENU, LPOLEMENUGROUPWIDTHS) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetMenu(HMENU, HOLEMENU, HWND) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE RemoveMenus(HMENU) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetStatusText(LPCOLESTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE EnableModeless(BOOL) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE TranslateAccelerator(LPMSG, WORD) override { return S_FALSE; }

private:
    ~BrowserSite() = default;

    HWND host_;  // UI thread only
    LONG references_ = 1;
};

// What one web view owns. Created and destroyed on the UI thread and touched only there: writes
// from other threads reach it through SendMessage.
struct WebView {
    BrowserSite* site = nullptr;
    IOleObject* oleObject = nullptr;
    IOleInPlaceObject* inPlaceObject = nullptr;
    IWebBrowser2* browser = nullptr;
    std::string url;  // our own copy of the last address written
    UINT_PTR navigationCount = 0;
    bool closing = false;  // set while the browser is being let go: writes no longer reach it
};

// The window's user data slot holds the record, set at creation and cleared as it is destroyed.
WebView* GetWebView(HWND window) {
    const LONG_PTR slot = GetWindowLongPtrW(window, GWLP_USERDATA);
    return reinterpret_cast<WebView*>(slot);  // NOLINT(performance-no-int-to-ptr)
}

template <typename Interface>
void ReleaseInterface(Interface*& pointer) {
    if (pointer != nullptr) pointer->Release();
    pointer = nullptr;
}

std::wstring WidenAnsi(const std::string& text) {
    if (text.empty()) return std::wstring();
    const int length = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), &wide[0], length);
    return wide;
}

bool CreateBrowser(HWND window, WebView* view) {
    view->site = new BrowserSite(window);
    if (FAILED(CoCreateInstance(CLSID_WebBrowser, nullptr, CLSCTX_INPROC_SERVER, IID_IOleObject,
                                reinterpret_cast<void**>(&view->oleObject)))) {
        return false;
    }
    if (FAILED(view->oleObject->SetClientSite(view->site))) return false;
    RECT client = {};
    GetClientRect(window, &client);
    if (FAILED(view->oleObject->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, view->site, 0, window, &client))) {
        return false;
    }
    view->oleObject->QueryInterface(IID_IOleInPlaceObject, reinterpret_cast<void**>(&view->inPlaceObject));
    return SUCCEEDED(
        view->oleObject->QueryInterface(IID_IWebBrowser2, reinterpret_cast<void**>(&view->browser)));
}

void ApplySettings(const WebView* view, const WebViewProperties& settings) {
    view->browser->put_Offline(settings.offline ? VARIANT_TRUE : VARIANT_FALSE);
    view->browser->put_Silent(settings.silent ? VARIANT_TRUE : VARIANT_FALSE);
    VARIANT zoom;
    VariantInit(&zoom);
    V_VT(&zoom) = VT_I4;
    V_I4(&zoom) = GetBrowserTextSize(settings.fontSize);
    view->browser->ExecWB(OLECMDID_ZOOM, OLECMDEXECOPT_DONTPROMPTUSER, &zoom, nullptr);
}

// Keeps the copy, shows it as the window's text (so it can be read from outside) and asks the
// browser to go there. The browser answers later, or never; nothing here waits for it.
void LoadAddress(HWND window, WebView* view, const char* url) {
    view->url = url != nullptr ? url : "";
    SetWindowTextA(window, view->url.c_str());
    ++view->navigationCount;
    // A property holds a handle-sized value; this one is a count, never dereferenced.
    auto* const count = reinterpret_cast<HANDLE>(view->navigationCount);  // NOLINT(performance-no-int-to-ptr)
    SetPropW(window, kWebViewNavigationCountProperty, count);
    if (view->browser == nullptr) return;
    const std::wstring wide = WidenAnsi(view->url);
    BSTR address = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
    VARIANT flags;
    VariantInit(&flags);
    V_VT(&flags) = VT_I4;
    V_I4(&flags) = 0;
    VARIANT none;
    VariantInit(&none);
    view->browser->Navigate(address, &flags, &none, &none, &none);
    SysFreeString(address);
}

// The web view's place in its parent's client coordinates.
RECT GetPlaceInParent(HWND window) {
    RECT place = {};
    GetWindowRect(window, &place);
    MapWindowPoints(HWND_DESKTOP, GetParent(window), reinterpret_cast<POINT*>(&place), 2);
    return place;
}

void MoveTo(HWND window, int left, int top) {
    SetWindowPos(window, nullptr, left, top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void ResizeTo(HWND window, int width, int height) {
    SetWindowPos(window, nullptr, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

LRESULT OnSetProperty(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    WebView* view = GetWebView(window);
    if (view == nullptr || view->closing) return 0;
    const int value = static_cast<int>(static_cast<INT_PTR>(wParam));
    const RECT place = GetPlaceInParent(window);
    switch (message) {
        case kSetUrlMessage:
            // Our own text: the sender waits in SendMessage until we are done with it.
            LoadAddress(window, view,
                        reinterpret_cast<const char*>(lParam));  // NOLINT(performance-no-int-to-ptr)
            break;
        case kSetLeftMessage:
            MoveTo(window, value, place.top);
            break;
        case kSetTopMessage:
            MoveTo(window, place.left, value);
            break;
        case kSetWidthMessage:
            ResizeTo(window, value, place.bottom - place.top);
            break;
        case kSetHeightMessage:
            ResizeTo(window, place.right - place.left, value);
            break;
        default:
            return 0;
    }
    return 1;
}

void OnSize(HWND window) {
    const WebView* view = GetWebView(window);
    if (view == nullptr || view->inPlaceObject == nullptr) return;
    RECT client = {};
    GetClientRect(window, &client);
    view->inPlaceObject->SetObjectRects(&client, &client);
}

void OnSetFocus(HWND window) {
    const WebView* view = GetWebView(window);
    if (view == nullptr || view->inPlaceObject == nullptr) return;
    HWND browserWindow = nullptr;
    if (SUCCEEDED(view->inPlaceObject->GetWindow(&browserWindow)) && browserWindow != nullptr) {
        SetFocus(browserWindow);
    }
}

// Lets go of the browser and its window; the record itself goes with WM_NCDESTROY.
void OnDestroy(HWND window) {
    WebView* view = GetWebView(window);
    if (view == nullptr) return;
    view->closing = true;
    HWND browserWindow = nullptr;
    if (view->inPlaceObject != nullptr) {
        view->inPlaceObject->GetWindow(&browserWindow);
        view->inPlaceObject->InPlaceDeactivate();
    }
    if (view->oleObject != nullptr) {
        view->oleObject->Close(OLECLOSE_NOSAVE);
        view->oleObject->SetClientSite(nullptr);
    }
    ReleaseInterface(view->browser);
    ReleaseInterface(view->inPlaceObject);
    ReleaseInterface(view->oleObject);
    if (browserWindow != nullptr && IsWindow(browserWindow)) DestroyWindow(browserWindow);
    if (view->site != nullptr) {
        view->site->Detach();
        view->site->Release();
        view->site = nullptr;
    }
}

void OnNcDestroy(HWND window) {
    RemovePropW(window, kWebViewNavigationCountProperty);
    delete GetWebView(window);
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
}

LRESULT CALLBACK WebViewProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case kSetUrlMessage:
        case kSetLeftMessage:
        case kSetTopMessage:
        case kSetWidthMessage:
        case kSetHeightMessage:
            return OnSetProperty(window, message, wParam, lParam);
        case WM_SIZE:
            OnSize(window);
            return 0;
        case WM_SETFOCUS:
            OnSetFocus(window);
            return 0;
        case WM_DESTROY:
            OnDestroy(window);
            return 0;
        case WM_NCDESTROY:
            OnNcDestroy(window);
            break;
        default:
            break;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

bool RegisterWebViewClass() {
    WNDCLASSEXW windowClass = {};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = WebViewProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    // White where the browser does not cover the view (before it is in place, or if it never is).
    windowClass.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
    windowClass.lpszClassName = kWebViewClassName;
    return RegisterClassExW(&windowClass) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

// Hands a write to the web view's own thread and waits until it is done there. A window that is
// gone (or goes while we wait) makes SendMessage fail at once, so such a write does nothing.
void SendWrite(HWND webView, UINT message, WPARAM wParam, LPARAM lParam) {
    if (webView == nullptr || !IsWindow(webView)) return;
    SendMessageW(webView, message, wParam, lParam);
}

WPARAM PackInteger(int value) {
    return static_cast<WPARAM>(static_cast<INT_PTR>(value));
}

}  // namespace

int GetBrowserTextSize(int fontSize) {
    if (fontSize < kSmallestFontSize) return kSmallestFontSize;
    if (fontSize > kLargestFontSize) return kLargestFontSize;
    return fontSize;
}

HWND CreateWebView(HWND parent, const ControlLayout& layout) {
    if (!RegisterWebViewClass()) return nullptr;
    HWND window = CreateWindowExW(0, kWebViewClassName, L"", WS_CHILD | WS_CLIPCHILDREN | WS_TABSTOP,
                                  layout.left, layout.top, layout.width, layout.height, parent, nullptr,
                                  GetModuleHandleW(nullptr), nullptr);
    if (window == nullptr) return nullptr;
    auto* view = new WebView;
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(view));
    if (!CreateBrowser(window, view)) {
        DestroyWindow(window);
        return nullptr;
    }
    ApplySettings(view, layout.webView);
    if (layout.webView.url != nullptr && layout.webView.url[0] != '\0') {
        LoadAddress(window, view, layout.webView.url);
    }
    return window;
}

IWebBrowser2* GetWebViewBrowser(HWND webView) {
    const WebView* view = IsWindow(webView) ? GetWebView(webView) : nullptr;
    return view != nullptr ? view->browser : nullptr;
}

void SetWebViewUrl(HWND webView, const char* url) {
    SendWrite(webView, kSetUrlMessage, 0, reinterpret_cast<LPARAM>(url));
}

void SetWebViewLeft(HWND webView, int left) {
    SendWrite(webView, kSetLeftMessage, PackInteger(left), 0);
}

void SetWebViewTop(HWND webView, int top) {
    SendWrite(webView, kSetTopMessage, PackInteger(top), 0);
}

void SetWebViewWidth(HWND webView, int width) {
    SendWrite(webView, kSetWidthMessage, PackInteger(width), 0);
}

void SetWebViewHeight(HWND webView, int height) {
    SendWrite(webView, kSetHeightMessage, PackInteger(height), 0);
}
