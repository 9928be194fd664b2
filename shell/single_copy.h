// One running copy per program file: a later start of the same file brings the running copy to
// the front and ends. The running copy owns a named mutex and holds a named event that stand for
// its file under its folder's identity; while a replacement is under way, the script's interpreter
// holds the event for the program it starts. A shared record tells later starts whether the
// running copy answers, so that a copy that hangs or ends never keeps a start out.
#pragma once

#include <windows.h>

#include <string>

// The objects' base name for programPath: the same for every path to one folder (another drive
// letter, subst, a share, a link to the folder; any case, the short or long form) and one file
// name in it, whichever file stands under that name; another for another folder or name. Empty
// when none can be made (the program then runs as a copy of its own).
std::wstring MakeSingleCopyName(const std::wstring& programPath);

// First thing at start, on the UI thread: true when this process is now the running copy of
// programPath (the program file it stands for). False when this start is to end with 0: another
// copy answered and came to the front, a replacement of the file is under way (the program it
// starts comes to the front), another copy runs elevated, or a copy that does not answer was not
// to be ended (the user was asked). A copy that ends meanwhile is waited for, and then this one
// runs. A program the replacement script started (handedOver) takes over the event from the
// script.
bool ClaimSingleCopy(const std::wstring& programPath, bool handedOver);

// Once the main window is up: each later start posts message to target (a window of the UI
// thread), also one that came before this call; from now on later starts expect an answer.
void StartSingleCopyWatch(HWND target, UINT message);

// On the UI thread, for the watch's message: the main window restored if minimised and in front,
// with the completion message above it while it is up; this answers every start counted so far.
// Nothing is answered without a main window or once the program ends.
void BringProgramToFront(HWND mainWindow);

// On the UI thread, as soon as the program is ending (its main window gone, or the clean-up
// begun): later starts stop expecting an answer and wait for this process to end, then run.
void MarkSingleCopyEnding();

// The event, for the replacement script's interpreter to inherit; null when there is none.
HANDLE GetSingleCopyHandle();
