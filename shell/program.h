// Start-up, global state, message loop and the end of the program.
#pragma once

#include <windows.h>

#include <string>

struct TaskParam;
struct Download;

// The program's globals. Created by InitGlobals (g_taskParam, g_downloader, g_patchDownloader) before any
// other thread exists, or written by the update-check thread (the two texts); released once by the exit
// routine on the UI thread. Any thread other than the UI thread touches them only between LockGlobals and
// UnlockGlobals, so the exit routine never frees what another thread is using and no thread uses what it has
// freed.
extern char* g_currentVersion;
extern char* g_settingsFilePath;
extern TaskParam* g_taskParam;
extern Download* g_downloader;
extern Download* g_patchDownloader;

// True (with the lock held) while the globals are alive; false, without the lock, once the exit
// routine has released them. Held only for short, non-blocking work.
bool LockGlobals();
void UnlockGlobals();
// False once the exit routine has released the globals, that is once the program is ending.
bool AreGlobalsAlive();

// The start routine: returns 0 once the message loop has ended. FinishProgram then runs the
// clean-up (exit routine, start-up resources, OLE) and gives the process's exit code.
int ProgramMain();
int FinishProgram();
void LoadMainWindow();
void RunMessageLoop();
void OnMainWindowCreated();
// Called by the main window as it is destroyed: ends the message loop once it runs.
void OnMainWindowDestroyed();
DWORD WINAPI UpdateCheckThreadMain(LPVOID parameter);
void OnProgramExit();
// Ends the process with code after running the exit routine on the UI thread. Callable from any
// thread; never returns (a caller on another thread after the clean-up has begun waits there
// for the process to end).
void ExitProgram(int code);

// Fixed at start-up from the program's own path, in the ANSI code page: the folder (never with a
// trailing backslash) and the file name after the last backslash.
const std::string& GetRunDirectory();
const std::string& GetProgramFileName();

// A UTF-8 text (the source's literals) for the wide API, whatever the ANSI code page is.
std::wstring WidenUtf8(const char* text);
