// One running copy per program file: a later start of the same file brings the running copy to
// the front and ends. The running copy holds a named event that stands for its file's full path;
// while a replacement is under way, the script's interpreter holds it for the program it starts.
#pragma once

#include <windows.h>

#include <string>

// The event's name for programPath: the same for every spelling Windows takes for one file name
// (any case, the short or long form), another for a file in another folder.
std::wstring MakeSingleCopyName(const std::wstring& programPath);

// First thing at start: true when this process is the running copy of programPath. False when
// another copy runs or a replacement of it is under way: that copy has been asked to the front,
// and this one is to end with 0. A program the replacement script started (handedOver) takes
// over the event from the script.
bool ClaimSingleCopy(const std::wstring& programPath, bool handedOver);

// Once the main window is up: each later start posts message to target (a window of the UI
// thread), also one that came before this call.
void StartSingleCopyWatch(HWND target, UINT message);

// On the UI thread, for the watch's message: the main window restored if minimised and in front,
// with the completion message above it while it is up.
void BringProgramToFront(HWND mainWindow);

// The event, for the replacement script's interpreter to inherit; null when there is none.
HANDLE GetSingleCopyHandle();
