#include "update/probation.h"

#include <windows.h>

#include <tlhelp32.h>

#include <string>

#include "download/file_io.h"
#include "shell/scoped_handle.h"
#include "update/build_settings.h"
#include "update/update_rules.h"

namespace {

// Taken on the UI thread at start, before any other thread exists; read-only afterwards.
std::string g_probationVariable;
std::wstring g_scriptProgramName;
bool g_startedByScript = false;

// Orders the probation's two ends, which touch the same files: the timer (UI thread) confirms,
// ApplyUpdate (a download thread) confirms and then writes the next update's mark and script.
// g_onProbation is read and written only under it.
SRWLOCK g_probationLock = SRWLOCK_INIT;
bool g_onProbation = false;

// Written once by the move back, on the move-back thread or in ApplyUpdate's wait (a download
// thread), both under g_probationLock; read under it too.
bool g_backUnderName = false;

// How long the ended interpreter may take to let go of its script, the ended watch of its file.
constexpr DWORD kScriptEndWait = 5000;
// How often the watch looks whether the new program confirmed itself.
constexpr DWORD kWatchPause = 250;
// The old program run from its aside copy tries to go back under its name this often, this long.
constexpr DWORD kMoveBackPause = 1000;
constexpr int kMoveBackTries = 3600;
constexpr size_t kSmallFileLimit = 4096;
constexpr char kNewHoldFileName[] = "DAVAVI5.exe.hold.new";

std::wstring WidenAscii(const char* text) {
    return std::wstring(text, text + std::char_traits<char>::length(text));
}

std::wstring GetOwnPath() {
    std::wstring path(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
    path.resize(length < path.size() ? length : 0);
    return path;
}

bool IsRunningAsAsideCopy() {
    const std::wstring path = GetOwnPath();
    const std::wstring name = path.substr(path.rfind(L'\\') + 1);
    return !g_scriptProgramName.empty() && lstrcmpiW(name.c_str(), WidenAscii(kAsideFileName).c_str()) == 0;
}

struct ProcessEntry {
    DWORD parent = 0;
    std::wstring name;  // the image's file name, lower case
};

ProcessEntry FindProcess(DWORD processId) {
    ProcessEntry entry;
    const KernelHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return entry;
    PROCESSENTRY32W found = {};
    found.dwSize = sizeof(found);
    for (BOOL more = Process32FirstW(snapshot.get(), &found); more;
         more = Process32NextW(snapshot.get(), &found)) {
        if (found.th32ProcessID != processId) continue;
        entry.parent = found.th32ParentProcessID;
        entry.name = found.szExeFile;
        CharLowerW(&entry.name[0]);
        break;
    }
    return entry;
}

ULONGLONG GetCreationTime(HANDLE process) {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return ~0ULL;
    return (static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

// An ancestor's process by id, only while it is still the process that started this one: a
// process id is reused once its process has gone, but never by a process older than this one.
KernelHandle OpenAncestor(DWORD processId) {
    KernelHandle process(
        OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, processId));
    if (!process || GetCreationTime(process.get()) > GetCreationTime(GetCurrentProcess())) {
        return KernelHandle();
    }
    return process;
}

// Ends the process when it is still the ancestor that started this one, and waits for its end.
void EndAncestor(DWORD processId) {
    const KernelHandle ancestor = OpenAncestor(processId);
    if (!ancestor) return;
    TerminateProcess(ancestor.get(), 0);
    WaitForSingleObject(ancestor.get(), kScriptEndWait);
}

// The script waits on the program it started: the interpreter is the parent, or the grandparent
// with the old program's watch (its aside copy) or Wine's start.exe between them. Ending the
// interpreter now keeps a program that runs for hours from holding a hidden interpreter, and a
// later update's script (written under the same name) from being read by this one. The watch is
// ended after the interpreter, so that the interpreter never reads its end as the program's, and
// before the aside copy, its file, is removed. A start.exe in between is left to end with this
// program: it runs nothing else, and under Wine ending it ends this program too.
void EndWaitingScript() {
    if (!g_startedByScript) return;
    DWORD ancestorId = FindProcess(GetCurrentProcessId()).parent;
    ProcessEntry ancestor = FindProcess(ancestorId);
    std::wstring asideName = WidenAscii(kAsideFileName);
    CharLowerW(&asideName[0]);
    DWORD watchId = 0;
    if (ancestor.name == asideName) watchId = ancestorId;
    if (ancestor.name == asideName || ancestor.name == L"start.exe") {
        ancestorId = ancestor.parent;
        ancestor = FindProcess(ancestorId);
    }
    if (ancestor.name == L"cmd.exe") EndAncestor(ancestorId);
    if (watchId != 0) EndAncestor(watchId);
}

std::string ReadHold() {
    std::string hold;
    ReadSmallFile(kHoldFileName, kSmallFileLimit, &hold);
    return hold;
}

// Written as the resume record is: a crash leaves the old hold or the new one, never an empty one.
void WriteHold(const std::string& hold) {
    if (hold.empty()) {
        DeleteFileA(kHoldFileName);
        return;
    }
    if (!ReplaceFileWith(kHoldFileName, kNewHoldFileName, hold)) DeleteFileA(kNewHoldFileName);
}

// Adds the version the text names to the hold, unless it is there.
void HoldVersionOf(const std::string& versionText) {
    const std::string hold = ReadHold();
    const std::string added = AddHeldVersion(hold, versionText);
    if (added != hold) WriteHold(added);
}

// The hold keeps only versions above this one; none left, and it goes.
void DropOutgrownHold() {
    const std::string hold = ReadHold();
    const std::string kept = DropOutgrownVersions(hold, ReadVersionNumber(GetOwnVersion()));
    if (kept != hold) WriteHold(kept);
}

// One try of the old program, run from its aside copy, to go back under its name; true once it is.
bool TryMoveBack() {
    AcquireSRWLockExclusive(&g_probationLock);
    // A running program's file may be renamed; the name it goes to must no longer be held.
    if (!g_backUnderName &&
        MoveFileExW(GetOwnPath().c_str(), GetStandingProgramPath().c_str(), MOVEFILE_REPLACE_EXISTING)) {
        g_backUnderName = true;
        DeleteFileA(kProbationMarkName);
    }
    const bool back = g_backUnderName;
    ReleaseSRWLockExclusive(&g_probationLock);
    return back;
}

DWORD WINAPI MoveBackThreadMain(LPVOID) {
    for (int i = 0; i < kMoveBackTries && !TryMoveBack(); ++i) Sleep(kMoveBackPause);
    return 0;
}

// The old program, run from its aside copy by the script, takes over the script's last steps.
void FinishStrandedRollback() {
    EndWaitingScript();
    DeleteFileA(kScriptFileName);
    // Nobody waits for it, so its handle is closed at once.
    const KernelHandle thread(CreateThread(nullptr, 0, MoveBackThreadMain, nullptr, 0, nullptr));
}

// A start of the failed version while its rollback is unfinished: the old program takes over from
// its aside copy, and this one ends. False when it cannot be started.
bool HandOverToAsideCopy() {
    const std::wstring path = GetOwnPath();
    const std::wstring folder = path.substr(0, path.rfind(L'\\'));
    const std::wstring aside = folder + L"\\" + WidenAscii(kAsideFileName);
    SetEnvironmentVariableW(WidenAscii(kScriptProgramVariable).c_str(),
                            path.substr(folder.size() + 1).c_str());
    SetEnvironmentVariableW(WidenAscii(kHandoverVariable).c_str(), L"1");
    std::wstring commandLine = L"\"" + aside + L"\"";
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    const bool started = CreateProcessW(aside.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr,
                                        folder.c_str(), &startup, &process) != 0;
    SetEnvironmentVariableW(WidenAscii(kScriptProgramVariable).c_str(), nullptr);
    SetEnvironmentVariableW(WidenAscii(kHandoverVariable).c_str(), nullptr);
    if (!started) return false;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return true;
}

// The aside copy may be the ended watch's file, which the system lets go of a moment after the
// process's end.
void RemoveAsideCopy() {
    for (int i = 0; i < 50 && !DeleteFileA(kAsideFileName) && GetLastError() != ERROR_FILE_NOT_FOUND; ++i) {
        Sleep(100);
    }
}

void ConfirmProbationLocked() {
    if (!g_onProbation) return;
    g_onProbation = false;
    EndWaitingScript();
    RemoveAsideCopy();
    DeleteFileA(kProbationMarkName);
    DropOutgrownHold();
    // The script goes last: once it is gone, so is everything else of the probation.
    DeleteFileA(kScriptFileName);
}

VOID CALLBACK OnProbationTimer(HWND, UINT, UINT_PTR timer, DWORD) {
    KillTimer(nullptr, timer);
    ConfirmProbation();
}

}  // namespace

void TakeScriptVariables() {
    char version[64] = {};
    const DWORD length = GetEnvironmentVariableA(kProbationVariable, version, sizeof(version));
    g_probationVariable = length < sizeof(version) ? std::string(version, length) : std::string();
    std::wstring name(32768, L'\0');
    name.resize(GetEnvironmentVariableW(WidenAscii(kScriptProgramVariable).c_str(), &name[0],
                                        static_cast<DWORD>(name.size())));
    g_scriptProgramName = name.find(L'\\') == std::wstring::npos ? name : std::wstring();
    char handover[2];
    g_startedByScript = GetEnvironmentVariableA(kHandoverVariable, handover, sizeof(handover)) != 0;
    for (const char* variable :
         {kProbationVariable, kScriptProgramVariable, kScriptProcessVariable, kHandoverVariable}) {
        SetEnvironmentVariableA(variable, nullptr);
    }
}

bool IsProbationWatch() {
    char watch[2];
    return GetEnvironmentVariableA(kWatchVariable, watch, sizeof(watch)) != 0;
}

unsigned WatchProbation() {
    SetEnvironmentVariableA(kWatchVariable, nullptr);
    const std::wstring self = GetOwnPath();
    const std::wstring folder = self.substr(0, self.rfind(L'\\'));
    std::wstring name(32768, L'\0');
    name.resize(GetEnvironmentVariableW(WidenAscii(kScriptProgramVariable).c_str(), &name[0],
                                        static_cast<DWORD>(name.size())));
    if (name.empty() || name.find(L'\\') != std::wstring::npos) return kUnconfirmedExitCode;
    const std::wstring program = folder + L"\\" + name;
    const std::wstring mark = folder + L"\\" + WidenAscii(kProbationMarkName);
    // Started as the script would start it: in the script's folder, the run folder, which this
    // process has as its current directory, with the script's variables.
    std::wstring commandLine = L"\"" + program + L"\"";
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    // A fresh program file may be held for a moment (a virus scanner reads it): tried again about
    // once a second, as the script tries its copy and move.
    bool started = false;
    for (int i = 0; i < kReplacementTries && !started; ++i) {
        started = CreateProcessW(program.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr,
                                 nullptr, &startup, &process) != 0;
        const DWORD error = started ? ERROR_SUCCESS : GetLastError();
        if (error != ERROR_SHARING_VIOLATION && error != ERROR_LOCK_VIOLATION) break;
        Sleep(kMoveBackPause);
    }
    if (!started) return kUnconfirmedExitCode;
    const KernelHandle newProgram(process.hProcess);
    const KernelHandle thread(process.hThread);
    const ULONGLONG deadline = GetTickCount64() + kProbationDeadlineMilliseconds;
    while (WaitForSingleObject(newProgram.get(), kWatchPause) == WAIT_TIMEOUT) {
        // A program that confirmed itself normally ends this watch first.
        if (GetFileAttributesW(mark.c_str()) == INVALID_FILE_ATTRIBUTES) return 0;
        if (GetTickCount64() < deadline) continue;
        // Hung before its message loop, or never confirming: it fails, and its end frees the name.
        TerminateProcess(newProgram.get(), kUnconfirmedExitCode);
        WaitForSingleObject(newProgram.get(), kScriptEndWait);
        return kUnconfirmedExitCode;
    }
    DWORD code = kUnconfirmedExitCode;
    GetExitCodeProcess(newProgram.get(), &code);
    return code;
}

bool WasStartedByScript() {
    return g_startedByScript;
}

std::wstring GetStandingProgramPath() {
    std::wstring path = GetOwnPath();
    if (!IsRunningAsAsideCopy()) return path;
    return path.substr(0, path.rfind(L'\\') + 1) + g_scriptProgramName;
}

std::wstring GetOwnImagePath() {
    const std::wstring started = GetOwnPath();
    return GetFileAttributesW(started.c_str()) != INVALID_FILE_ATTRIBUTES ? started
                                                                          : GetStandingProgramPath();
}

bool WaitUntilBackUnderName(int tries) {
    if (!IsRunningAsAsideCopy()) return true;
    for (int i = 0; i < tries; ++i) {
        if (TryMoveBack()) return true;
        Sleep(kMoveBackPause);
    }
    return TryMoveBack();
}

bool IsVersionHeldBack(float version) {
    return IsVersionHeld(ReadHold(), version);
}

bool StartProbation(bool soleCopy) {
    std::string mark;
    const bool markExists = ReadSmallFile(kProbationMarkName, kSmallFileLimit, &mark);
    const float ownVersion = ReadVersionNumber(GetOwnVersion());
    const bool asideExists = GetFileAttributesA(kAsideFileName) != INVALID_FILE_ATTRIBUTES;
    switch (ReadProbationFinding(markExists, mark, g_probationVariable, ownVersion, soleCopy, asideExists)) {
        case ProbationFinding::kNone:
        case ProbationFinding::kNotOwn:
            return true;
        case ProbationFinding::kOnProbation:
            AcquireSRWLockExclusive(&g_probationLock);
            g_onProbation = true;
            ReleaseSRWLockExclusive(&g_probationLock);
            return true;
        case ProbationFinding::kFailed:
            HoldVersionOf(mark);
            if (IsRunningAsAsideCopy()) {
                FinishStrandedRollback();
                return true;
            }
            // The old program is back under its name: the aside copy is a copy of itself. The
            // mark goes last: it names the failed version until the hold does.
            DeleteFileA(kAsideFileName);
            DeleteFileA(kProbationMarkName);
            return true;
        case ProbationFinding::kInterrupted:
            // Never confirmed: it counts as failed. The old program, from its aside copy, finds the
            // mark and moves back once this one has ended.
            HoldVersionOf(FormatVersionNumber(ownVersion));
            return !HandOverToAsideCopy();
        case ProbationFinding::kStale:
            DeleteFileA(kProbationMarkName);
            DeleteFileA(kScriptFileName);
            return true;
    }
    return true;
}

void StartProbationTimer() {
    AcquireSRWLockExclusive(&g_probationLock);
    const bool onProbation = g_onProbation;
    ReleaseSRWLockExclusive(&g_probationLock);
    // A thread timer: it fires only through the message loop, so it also shows the loop runs.
    if (onProbation) SetTimer(nullptr, 0, kProbationMilliseconds, OnProbationTimer);
}

void ConfirmProbation() {
    AcquireSRWLockExclusive(&g_probationLock);
    ConfirmProbationLocked();
    ReleaseSRWLockExclusive(&g_probationLock);
}

void LockProbationForUpdate() {
    AcquireSRWLockExclusive(&g_probationLock);
    ConfirmProbationLocked();
}

void UnlockProbationForUpdate() {
    ReleaseSRWLockExclusive(&g_probationLock);
}
