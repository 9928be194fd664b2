// The web view on a real window under a display: creation, writes from other threads, the end.
#include "launcher/web_view.h"

#include <exdisp.h>
#include <gtest/gtest.h>
#include <ole2.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using std::chrono::milliseconds;

// The address every web view here starts with; tests compare the window text against it to tell
// whether a later write replaced it.
const char kInitialUrl[] = "http://127.0.0.1:9/counter.html";

// Builds the row CreateWebView reads: an HtmlViewer control, 64 by 64 at (8, 496) in the parent,
// with url, fontSize, offline and silent in that order. The creation test checks these numbers,
// and the place-write cases start from them. For example, a left of -100 gives a right of -36
// because the width stays 64.
ControlLayout MakeWebViewRow(const char* url, int fontSize, bool offline, bool silent) {
    ControlLayout row = {};
    row.name = "播放";
    row.kind = ControlKind::HtmlViewer;
    row.left = 8;
    row.top = 496;
    row.width = 64;
    row.height = 64;
    row.webView = {url, fontSize, offline, silent};
    return row;
}

// The web view keeps its navigation count as a window property, held in the property's handle
// value. A window without the property reads as 0, which is what the empty-address test expects.
UINT_PTR GetNavigationCount(HWND webView) {
    return reinterpret_cast<UINT_PTR>(GetPropW(webView, kWebViewNavigationCountProperty));
}

// Reads at most 1023 narrow characters of the window text. The web view keeps its address there,
// so this reads back the stored address.
std::string GetText(HWND window) {
    char text[1024] = {};
    GetWindowTextA(window, text, sizeof text);
    return text;
}

// Converts the screen rectangle to the parent's client coordinates by mapping both corners (two
// POINTs) at once. The result then compares directly with the layout's left and top.
RECT GetPlaceInParent(HWND window) {
    RECT place = {};
    GetWindowRect(window, &place);
    MapWindowPoints(HWND_DESKTOP, GetParent(window), reinterpret_cast<POINT*>(&place), 2);
    return place;
}

// Dispatches the UI thread's messages until done() holds or the time is up.
template <typename Done>
bool PumpUntil(Done done, milliseconds limit = milliseconds(5000)) {
    // Each round drains every queued message, then waits up to 10 ms or until input arrives. The
    // time limit is checked only when done() is false, so a condition that already holds returns
    // true even past the limit.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
    return true;
}

// Keeps dispatching for the whole duration. The extra second on PumpUntil's limit means that limit
// never ends the pump early.
void Pump(milliseconds duration) {
    const auto end = std::chrono::steady_clock::now() + duration;
    PumpUntil([&] { return std::chrono::steady_clock::now() > end; }, duration + milliseconds(1000));
}

// Watches the web view store its address (WM_SETTEXT, right before it asks the browser to
// navigate) and notes whether that ran inside a message sent by another thread, where the platform
// refuses the browser's calls out of the thread. UI thread only.
WNDPROC g_webViewProc = nullptr;
// Counts WM_SETTEXT reaching the web view since WatchAddressStores, and those of them that arrived
// as a message sent from another thread (InSendMessage true).
int g_addressStores = 0;
int g_addressStoresInSentMessage = 0;

// Counts first, then forwards every message to the saved procedure, so the web view behaves as it
// did before.
LRESULT CALLBACK NoteAddressStore(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_SETTEXT) {
        ++g_addressStores;
        if (InSendMessage()) ++g_addressStoresInSentMessage;
    }
    return CallWindowProcW(g_webViewProc, window, message, wParam, lParam);
}

// Resets both counters, then installs NoteAddressStore and saves the procedure it replaces. No
// message is dispatched between the swap and the save, so nothing reaches NoteAddressStore while
// g_webViewProc is unset.
void WatchAddressStores(HWND webView) {
    g_addressStores = 0;
    g_addressStoresInSentMessage = 0;
    const LONG_PTR previous =
        SetWindowLongPtrW(webView, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(NoteAddressStore));
    g_webViewProc =
        reinterpret_cast<WNDPROC>(previous);  // NOLINT(performance-no-int-to-ptr): the slot holds a procedure
}

// Polls without waiting. A shared_future lets both the test thread and the watchdog thread check
// the same result.
template <typename Value>
bool IsReady(const std::shared_future<Value>& future) {
    return future.wait_for(milliseconds(0)) == std::future_status::ready;
}

class WebViewTest : public testing::Test {
protected:
    // OLE is initialised once for the suite on the test thread, which creates the web views. The
    // last test shows that creation fails on a thread without it.
    static void SetUpTestSuite() { ASSERT_TRUE(SUCCEEDED(OleInitialize(nullptr))); }
    static void TearDownTestSuite() { OleUninitialize(); }

    void SetUp() override {
        WNDCLASSW parentClass = {};
        parentClass.lpfnWndProc = DefWindowProcW;
        parentClass.hInstance = GetModuleHandleW(nullptr);
        parentClass.lpszClassName = L"WebViewTestParent";
        // A second registration of the same class fails and leaves the first in place, so each
        // test can run this before CreateWindowExW.
        RegisterClassW(&parentClass);
        // An 800 by 600 visible popup that clips its children. The place-write cases reach out to
        // it, e.g. left 1 with width 798 ends at 799.
        parent_ = CreateWindowExW(0, L"WebViewTestParent", L"", WS_POPUP | WS_VISIBLE | WS_CLIPCHILDREN, 0, 0,
                                  800, 600, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
        ASSERT_NE(parent_, nullptr);
    }
    void TearDown() override {
        // Tests that destroy the parent themselves set parent_ to null, so it is not destroyed
        // twice.
        if (parent_ != nullptr) DestroyWindow(parent_);
    }

    // Shown with SW_SHOWNA, without activation. The place test checks the web view stays visible
    // through all its moves.
    HWND CreateShown(const ControlLayout& row) {
        HWND webView = CreateWebView(parent_, row);
        if (webView != nullptr) ShowWindow(webView, SW_SHOWNA);
        return webView;
    }

    HWND parent_ = nullptr;
};

// The browser's window fills the web view's client area.
void ExpectBrowserFitted(HWND webView) {
    // The browser's window is taken as the web view's first child. Its rectangle, in the web
    // view's client coordinates, must cover exactly the client area.
    HWND browserWindow = GetWindow(webView, GW_CHILD);
    ASSERT_NE(browserWindow, nullptr);
    RECT client = {};
    GetClientRect(webView, &client);
    RECT browser = GetPlaceInParent(browserWindow);
    EXPECT_EQ(browser.left, 0);
    EXPECT_EQ(browser.top, 0);
    EXPECT_EQ(browser.right, client.right);
    EXPECT_EQ(browser.bottom, client.bottom);
}

TEST_F(WebViewTest, CreatedAtItsStoredPlaceNavigatingOnceToItsAddress) {
    HWND webView = CreateWebView(parent_, MakeWebViewRow(kInitialUrl, 2, false, true));
    ASSERT_NE(webView, nullptr);
    wchar_t className[64] = {};
    GetClassNameW(webView, className, 64);
    EXPECT_STREQ(className, kWebViewClassName);
    EXPECT_EQ(GetParent(webView), parent_);
    const RECT place = GetPlaceInParent(webView);
    EXPECT_EQ(place.left, 8);
    EXPECT_EQ(place.top, 496);
    EXPECT_EQ(place.right - place.left, 64);
    EXPECT_EQ(place.bottom - place.top, 64);
    EXPECT_EQ(GetText(webView), kInitialUrl);
    // Creation navigates exactly once, so the count starts at 1 and each later address write adds
    // one.
    EXPECT_EQ(GetNavigationCount(webView), 1u);
    ExpectBrowserFitted(webView);
    // Nothing requests the address again while the page loads, or fails to.
    Pump(milliseconds(500));
    EXPECT_EQ(GetNavigationCount(webView), 1u);
}

TEST_F(WebViewTest, AnEmptyAddressIsNotLoaded) {
    // An empty address still gives a window, but it never navigates: the count is 0 and the text
    // empty.
    HWND webView = CreateWebView(parent_, MakeWebViewRow("", 2, false, true));
    ASSERT_NE(webView, nullptr);
    EXPECT_EQ(GetNavigationCount(webView), 0u);
    EXPECT_EQ(GetText(webView), "");
}

TEST_F(WebViewTest, AppliesOfflineAndSilent) {
    struct Case {
        bool offline;
        bool silent;
    };
    // All four combinations of the two flags, each checked on a fresh web view that is destroyed
    // before the next.
    for (const Case& c : {Case{false, true}, Case{true, false}, Case{true, true}, Case{false, false}}) {
        HWND webView = CreateWebView(parent_, MakeWebViewRow(kInitialUrl, 2, c.offline, c.silent));
        ASSERT_NE(webView, nullptr);
        IWebBrowser2* browser = GetWebViewBrowser(webView);
        ASSERT_NE(browser, nullptr);
        VARIANT_BOOL offline = VARIANT_FALSE;
        VARIANT_BOOL silent = VARIANT_FALSE;
        ASSERT_EQ(browser->get_Offline(&offline), S_OK);
        ASSERT_EQ(browser->get_Silent(&silent), S_OK);
        // Any value other than VARIANT_FALSE counts as on, so the check does not depend on which
        // true value the browser reports.
        EXPECT_EQ(offline != VARIANT_FALSE, c.offline);
        EXPECT_EQ(silent != VARIANT_FALSE, c.silent);
        DestroyWindow(webView);
    }
}

TEST(BrowserTextSize, ClampedToTheFiveSizes) {
    // Pairs of input and expected size: below 0 becomes 0, above 4 becomes 4, and 0, 2 and 4 pass
    // through unchanged.
    const int cases[][2] = {{-100, 0}, {-1, 0}, {0, 0}, {2, 2}, {4, 4}, {5, 4}, {1000, 4}};
    for (const auto& c : cases) EXPECT_EQ(GetBrowserTextSize(c[0]), c[1]) << c[0];
}

TEST_F(WebViewTest, WriteFromAnotherThreadIsCarriedOutOnTheUiThreadBeforeItReturns) {
    HWND webView = CreateShown(MakeWebViewRow(kInitialUrl, 2, false, true));
    ASSERT_NE(webView, nullptr);
    WatchAddressStores(webView);
    // The writer passes a pointer into this string, which is overwritten once the write returns.
    std::string url = "C:\\Games\\DATA\\07.swf";
    std::promise<void> written;
    std::thread writer([&] {
        SetWebViewUrl(webView, url.c_str());
        written.set_value();
    });
    auto done = written.get_future();
    // The UI thread takes no messages: the write cannot have happened, and the writer waits.
    EXPECT_EQ(done.wait_for(milliseconds(300)), std::future_status::timeout);
    EXPECT_EQ(GetNavigationCount(webView), 1u);
    EXPECT_EQ(GetText(webView), kInitialUrl);
    // The write is carried out only while this thread dispatches messages, and the writer returns
    // only after that.
    EXPECT_TRUE(PumpUntil([&] { return done.wait_for(milliseconds(0)) == std::future_status::ready; }));
    writer.join();
    // The web view keeps its own copy: the writer's text may go at once.
    url.assign(url.size(), 'x');
    EXPECT_EQ(GetNavigationCount(webView), 2u);
    EXPECT_EQ(GetText(webView), "C:\\Games\\DATA\\07.swf");
    // Carried out from a posted request, not inside a message sent by the writer.
    EXPECT_EQ(g_addressStores, 1);
    EXPECT_EQ(g_addressStoresInSentMessage, 0);
}

TEST_F(WebViewTest, WritesArrivingWhileTheUiThreadRunsAModalLoopAreCarriedOutThere) {
    HWND webView = CreateShown(MakeWebViewRow(kInitialUrl, 2, false, true));
    ASSERT_NE(webView, nullptr);
    WatchAddressStores(webView);
    static const wchar_t kTitle[] = L"WebViewTest busy";
    auto findBox = [] { return FindWindowW(L"#32770", kTitle); };
    std::promise<void> writtenPromise;
    const std::shared_future<void> written = writtenPromise.get_future().share();
    // Once the message box is up, the writer writes as the update check does, then closes the box.
    std::thread writer([&] {
        // Waits at most 20 s for the box to appear before writing.
        const auto end = std::chrono::steady_clock::now() + milliseconds(20000);
        while (findBox() == nullptr && std::chrono::steady_clock::now() < end) Sleep(10);
        SetWebViewUrl(webView, "http://127.0.0.1:9/page.html");
        // Left 1 with width 798 gives a right edge of 1 + 798 = 799, checked after the box closes.
        SetWebViewLeft(webView, 1);
        SetWebViewWidth(webView, 798);
        writtenPromise.set_value();
        // Posted only after all three writes returned. So if the writes ran inside the box's modal
        // loop, written is already ready when MessageBoxW returns.
        PostMessageW(findBox(), WM_COMMAND, IDOK, 0);
    });
    // Should the writes not get through, the box is closed anyway: the test then fails, not hangs.
    std::thread watchdog([&] {
        // The 30 s bound is longer than the writer's 20 s search, so the watchdog acts only when
        // the writes themselves never completed.
        if (written.wait_for(milliseconds(30000)) != std::future_status::ready) {
            PostMessageW(findBox(), WM_COMMAND, IDOK, 0);
        }
    });
    // MessageBoxW runs its own message loop on this thread. The writes must be dispatched from
    // inside that loop for writtenDuringTheBox to hold.
    MessageBoxW(parent_, L"The UI thread is busy in this box.", kTitle, MB_OK);
    // Sampled right after the box closes, before this thread has pumped anything itself.
    const bool writtenDuringTheBox = IsReady(written);
    // Pumps in any case, so a writer still waiting is released and the joins do not hang.
    EXPECT_TRUE(PumpUntil([&] { return IsReady(written); }));
    writer.join();
    watchdog.join();
    EXPECT_TRUE(writtenDuringTheBox);
    EXPECT_EQ(GetNavigationCount(webView), 2u);
    EXPECT_EQ(GetText(webView), "http://127.0.0.1:9/page.html");
    const RECT place = GetPlaceInParent(webView);
    EXPECT_EQ(place.left, 1);
    EXPECT_EQ(place.right, 799);
    EXPECT_EQ(g_addressStoresInSentMessage, 0);
}

TEST_F(WebViewTest, WritingTheSameAddressLoadsItAgain) {
    HWND webView = CreateShown(MakeWebViewRow(kInitialUrl, 2, false, true));
    ASSERT_NE(webView, nullptr);
    // Two writes of the unchanged address, on the UI thread, each navigate again: 1 from creation
    // plus 2 gives 3.
    SetWebViewUrl(webView, kInitialUrl);
    SetWebViewUrl(webView, kInitialUrl);
    EXPECT_EQ(GetNavigationCount(webView), 3u);
}

TEST_F(WebViewTest, PlaceWritesFromAnotherThreadMoveAndFitTheBrowser) {
    HWND webView = CreateShown(MakeWebViewRow(kInitialUrl, 2, false, true));
    ASSERT_NE(webView, nullptr);
    struct Case {
        void (*write)(HWND, int);
        int value;
        RECT expected;  // left, top, right, bottom in the parent
    };
    // Each case starts from the previous one's result. After top 108 and width 798, a height of
    // 465 gives bottom 108 + 465 = 573. Then width 200 moves the right edge to 1 + 200 = 201 and
    // leaves the rest.
    const Case cases[] = {
        {SetWebViewLeft, -100, {-100, 496, -36, 560}}, {SetWebViewTop, -100, {-100, -100, -36, -36}},
        {SetWebViewLeft, 1, {1, -100, 65, -36}},       {SetWebViewTop, 108, {1, 108, 65, 172}},
        {SetWebViewWidth, 798, {1, 108, 799, 172}},    {SetWebViewHeight, 465, {1, 108, 799, 573}},
        {SetWebViewWidth, 200, {1, 108, 201, 573}},
    };
    for (const Case& c : cases) {
        // Each write runs on another thread through std::async, so it takes the cross-thread path
        // and completes only while this thread pumps.
        auto done = std::async(std::launch::async, [&] { c.write(webView, c.value); });
        ASSERT_TRUE(PumpUntil([&] { return done.wait_for(milliseconds(0)) == std::future_status::ready; }));
        const RECT place = GetPlaceInParent(webView);
        EXPECT_EQ(place.left, c.expected.left);
        EXPECT_EQ(place.top, c.expected.top);
        EXPECT_EQ(place.right, c.expected.right);
        EXPECT_EQ(place.bottom, c.expected.bottom);
        ExpectBrowserFitted(webView);
    }
    EXPECT_TRUE(IsWindowVisible(webView));
}

TEST_F(WebViewTest, FocusGoesOnToTheBrowser) {
    HWND webView = CreateShown(MakeWebViewRow(kInitialUrl, 2, false, true));
    ASSERT_NE(webView, nullptr);
    SetForegroundWindow(parent_);
    SetFocus(webView);
    // Focus given to the web view itself ends up on a window inside it, never on the web view.
    HWND focus = GetFocus();
    EXPECT_NE(focus, webView);
    EXPECT_TRUE(IsChild(webView, focus));
}

TEST_F(WebViewTest, DestroyedWithItsParentTogetherWithTheBrowserWindow) {
    HWND webView = CreateShown(MakeWebViewRow(kInitialUrl, 2, false, true));
    ASSERT_NE(webView, nullptr);
    HWND browserWindow = GetWindow(webView, GW_CHILD);
    ASSERT_NE(browserWindow, nullptr);
    // Destroying the parent destroys its children too, the web view and the browser's window
    // inside it.
    DestroyWindow(parent_);
    parent_ = nullptr;
    EXPECT_FALSE(IsWindow(webView));
    EXPECT_FALSE(IsWindow(browserWindow));
    // Drains whatever messages are still queued after the destruction.
    Pump(milliseconds(200));
}

TEST_F(WebViewTest, WritesToAWebViewThatIsGoneDoNothingAndReturn) {
    HWND webView = CreateShown(MakeWebViewRow(kInitialUrl, 2, false, true));
    ASSERT_NE(webView, nullptr);
    DestroyWindow(webView);
    // Covers a handle to a destroyed window and a null handle. Every call must return with no
    // effect.
    auto writeAll = [webView] {
        SetWebViewUrl(webView, "C:\\DATA\\01.swf");
        SetWebViewLeft(webView, 1);
        SetWebViewTop(webView, 108);
        SetWebViewWidth(webView, 798);
        SetWebViewHeight(webView, 465);
        SetWebViewUrl(nullptr, "C:\\DATA\\01.swf");
        SetWebViewLeft(nullptr, 1);
    };
    writeAll();
    // From another thread, with the UI thread taking no messages at all.
    auto done = std::async(std::launch::async, writeAll);
    // Nothing is dispatched here, yet all the writes must finish within 5 s. So a write to a gone
    // window does not wait for the UI thread.
    EXPECT_EQ(done.wait_for(milliseconds(5000)), std::future_status::ready);
    // None of the writes left a window under the parent.
    EXPECT_EQ(GetWindow(parent_, GW_CHILD), nullptr);
}

TEST_F(WebViewTest, AWriterWaitingWhileTheWebViewIsDestroyedIsReleased) {
    HWND webView = CreateShown(MakeWebViewRow(kInitialUrl, 2, false, true));
    ASSERT_NE(webView, nullptr);
    // This write blocks until the UI thread carries it out. The 300 ms check confirms it is still
    // waiting.
    auto done = std::async(std::launch::async, [webView] { SetWebViewUrl(webView, "C:\\DATA\\02.swf"); });
    ASSERT_EQ(done.wait_for(milliseconds(300)), std::future_status::timeout);
    // Destroying the web view through its parent must release the waiting writer, once pumping
    // delivers the destruction.
    DestroyWindow(parent_);
    parent_ = nullptr;
    EXPECT_TRUE(PumpUntil([&] { return done.wait_for(milliseconds(0)) == std::future_status::ready; }));
}

TEST_F(WebViewTest, WritesOnTheWebViewsOwnThreadAreCarriedOutAtOnce) {
    HWND webView = CreateShown(MakeWebViewRow(kInitialUrl, 2, false, true));
    ASSERT_NE(webView, nullptr);
    // On the web view's own thread, writes take effect before they return: count 2 and top 108
    // with no pumping.
    SetWebViewUrl(webView, "C:\\DATA\\03.swf");
    SetWebViewTop(webView, 108);
    // No message taken in between.
    EXPECT_EQ(GetText(webView), "C:\\DATA\\03.swf");
    EXPECT_EQ(GetNavigationCount(webView), 2u);
    EXPECT_EQ(GetPlaceInParent(webView).top, 108);
}

// Stands in for the browser's in-place active object: notes each message offered to it and
// answers with a set result.
class StandInBrowser final : public IOleInPlaceActiveObject {
public:
    // What TranslateAccelerator returns for every message; S_FALSE unless a case sets it.
    HRESULT answer = S_FALSE;
    std::vector<MSG> offered;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** object) override {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // Fixed reference counts: the object lives on the test's stack and is never freed through
    // Release.
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE GetWindow(HWND*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }
    // The only method that records anything; the cases check which messages reach it.
    HRESULT STDMETHODCALLTYPE TranslateAccelerator(LPMSG message) override {
        offered.push_back(*message);
        return answer;
    }
    HRESULT STDMETHODCALLTYPE OnFrameWindowActivate(BOOL) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnDocWindowActivate(BOOL) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE ResizeBorder(LPCRECT, IOleInPlaceUIWindow*, BOOL) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE EnableModeless(BOOL) override { return S_OK; }
};

TEST_F(WebViewTest, KeysAimedInsideTheBrowserAreOfferedToItFirst) {
    auto createChild = [](HWND parent) {
        return CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE, 0, 0, 10, 10, parent, nullptr,
                               GetModuleHandleW(nullptr), nullptr);
    };
    // The web view, the browser's window in it and the page's window in that; a sibling outside.
    HWND host = createChild(parent_);
    HWND browser = createChild(host);
    HWND page = createChild(browser);
    HWND sibling = createChild(parent_);
    ASSERT_TRUE(host != nullptr && browser != nullptr && page != nullptr && sibling != nullptr);
    struct Case {
        UINT message;
        WPARAM key;
        HWND target;
        HRESULT answer;
        bool offered;
        bool claimed;
    };
    // A key message aimed at the browser's window, or anything inside it, is offered, and it is
    // claimed only when the answer is S_OK. Keys aimed at the host, its parent or a sibling, and a
    // mouse click, are never offered.
    const Case cases[] = {
        {WM_KEYDOWN, VK_TAB, page, S_OK, true, true},
        {WM_KEYDOWN, VK_RETURN, browser, S_OK, true, true},
        {WM_KEYUP, VK_DELETE, page, S_OK, true, true},
        {WM_CHAR, 'a', page, S_OK, true, true},
        {WM_SYSKEYDOWN, VK_MENU, page, S_FALSE, true, false},
        {WM_KEYDOWN, VK_ESCAPE, page, S_FALSE, true, false},
        {WM_KEYDOWN, VK_ESCAPE, page, E_FAIL, true, false},
        {WM_KEYDOWN, VK_ESCAPE, host, S_OK, false, false},
        {WM_KEYDOWN, VK_ESCAPE, parent_, S_OK, false, false},
        {WM_KEYDOWN, VK_TAB, sibling, S_OK, false, false},
        {WM_LBUTTONDOWN, MK_LBUTTON, page, S_OK, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "message " << c.message << ", key " << c.key);
        StandInBrowser stand;
        stand.answer = c.answer;
        // MSG fields in order: hwnd, message, wParam, lParam, time, pt.
        MSG message = {c.target, c.message, c.key, 0, 0, {0, 0}};
        EXPECT_EQ(OfferKeyToBrowser(&stand, host, &message), c.claimed);
        ASSERT_EQ(stand.offered.size(), c.offered ? 1u : 0u);
        if (c.offered) {
            EXPECT_EQ(stand.offered[0].hwnd, c.target);
            EXPECT_EQ(stand.offered[0].message, c.message);
            EXPECT_EQ(stand.offered[0].wParam, c.key);
        }
    }
    MSG message = {page, WM_KEYDOWN, VK_TAB, 0, 0, {0, 0}};
    // With no browser object, nothing can be offered and the key is not claimed.
    EXPECT_FALSE(OfferKeyToBrowser(nullptr, host, &message));
}

// Without OLE on the calling thread the browser cannot be created: no web view, nothing left over.
TEST_F(WebViewTest, NoWebViewWhenTheBrowserCannotBeCreated) {
    // Copied so the lambda captures the handle by value.
    HWND parent = parent_;
    auto created = std::async(std::launch::async, [parent] {
        // The std::async thread never calls OleInitialize.
        return CreateWebView(parent, MakeWebViewRow(kInitialUrl, 2, false, true));
    });
    // The child's creation and destruction notify the parent, so this thread keeps taking messages.
    ASSERT_TRUE(PumpUntil([&] { return created.wait_for(milliseconds(0)) == std::future_status::ready; }));
    // Creation returns null and leaves no child window under the parent.
    EXPECT_EQ(created.get(), nullptr);
    EXPECT_EQ(GetWindow(parent_, GW_CHILD), nullptr);
}

}  // namespace
