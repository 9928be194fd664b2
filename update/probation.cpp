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

// How long the ended interpreter may take to let go of its script.
constexpr DWORD kScriptEndWait = 5000;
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

// The script waits on the program it started: the interpreter is the parent, or the grandparent
// with Wine's start.exe between them. Ending the interpreter now keeps a program that runs for
// hours from holding a hidden interpreter, and a later update's script (written under the same
// name) from being read by this one. A start.exe in between is left to end with this program: it
// runs nothing else, and under Wine ending it ends this program too.
void EndWaitingScript() {
    if (!g_startedByScript) return;
    DWORD ancestorId = FindProcess(GetCurrentProcessId()).parent;
    ProcessEntry ancestor = FindProcess(ancestorId);
    if (ancestor.name == L"start.exe") {
        ancestorId = ancestor.parent;
        ancestor = FindProcess(ancestorId);
    }
    if (ancestor.name != L"cmd.exe") return;
    const KernelHandle interpreter = OpenAncestor(ancestorId);
    if (!interpreter) return;
    TerminateProcess(interpreter.get(), 0);
    WaitForSingleObject(interpreter.get(), kScriptEndWait);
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

// The hold keeps only versions above this one; none left, and it goes.
void DropOutgrownHold() {
    const std::string hold = ReadHold();
    const std::string kept = DropOutgrownVersions(hold, ReadVersionNumber(GetOwnVersion()));
    if (kept != hold) WriteHold(kept);
}

DWORD WINAPI MoveBackThreadMain(LPVOID) {
    const std::wstring aside = GetOwnPath();
    const std::wstring name = GetStandingProgramPath();
    for (int i = 0; i < kMoveBackTries; ++i) {
        // A running program's file may be renamed; the name it goes to must no longer be held.
        if (MoveFileExW(aside.c_str(), name.c_str(), MOVEFILE_REPLACE_EXISTING)) {
            DeleteFileA(kProbationMarkName);
            return 0;
        }
        Sleep(kMoveBackPause);
    }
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

void ConfirmProbationLocked() {
    if (!g_onProbation) return;
    g_onProbation = false;
    EndWaitingScript();
    DeleteFileA(kAsideFileName);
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

bool WasStartedByScript() {
    return g_startedByScript;
}

std::wstring GetStandingProgramPath() {
    std::wstring path = GetOwnPath();
    if (!IsRunningAsAsideCopy()) return path;
    return path.substr(0, path.rfind(L'\\') + 1) + g_scriptProgramName;
}

bool IsVersionHeldBack(float version) {
    return IsVersionHeld(ReadHold(), version);
}

bool StartProbation() {
    std::string mark;
    const bool markExists = ReadSmallFile(kProbationMarkName, kSmallFileLimit, &mark);
    const float ownVersion = ReadVersionNumber(GetOwnVersion());
    switch (ReadProbationFinding(markExists, mark, g_probationVariable, ownVersion)) {
        case ProbationFinding::kNone:
            return true;
        case ProbationFinding::kOnProbation:
            AcquireSRWLockExclusive(&g_probationLock);
            g_onProbation = true;
            ReleaseSRWLockExclusive(&g_probationLock);
            // A thread timer: it fires only through the message loop, so it also shows the loop runs.
            SetTimer(nullptr, 0, kProbationMilliseconds, OnProbationTimer);
            return true;
        case ProbationFinding::kFailed: {
            const std::string hold = ReadHold();
            const std::string added = AddHeldVersion(hold, mark);
            if (added != hold) WriteHold(added);
            if (IsRunningAsAsideCopy()) {
                FinishStrandedRollback();
                return true;
            }
            // The old program is back under its name: the aside copy is a copy of itself.
            DeleteFileA(kAsideFileName);
            DeleteFileA(kProbationMarkName);
            return true;
        }
        case ProbationFinding::kNotOwn:
            // Held already, with the old program still aside: the script was cut short in the
            // rollback, which the old program finishes. Otherwise the probation is another's.
            return !IsVersionHeldBack(ownVersion) ||
                   GetFileAttributesA(kAsideFileName) == INVALID_FILE_ATTRIBUTES || !HandOverToAsideCopy();
    }
    return true;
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
