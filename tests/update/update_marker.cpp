// A stand-in for a new program version: records how it was started, then behaves as the last
// bytes of its own file say ("mode=crash", "mode=exit3", "mode=quit", "mode=fail-later",
// "mode=hang"; anything else: a good program). A good one confirms its probation when the mark
// stands beside it, as the program does, and stays running like a program until a stop file
// appears beside it (or a minute has passed). "fail-later", started by the script, stays on
// probation until a file marker.go appears beside it and then ends with 3; "hang", started by the
// script, never confirms and waits for its stop file (or ten minutes), as a program that hangs
// before its message loop; started otherwise both are good programs. Its version is the one it
// was installed as (the script's probation variable), else the one its bytes name
// ("version=0.2 "), else 9, newer than any test's. Run as the old program's aside copy by the
// script, it watches the new program's probation with the program's own code and records nothing.
// Like the program, it knows itself the one running copy of its file by a named object.
#include <windows.h>

#include <string>

#include "shell/scoped_handle.h"
#include "update/build_settings.h"
#include "update/probation.h"
#include "update/update_rules.h"

namespace {

LONG WINAPI EndOnFault(EXCEPTION_POINTERS* /*fault*/) {
    return EXCEPTION_EXECUTE_HANDLER;
}

std::wstring GetOwnPath() {
    std::wstring path(32768, L'\0');
    path.resize(GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size())));
    return path;
}

std::string ToUtf8(const std::wstring& text) {
    const int length = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<size_t>(length > 0 ? length : 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, &utf8[0], length, nullptr, nullptr);
    utf8.resize(utf8.size() - 1);
    return utf8;
}

// The file's last 64 bytes, and its size.
std::string ReadTail(const std::wstring& path, unsigned long* size) {
    const KernelHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
    LARGE_INTEGER length = {};
    if (!file || !GetFileSizeEx(file.get(), &length)) return std::string();
    *size = static_cast<unsigned long>(length.QuadPart);
    LARGE_INTEGER tail = {};
    tail.QuadPart = length.QuadPart > 64 ? length.QuadPart - 64 : 0;
    std::string bytes(64, '\0');
    DWORD read = 0;
    if (!SetFilePointerEx(file.get(), tail, nullptr, FILE_BEGIN) ||
        !ReadFile(file.get(), &bytes[0], static_cast<DWORD>(bytes.size()), &read, nullptr)) {
        return std::string();
    }
    bytes.resize(read);
    return bytes;
}

std::string FindField(const std::string& tail, const char* name, const char* end) {
    const size_t at = tail.rfind(name);
    if (at == std::string::npos) return std::string();
    const size_t start = at + std::char_traits<char>::length(name);
    return tail.substr(start, tail.find(end, start) - start);
}

std::string g_version = "9";

bool Exists(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The program's single-copy object, in short: a named mutex for the folder (the tests start each
// copy by one spelling of its path), held until the end. False when another copy holds it.
bool ClaimSoleCopy(const std::wstring& directory) {
    unsigned long long hash = 14695981039346656037ULL;
    for (const wchar_t unit : directory) hash = (hash ^ static_cast<unsigned short>(unit)) * 1099511628211ULL;
    const std::wstring name = L"Local\\tilvoro-marker-" + std::to_wstring(hash);
    // Never closed: the process's end lets go of it.
    CreateMutexW(nullptr, FALSE, name.c_str());
    return GetLastError() != ERROR_ALREADY_EXISTS;
}

}  // namespace

const char* GetOwnVersion() {
    return g_version.c_str();
}

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    if (IsProbationWatch()) return static_cast<int>(WatchProbation());
    const std::wstring self = GetOwnPath();
    const std::wstring directory = self.substr(0, self.rfind(L'\\'));
    std::wstring currentDirectory(32768, L'\0');
    currentDirectory.resize(
        GetCurrentDirectoryW(static_cast<DWORD>(currentDirectory.size()), &currentDirectory[0]));
    unsigned long size = 0;
    const std::string tail = ReadTail(self, &size);
    const std::string mode = FindField(tail, "mode=", "\n");
    const std::string namedVersion = FindField(tail, "version=", " ");
    char installedAs[64] = {};
    if (GetEnvironmentVariableA(kProbationVariable, installedAs, sizeof(installedAs)) != 0) {
        g_version = installedAs;
    } else if (!namedVersion.empty()) {
        g_version = namedVersion;
    }
    TakeScriptVariables();

    // One line per start, in UTF-8: own file size|own path|current directory.
    const std::string line =
        std::to_string(size) + "|" + ToUtf8(self) + "|" + ToUtf8(currentDirectory) + "\r\n";
    const HANDLE log =
        CreateFileW((directory + L"\\marker.log").c_str(), FILE_APPEND_DATA,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (log != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        WriteFile(log, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
        CloseHandle(log);
    }

    if (mode == "crash") {
        // Wine starts its debugger for an unhandled fault, which writes backtraces for seconds on
        // a busy machine with the test's output inherited; the script needs only the process's
        // end with the fault's code, as on a system without a debugger.
        SetUnhandledExceptionFilter(EndOnFault);
        // The access violation is the point: a release that crashes as it starts.
        *static_cast<volatile int*>(nullptr) = 1;  // NOLINT(clang-analyzer-core.NullDereference)
    }
    if (mode == "exit3") return 3;
    if (mode == "quit") return 0;
    const std::wstring stop = directory + L"\\marker.stop";
    if (mode == "hang" && WasStartedByScript()) {
        for (int i = 0; i < 6000 && !Exists(stop); ++i) Sleep(100);
        return 0;
    }
    const bool soleCopy = ClaimSoleCopy(directory) && !WasStartedByScript();
    if (!StartProbation(soleCopy)) return 0;
    const std::wstring go = directory + L"\\marker.go";
    if (mode == "fail-later" && WasStartedByScript()) {
        for (int i = 0; i < 600 && !Exists(go); ++i) Sleep(100);
        return 3;
    }
    ConfirmProbation();
    for (int i = 0; i < 600 && !Exists(stop); ++i) Sleep(100);
    return 0;
}
