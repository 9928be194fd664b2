#include "shell/single_copy.h"

#include <charconv>
#include <cstdint>

#include "shell/scoped_handle.h"

namespace {

// What the running copy tells later starts of its file; in named shared memory, zero when new.
struct SingleCopyRecord {
    LONG processId;  // the running copy, written once it owns the mutex
    LONG state;      // kStarting, kAnswering or kEnding
    LONG requests;   // counted up by each later start before it sets the event
    LONG answers;    // the requests answered so far, written by the running copy's UI thread
};
constexpr LONG kStarting = 0;
constexpr LONG kAnswering = 1;
constexpr LONG kEnding = 2;

// A copy whose message loop runs answers at once; one silent this long hangs.
constexpr DWORD kAnswerWait = 5000;
// A copy's start until its loop runs (the web view's start on a slow machine or under Wine, whose
// tests allow 40 s for the window); one not answering by then hangs before its loop. Generous: a
// copy taken for hung may be ended at the user's word, and with it a download or an update.
constexpr DWORD kStartWait = 60000;
// A copy that ends stops its download (at most a second) and releases the rest; one still there
// after this hangs as it ends. Also the bound for an ended process to be gone with its handles.
constexpr DWORD kEndWait = 30000;
// How often a waiting start looks at the record.
constexpr DWORD kLookStep = 50;

constexpr wchar_t kUnansweringText[] =
    L"Tilvoro \u5df2\u5728\u8fd0\u884c\uff0c\u4f46\u6ca1\u6709\u54cd\u5e94\u3002\n\n"
    L"\u662f\u5426\u7ed3\u675f\u5b83\u5e76\u91cd\u65b0\u542f\u52a8 Tilvoro\uff1f";

// Set by ClaimSingleCopy on the UI thread before any other thread exists and never closed: the
// process's end closes them, and only its end frees the mutex, so a start that waits for it also
// waits for the handles to go. Read-only afterwards.
HANDLE g_singleCopy = nullptr;
HANDLE g_owner = nullptr;
HANDLE g_recordMapping = nullptr;
// Fixed as the handles are. Its fields are shared with later starts in other processes and only
// read and written through interlocked calls; only this program's UI thread writes its state and
// answers.
SingleCopyRecord* g_record = nullptr;
// Set by StartSingleCopyWatch on the UI thread before the watch thread starts; read-only afterwards.
HWND g_watchTarget = nullptr;
UINT g_watchMessage = 0;

LONG ReadShared(LONG* field) {
    return InterlockedCompareExchange(field, 0, 0);
}

DWORD WINAPI SingleCopyWatchMain(LPVOID) {
    while (WaitForSingleObject(g_singleCopy, INFINITE) == WAIT_OBJECT_0) {
        PostMessageW(g_watchTarget, g_watchMessage, 0, 0);
    }
    return 0;
}

// The completion message is the one other top-level window the program shows; it has no owner.
BOOL CALLBACK OnProgramWindowFound(HWND window, LPARAM mainWindow) {
    DWORD processId = 0;
    GetWindowThreadProcessId(window, &processId);
    wchar_t className[8] = {};
    GetClassNameW(window, className, 8);
    if (processId != GetCurrentProcessId() || reinterpret_cast<LPARAM>(window) == mainWindow ||
        !IsWindowVisible(window) || lstrcmpW(className, L"#32770") != 0) {
        return TRUE;
    }
    SetForegroundWindow(window);
    return FALSE;
}

// In capitals by the invariant table, as file names compare; empty when it cannot be mapped.
std::wstring MakeUpperCase(const std::wstring& text) {
    if (text.empty()) return text;
    const int length = static_cast<int>(text.size());
    const int size = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, text.c_str(), length, nullptr, 0,
                                   nullptr, nullptr, 0);
    if (size <= 0) return std::wstring();
    std::wstring upper(static_cast<size_t>(size), L'\0');
    if (LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, text.c_str(), length, &upper[0], size, nullptr,
                      nullptr, 0) != size) {
        return std::wstring();
    }
    return upper;
}

// The folder as its file system knows it, its volume's serial number and its index there, which
// every path to it shares. Empty when the file system names none (an index of 0 is no index).
std::wstring ReadFolderIdentity(std::wstring folder) {
    // "C:" alone would mean the drive's current folder.
    if (folder.size() == 2 && folder[1] == L':') folder += L'\\';
    const KernelHandle handle(CreateFileW(folder.c_str(), FILE_READ_ATTRIBUTES,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION information = {};
    if (!handle || !GetFileInformationByHandle(handle.get(), &information)) return std::wstring();
    const uint64_t index =
        (static_cast<uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
    if (index == 0) return std::wstring();
    // '#' begins no path, so an identity never equals a path that stands in for one.
    return L"#" + std::to_wstring(information.dwVolumeSerialNumber) + L":" + std::to_wstring(index);
}

bool SignalRunningCopy(const std::wstring& name) {
    const KernelHandle event(OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str()));
    return event && SetEvent(event.get());
}

// A process that owned the mutex and ended: its handles close only as it is gone.
void WaitForProcessEnd(LONG processId) {
    const KernelHandle process(OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(processId)));
    if (process) WaitForSingleObject(process.get(), kEndWait);
}

enum class Reply { kAnswered, kOwnerFree, kSilent };

// Asks the running copy to the front and waits, bounded by what the copy says it is doing, until
// it answered or gave the mutex up (*ownerWait then says how: this start now owns it).
Reply AskRunningCopy(const std::wstring& name, HANDLE owner, SingleCopyRecord* record, DWORD* ownerWait) {
    const LONG request = InterlockedIncrement(&record->requests);
    // This start came from the user, so it may hand the right to the foreground on.
    AllowSetForegroundWindow(ASFW_ANY);
    bool signalled = false;
    LONG state = -1;
    ULONGLONG stateSince = 0;
    for (;;) {
        // The copy makes the event just after it took the mutex.
        if (!signalled) signalled = SignalRunningCopy(name);
        // Unsigned, so that the counts may wrap around.
        if (static_cast<LONG>(static_cast<ULONG>(ReadShared(&record->answers)) -
                              static_cast<ULONG>(request)) >= 0) {
            return Reply::kAnswered;
        }
        *ownerWait = WaitForSingleObject(owner, kLookStep);
        if (*ownerWait != WAIT_TIMEOUT) return Reply::kOwnerFree;
        const ULONGLONG now = GetTickCount64();
        const LONG seen = ReadShared(&record->state);
        if (seen != state) {
            state = seen;
            stateSince = now;
        }
        const DWORD bound = state == kAnswering ? kAnswerWait : state == kEnding ? kEndWait : kStartWait;
        if (now - stateSince >= bound) return Reply::kSilent;
    }
}

// The user's choice for a copy that does not answer: ended by its id (as the task manager does),
// after which this start runs, or left alone, and this start ends. True when the mutex is free
// (*ownerWait says how), that is when this start is to run.
bool EndSilentCopy(HANDLE owner, SingleCopyRecord* record, DWORD* ownerWait) {
    const LONG processId = ReadShared(&record->processId);
    const LONG answers = ReadShared(&record->answers);
    const KernelHandle process(
        OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(processId)));
    if (MessageBoxW(nullptr, kUnansweringText, L"Tilvoro",
                    MB_YESNO | MB_ICONWARNING | MB_TASKMODAL | MB_SETFOREGROUND) != IDYES) {
        return false;
    }
    // Meanwhile it may have answered (then it runs on) or ended.
    *ownerWait = WaitForSingleObject(owner, 0);
    if (*ownerWait != WAIT_TIMEOUT) return true;
    if (ReadShared(&record->answers) != answers || !process || !TerminateProcess(process.get(), 1))
        return false;
    WaitForSingleObject(process.get(), kEndWait);
    *ownerWait = WaitForSingleObject(owner, kEndWait);
    return *ownerWait != WAIT_TIMEOUT;
}

}  // namespace

std::wstring MakeSingleCopyName(const std::wstring& programPath) {
    std::wstring path = programPath;
    std::wstring longPath(32768, L'\0');
    const DWORD length =
        GetLongPathNameW(programPath.c_str(), &longPath[0], static_cast<DWORD>(longPath.size()));
    if (length > 0 && length < longPath.size()) path.assign(longPath.c_str(), length);
    const size_t lastBackslash = path.rfind(L'\\');
    if (lastBackslash == std::wstring::npos) return std::wstring();
    // The folder by its identity, so that every path to it agrees; by its path where its file
    // system tells none. The file name, not the file: the update and its rollback put another file
    // under the name, and the copy the script starts must find the event the script holds.
    const std::wstring folder = path.substr(0, lastBackslash);
    std::wstring key = ReadFolderIdentity(folder);
    if (key.empty()) key = MakeUpperCase(folder);
    const std::wstring fileName = MakeUpperCase(path.substr(lastBackslash + 1));
    if (key.empty() || fileName.empty()) return std::wstring();
    key += L'\\' + fileName;
    // An object's name takes no backslash and at most MAX_PATH characters: the key goes in as its
    // 64-bit FNV-1a hash.
    uint64_t hash = 14695981039346656037ULL;
    for (const wchar_t unit : key) {
        hash = (hash ^ static_cast<uint16_t>(unit)) * 1099511628211ULL;
    }
    char hex[17] = {};
    std::to_chars(hex, hex + 16, hash, 16);
    std::wstring name = L"Local\\Tilvoro.SingleCopy.";
    for (const char* digit = hex; *digit != '\0'; ++digit) name += static_cast<wchar_t>(*digit);
    return name;
}

bool ClaimSingleCopy(const std::wstring& programPath, bool handedOver) {
    const std::wstring name = MakeSingleCopyName(programPath);
    // Without its objects the program still runs, as a copy of its own; an elevated copy's objects
    // are closed to a start without elevation, and that copy is the running one.
    if (name.empty()) return true;
    KernelHandle owner(CreateMutexW(nullptr, FALSE, (name + L".Owner").c_str()));
    if (!owner) return GetLastError() != ERROR_ACCESS_DENIED;
    KernelHandle mapping(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                            sizeof(SingleCopyRecord), (name + L".Record").c_str()));
    if (!mapping) return GetLastError() != ERROR_ACCESS_DENIED;
    MappedView view(MapViewOfFile(mapping.get(), FILE_MAP_WRITE, 0, 0, sizeof(SingleCopyRecord)));
    if (!view) return true;
    auto* record = static_cast<SingleCopyRecord*>(view.get());

    // The script's program only waits for a copy that ends (a failed version handing over to the
    // old program), and then takes over whatever the mutex says.
    DWORD ownerWait = WaitForSingleObject(owner.get(), handedOver ? kEndWait : 0);
    if (ownerWait == WAIT_TIMEOUT && !handedOver) {
        const Reply reply = AskRunningCopy(name, owner.get(), record, &ownerWait);
        if (reply == Reply::kAnswered) return false;
        if (reply == Reply::kSilent && !EndSilentCopy(owner.get(), record, &ownerWait)) return false;
    }
    const bool owned = ownerWait == WAIT_OBJECT_0 || ownerWait == WAIT_ABANDONED;
    if (ownerWait == WAIT_ABANDONED) WaitForProcessEnd(ReadShared(&record->processId));

    // Auto-reset: each later start sets it once, and the watch takes each request once.
    KernelHandle event(CreateEventW(nullptr, FALSE, FALSE, name.c_str()));
    const DWORD error = GetLastError();
    if (!event || (error == ERROR_ALREADY_EXISTS && !handedOver)) {
        // No copy runs, yet the event is there: the replacement script holds it while it works,
        // and the program it starts takes it over with this request.
        if (event) SetEvent(event.get());
        if (owned) ReleaseMutex(owner.get());
        return !event && error != ERROR_ACCESS_DENIED;
    }
    InterlockedExchange(&record->processId, static_cast<LONG>(GetCurrentProcessId()));
    InterlockedExchange(&record->state, kStarting);
    g_singleCopy = event.release();
    g_owner = owner.release();
    g_recordMapping = mapping.release();
    g_record = static_cast<SingleCopyRecord*>(view.release());
    return true;
}

void StartSingleCopyWatch(HWND target, UINT message) {
    if (g_singleCopy == nullptr) return;
    g_watchTarget = target;
    g_watchMessage = message;
    // It waits for as long as the program runs; its handle is closed at once.
    const KernelHandle thread(CreateThread(nullptr, 0, SingleCopyWatchMain, nullptr, 0, nullptr));
    if (thread) InterlockedExchange(&g_record->state, kAnswering);
}

void BringProgramToFront(HWND mainWindow) {
    // Read first: every start counted by now is answered by what follows.
    const LONG requests = g_record != nullptr ? ReadShared(&g_record->requests) : 0;
    if (mainWindow == nullptr || (g_record != nullptr && ReadShared(&g_record->state) == kEnding)) return;
    if (IsIconic(mainWindow)) ShowWindow(mainWindow, SW_RESTORE);
    SetForegroundWindow(mainWindow);
    EnumWindows(OnProgramWindowFound, reinterpret_cast<LPARAM>(mainWindow));
    if (g_record != nullptr) InterlockedExchange(&g_record->answers, requests);
}

void MarkSingleCopyEnding() {
    if (g_record != nullptr) InterlockedExchange(&g_record->state, kEnding);
}

HANDLE GetSingleCopyHandle() {
    return g_singleCopy;
}
