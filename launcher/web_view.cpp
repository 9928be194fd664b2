// The web view: a child window of our own class that hosts the system's embedded browser in place
// through a minimal client site.
#include "launcher/web_view.h"

#include <exdisp.h>
#include <ole2.h>
#include <oleidl.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Posted to a web view when writes from other threads wait for it; the writes themselves are
// in g_pendingWrites.
constexpr UINT kWritesWaitingMessage = WM_USER + 1;

enum class Property { Url, Left, Top, Width, Height };

// A property write handed from another thread to the web view's thread. It lives on the writer's
// stack: the writer waits until `finished` is set, and whoever holds the request last sets it.
struct WriteRequest {
    HWND webView;
    Property property;
    int value;
    const char* url;  // the writer's text; read only while the writer waits
    bool finished;
};

// Writes waiting for a web view's thread. Writers (any thread but the web view's) add their
// request, post kWritesWaitingMessage and sleep on `done` until it is finished; the web view's
// thread takes requests out, carries them out and finishes them, and when a web view is destroyed
// it withdraws the view from `openViews` and finishes its waiting requests unperformed, so no
// writer waits for a window that is gone. All fields are touched only under `lock`.
struct PendingWrites {
    SRWLOCK lock = SRWLOCK_INIT;
    CONDITION_VARIABLE done = CONDITION_VARIABLE_INIT;
    std::vector<HWND> openViews;
    std::vector<WriteRequest*> requests;
};
PendingWrites g_pendingWrites;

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
// from other threads reach it through g_pendingWrites.
struct WebView {
    BrowserSite* site = nullptr;
    IOleObject* oleObject = nullptr;
    IOleInPlaceObject* inPlaceObject = nullptr;
    IOleInPlaceActiveObject* activeObject = nullptr;  // the browser's keyboard handling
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
    view->oleObject->QueryInterface(IID_IOleInPlaceActiveObject,
                                    reinterpret_cast<void**>(&view->activeObject));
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

// Carries out one write on the web view's own thread. A view being destroyed takes none.
void PerformWrite(HWND window, Property property, int value, const char* url) {
    WebView* view = GetWebView(window);
    if (view == nullptr || view->closing) return;
    const RECT place = GetPlaceInParent(window);
    switch (property) {
        case Property::Url:
            LoadAddress(window, view, url);
            break;
        case Property::Left:
            MoveTo(window, value, place.top);
            break;
        case Property::Top:
            MoveTo(window, place.left, value);
            break;
        case Property::Width:
            ResizeTo(window, value, place.bottom - place.top);
            break;
        case Property::Height:
            ResizeTo(window, place.right - place.left, value);
            break;
    }
}

// Under g_pendingWrites.lock: takes the request out of the waiting list and releases its writer.
void FinishRequest(std::vector<WriteRequest*>::iterator request) {
    (*request)->finished = true;
    g_pendingWrites.requests.erase(request);
    WakeAllConditionVariable(&g_pendingWrites.done);
}

std::vector<WriteRequest*>::iterator FindRequestFor(HWND window) {
    std::vector<WriteRequest*>& requests = g_pendingWrites.requests;
    return std::find_if(requests.begin(), requests.end(),
                        [window](const WriteRequest* request) { return request->webView == window; });
}

// Carries out the waiting writes in the order they came. Each is taken out of the list before it
// is carried out, so a nested call (the browser may take messages) never runs it twice; its
// writer waits meanwhile, so its text stays valid.
void OnWritesWaiting(HWND window) {
    for (;;) {
        AcquireSRWLockExclusive(&g_pendingWrites.lock);
        const auto found = FindRequestFor(window);
        if (found == g_pendingWrites.requests.end()) {
            ReleaseSRWLockExclusive(&g_pendingWrites.lock);
            return;
        }
        WriteRequest* request = *found;
        g_pendingWrites.requests.erase(found);
        ReleaseSRWLockExclusive(&g_pendingWrites.lock);

        PerformWrite(window, request->property, request->value, request->url);

        AcquireSRWLockExclusive(&g_pendingWrites.lock);
        request->finished = true;
        WakeAllConditionVariable(&g_pendingWrites.done);
        ReleaseSRWLockExclusive(&g_pendingWrites.lock);
    }
}

void OpenForWrites(HWND window) {
    AcquireSRWLockExclusive(&g_pendingWrites.lock);
    g_pendingWrites.openViews.push_back(window);
    ReleaseSRWLockExclusive(&g_pendingWrites.lock);
}

// From here on writes to the window do nothing; writers already waiting are released.
void CloseForWrites(HWND window) {
    AcquireSRWLockExclusive(&g_pendingWrites.lock);
    std::vector<HWND>& views = g_pendingWrites.openViews;
    views.erase(std::remove(views.begin(), views.end(), window), views.end());
    for (auto found = FindRequestFor(window); found != g_pendingWrites.requests.end();
         found = FindRequestFor(window)) {
        FinishRequest(found);
    }
    ReleaseSRWLockExclusive(&g_pendingWrites.lock);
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
    CloseForWrites(window);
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
    ReleaseInterface(view->activeObject);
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
        case kWritesWaitingMessage:
            OnWritesWaiting(window);
            return 0;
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

// On the web view's own thread the write is carried out at once. From another thread it is put
// in the waiting list and the web view's thread is woken with a posted message (never a sent one:
// while a thread handles a message sent by another, the platform refuses the browser's calls out
// of it); the writer then waits until its request is finished, carried out or not.
void Write(HWND webView, Property property, int value, const char* url) {
    if (webView == nullptr) return;
    if (GetWindowThreadProcessId(webView, nullptr) == GetCurrentThreadId()) {
        PerformWrite(webView, property, value, url);
        return;
    }
    WriteRequest request = {webView, property, value, url, false};
    AcquireSRWLockExclusive(&g_pendingWrites.lock);
    const std::vector<HWND>& views = g_pendingWrites.openViews;
    if (std::find(views.begin(), views.end(), webView) == views.end()) {
        ReleaseSRWLockExclusive(&g_pendingWrites.lock);
        return;
    }
    g_pendingWrites.requests.push_back(&request);
    ReleaseSRWLockExclusive(&g_pendingWrites.lock);

    const bool posted = PostMessageW(webView, kWritesWaitingMessage, 0, 0) != FALSE;
    AcquireSRWLockExclusive(&g_pendingWrites.lock);
    if (!posted) {
        // Nothing will wake the web view for it: withdraw the request unless it is already taken.
        const auto found =
            std::find(g_pendingWrites.requests.begin(), g_pendingWrites.requests.end(), &request);
        if (found != g_pendingWrites.requests.end()) FinishRequest(found);
    }
    while (!request.finished) {
        SleepConditionVariableSRW(&g_pendingWrites.done, &g_pendingWrites.lock, INFINITE, 0);
    }
    ReleaseSRWLockExclusive(&g_pendingWrites.lock);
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
    OpenForWrites(window);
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

bool TranslateWebViewKey(HWND webView, MSG* message) {
    const WebView* view = IsWindow(webView) ? GetWebView(webView) : nullptr;
    return view != nullptr && !view->closing && OfferKeyToBrowser(view->activeObject, webView, message);
}

bool OfferKeyToBrowser(IOleInPlaceActiveObject* browser, HWND webView, MSG* message) {
    if (browser == nullptr || message->message < WM_KEYFIRST || message->message > WM_KEYLAST) return false;
    if (message->hwnd == nullptr || !IsChild(webView, message->hwnd)) return false;
    return browser->TranslateAccelerator(message) == S_OK;
}

void SetWebViewUrl(HWND webView, const char* url) {
    Write(webView, Property::Url, 0, url);
}

void SetWebViewLeft(HWND webView, int left) {
    Write(webView, Property::Left, left, nullptr);
}

void SetWebViewTop(HWND webView, int top) {
    Write(webView, Property::Top, top, nullptr);
}

void SetWebViewWidth(HWND webView, int width) {
    Write(webView, Property::Width, width, nullptr);
}

void SetWebViewHeight(HWND webView, int height) {
    Write(webView, Property::Height, height, nullptr);
}
