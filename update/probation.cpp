#include "update/probation.h"

#include <windows.h>

#include <tlhelp32.h>

#include <atomic>
#include <string>

#include "shell/scoped_handle.h"
#include "update/build_settings.h"
#include "update/update_rules.h"

namespace {

// Set on the UI thread at start, before any other thread exists; taken once by whichever of the
// timer (UI thread) and ApplyUpdate (a download thread) comes first, hence atomic.
std::atomic<bool> g_onProbation{false};

// How long the ended interpreter may take to let go of its script.
constexpr DWORD kScriptEndWait = 5000;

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

// The script waits on this program through "start /wait": the interpreter is the parent, or the
// grandparent with Wine's start.exe between them. Ending the interpreter now keeps a program that
// runs for hours from holding a hidden interpreter, and a later update's script (written under
// the same name) from being read by this one. A start.exe in between is left to end with this
// program: it runs nothing else, and under Wine ending it ends this program too.
void EndWaitingScript() {
    char marked[2];
    if (GetEnvironmentVariableA(kProbationVariable, marked, sizeof(marked)) == 0) return;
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

std::string ReadSmallFile(const char* name) {
    const KernelHandle file(
        CreateFileA(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    std::string text(4096, '\0');
    DWORD read = 0;
    if (!file || !ReadFile(file.get(), &text[0], static_cast<DWORD>(text.size()), &read, nullptr)) {
        return std::string();
    }
    text.resize(read);
    return text;
}

// The hold keeps only versions above this one; none left, and it goes.
void DropOutgrownHold() {
    const std::string hold = ReadSmallFile(kHoldFileName);
    if (hold.empty()) return;
    const std::string kept = DropOutgrownVersions(hold, ReadVersionNumber(GetOwnVersion()));
    if (kept == hold) return;
    if (kept.empty()) {
        DeleteFileA(kHoldFileName);
        return;
    }
    const KernelHandle file(CreateFileA(kHoldFileName, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    DWORD written = 0;
    if (file) WriteFile(file.get(), kept.data(), static_cast<DWORD>(kept.size()), &written, nullptr);
}

}  // namespace

bool IsVersionHeldBack(float version) {
    return IsVersionHeld(ReadSmallFile(kHoldFileName), version);
}

namespace {

VOID CALLBACK OnProbationTimer(HWND, UINT, UINT_PTR timer, DWORD) {
    KillTimer(nullptr, timer);
    ConfirmProbation();
}

}  // namespace

void StartProbation() {
    if (GetFileAttributesA(kProbationMarkName) == INVALID_FILE_ATTRIBUTES) return;
    g_onProbation = true;
    // A thread timer: it fires only through the message loop, so it also shows the loop runs.
    SetTimer(nullptr, 0, kProbationMilliseconds, OnProbationTimer);
}

void ConfirmProbation() {
    if (!g_onProbation.exchange(false)) return;
    EndWaitingScript();
    DeleteFileA(kAsideFileName);
    DeleteFileA(kProbationMarkName);
    DropOutgrownHold();
    // The script goes last: once it is gone, so is everything else of the probation.
    DeleteFileA(kScriptFileName);
}
