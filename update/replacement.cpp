#include "update/replacement.h"

#include <windows.h>

#include <string>

#include "download/file_io.h"
#include "shell/scoped_handle.h"
#include "update/update_rules.h"

namespace {

bool WriteWholeFile(const char* name, const std::string& bytes) {
    const KernelHandle file(
        CreateFileA(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return false;
    DWORD written = 0;
    return WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
           written == bytes.size();
}

std::wstring Widen(const char* ascii) {
    return std::wstring(ascii, ascii + std::char_traits<char>::length(ascii));
}

constexpr char kNewProbationMarkName[] = "DAVAVI5.exe.try.new";

}  // namespace

bool WriteReplacementScript(const std::wstring& programFileName) {
    const NameExpansion expansion =
        programFileName.find(L'%') == std::wstring::npos ? NameExpansion::kPercent : NameExpansion::kDelayed;
    return WriteWholeFile(kScriptFileName, BuildReplacementScript(expansion));
}

bool WriteProbationMark(float version) {
    // As the hold and the resume record are written: the mark is there whole or not at all, so a
    // power loss never leaves one that names no version.
    if (ReplaceFileWith(kProbationMarkName, kNewProbationMarkName, FormatVersionNumber(version) + "\r\n")) {
        return true;
    }
    DeleteFileA(kNewProbationMarkName);
    return false;
}

bool RunReplacementScript(const std::wstring& programFileName, unsigned long processId, float version,
                          void* kept) {
    // The script inherits them: the name travels in UTF-16 from the system's own report of it to
    // the interpreter and never through the script's bytes, which the interpreter would decode in
    // the console's code page. The probation variable names the version the new program must be.
    SetEnvironmentVariableW(Widen(kScriptProgramVariable).c_str(), programFileName.c_str());
    SetEnvironmentVariableW(Widen(kScriptProcessVariable).c_str(), std::to_wstring(processId).c_str());
    SetEnvironmentVariableA(kProbationVariable, FormatVersionNumber(version).c_str());
    SetEnvironmentVariableA(kHandoverVariable, "1");
    // The system's own interpreter, never one found on the search path, without the user's
    // AutoRun commands (/d: a cd there would move every relative name) and with delayed expansion
    // off whatever the registry says (/v:off: it would change a ! or ^ in the name read with %;
    // the script turns it on itself where it reads the name with !, after its cd). CreateProcessW
    // may write into the command line, so it gets a copy of its own.
    std::wstring interpreter(MAX_PATH, L'\0');
    const UINT folderLength = GetSystemDirectoryW(&interpreter[0], static_cast<UINT>(interpreter.size()));
    if (folderLength == 0 || folderLength >= interpreter.size()) return false;
    interpreter.resize(folderLength);
    interpreter += L"\\cmd.exe";
    std::wstring commandLine = L"cmd.exe /d /v:off /c " + Widen(kScriptFileName);
    STARTUPINFOEXW startup = {};
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_USESHOWWINDOW;
    startup.StartupInfo.wShowWindow = SW_HIDE;
    // Only the kept handle is handed on: not the sockets or files some library of the program
    // may have open and inheritable.
    HANDLE inherited = kept;
    SIZE_T listSize = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &listSize);
    std::string list(kept != nullptr ? listSize : 0, '\0');
    if (kept != nullptr) {
        startup.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(&list[0]);
        if (!InitializeProcThreadAttributeList(startup.lpAttributeList, 1, 0, &listSize)) return false;
    }
    const bool ready =
        kept == nullptr ||
        (SetHandleInformation(kept, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT) &&
         UpdateProcThreadAttribute(startup.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &inherited,
                                   sizeof(inherited), nullptr, nullptr));
    PROCESS_INFORMATION process = {};
    const bool started =
        ready && CreateProcessW(interpreter.c_str(), &commandLine[0], nullptr, nullptr, kept != nullptr,
                                kept != nullptr ? EXTENDED_STARTUPINFO_PRESENT : 0, nullptr, nullptr,
                                &startup.StartupInfo, &process);
    if (kept != nullptr) DeleteProcThreadAttributeList(startup.lpAttributeList);
    if (!started) return false;
    const KernelHandle processHandle(process.hProcess);
    const KernelHandle threadHandle(process.hThread);
    WaitForSingleObject(processHandle.get(), INFINITE);
    return true;
}
