#include "update/replacement.h"

#include <windows.h>

#include <string>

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

}  // namespace

bool WriteReplacementScript(const std::wstring& programFileName) {
    const NameExpansion expansion =
        programFileName.find(L'%') == std::wstring::npos ? NameExpansion::kPercent : NameExpansion::kDelayed;
    return WriteWholeFile(kScriptFileName, BuildReplacementScript(expansion));
}

bool WriteProbationMark(float version) {
    return WriteWholeFile(kProbationMarkName, FormatVersionNumber(version) + "\r\n");
}

bool RunReplacementScript(const std::wstring& programFileName, unsigned long processId) {
    // The script inherits them: the name travels in UTF-16 from the system's own report of it to
    // the interpreter and never through the script's bytes, which the interpreter would decode in
    // the console's code page.
    SetEnvironmentVariableW(Widen(kScriptProgramVariable).c_str(), programFileName.c_str());
    SetEnvironmentVariableW(Widen(kScriptProcessVariable).c_str(), std::to_wstring(processId).c_str());
    // CreateProcessW may write into the command line, so it gets a copy of its own.
    std::wstring commandLine = Widen(kScriptFileName);
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
        return false;
    }
    const KernelHandle processHandle(process.hProcess);
    const KernelHandle threadHandle(process.hThread);
    WaitForSingleObject(processHandle.get(), INFINITE);
    return true;
}
