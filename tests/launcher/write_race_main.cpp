// The launcher with one more thread that writes the play area's address, as the update check
// does, on cue from the test: a file "go-N" in the run directory. Cue 1 writes one page and
// answers with "done-1"; cue 2 starts writing every few milliseconds until the process ends, also after
// the main window is gone.
#include <windows.h>

#include <cstdio>

#include "launcher/play_area.h"
#include "launcher/web_view.h"
#include "shell/program.h"
#include "window/main_window.h"

namespace {

bool FileExists(const char* name) {
    return GetFileAttributesA(name) != INVALID_FILE_ATTRIBUTES;
}

void WaitForCue(const char* name) {
    while (!FileExists(name)) Sleep(20);
}

void Answer(const char* name) {
    HANDLE file = CreateFileA(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
}

DWORD WINAPI WriterMain(LPVOID) {
    // The run directory is the current directory once the window exists.
    HWND webView = nullptr;
    while ((webView = GetPlayAreaWebView()) == nullptr) Sleep(20);
    WaitForCue("go-1");
    SetWebViewUrl(webView, "http://127.0.0.1:9/from-thread-1.html");
    ShowPlayArea();
    Answer("done-1");
    WaitForCue("go-2");
    Answer("flooding");
    for (unsigned long n = 0;; ++n) {
        char url[64];
        (void)std::snprintf(url, sizeof url, "http://127.0.0.1:9/flood-%lu.html", n);
        SetWebViewUrl(webView, url);
        ShowPlayArea();
        Sleep(2);
    }
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    HANDLE writer = CreateThread(nullptr, 0, WriterMain, nullptr, 0, nullptr);
    if (writer != nullptr) CloseHandle(writer);
    ProgramMain();
    return FinishProgram();
}
