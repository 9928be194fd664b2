#include "update/replacement.h"

#include <windows.h>

#include <string>

#include "shell/scoped_handle.h"
#include "update/update_rules.h"

void WriteReplacementScript(const char* programFileName) {
    const std::string script = BuildReplacementScript(programFileName);
    const KernelHandle file(
        CreateFileA("5update.bat", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return;
    DWORD written = 0;
    WriteFile(file.get(), script.data(), static_cast<DWORD>(script.size()), &written, nullptr);
}

void RunReplacementScript() {
    // CreateProcessA may write into the command line, so it gets a copy of its own.
    char commandLine[] = "5update.bat";
    STARTUPINFOA startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessA(nullptr, commandLine, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
        return;
    }
    const KernelHandle processHandle(process.hProcess);
    const KernelHandle threadHandle(process.hThread);
    WaitForSingleObject(processHandle.get(), INFINITE);
}
