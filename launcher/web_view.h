// The web view control (HtmlViewer): a child window hosting the system's embedded browser.
#pragma once

#include <windows.h>

#include <string>

#include "window/layout.h"

struct IWebBrowser2;
struct IOleInPlaceActiveObject;

// The web view's window class. Its window text is the address last written; the window property
// below counts the navigations it has requested. Both can be read from another process.
constexpr wchar_t kWebViewClassName[] = L"TilvoroHtmlViewer";
constexpr wchar_t kWebViewNavigationCountProperty[] = L"TilvoroNavigationCount";

// Creates the web view at its stored place, applies Offline, Silent and the text size, and
// navigates to the stored address. Null when the browser cannot be created. UI thread.
HWND CreateWebView(HWND parent, const ControlLayout& layout);

// The text size handed to the browser for a stored FontSize: clamped to 0 (smallest) .. 4 (largest).
int GetBrowserTextSize(int fontSize);

// The browser the web view hosts (owned by the web view, not add-ref'ed), or null. UI thread.
IWebBrowser2* GetWebViewBrowser(HWND webView);

// Offers a keyboard message aimed at one of the browser's windows to the browser before the
// window's own handling, so keys for the page (Tab, Enter, Delete, ...) reach it. True when the
// browser claimed the key: it is then not translated or dispatched. UI thread.
bool TranslateWebViewKey(HWND webView, MSG* message);
// The same offer to a given in-place active object, for the windows inside webView.
bool OfferKeyToBrowser(IOleInPlaceActiveObject* browser, HWND webView, MSG* message);

// Property writes. Callable from any thread: the write is carried out on the web view's thread
// and the call returns once it is done (for url: once the navigation has been requested). From
// another thread the request is posted, so it is also carried out while that thread runs a modal
// loop, and the writer is released unperformed when the web view is destroyed first. A write to
// a web view that no longer exists does nothing.
void SetWebViewUrl(HWND webView, const char* url);
void SetWebViewLeft(HWND webView, int left);
void SetWebViewTop(HWND webView, int top);
void SetWebViewWidth(HWND webView, int width);
void SetWebViewHeight(HWND webView, int height);
