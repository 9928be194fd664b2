// The self-replacement: a batch script ends this program, keeps it aside, puts the downloaded file
// in its place and starts it on probation.
#include <windows.h>

#include <string>

#include "shell/program.h"
#include "shell/single_copy.h"
#include "update/probation.h"
#include "update/replacement.h"
#include "update/update.h"
#include "update/update_rules.h"
#include "window/main_window.h"

namespace {

// The program's file name as the system holds it, in UTF-16: no code page can lose a character.
std::wstring GetProgramFileNameW() {
    std::wstring path(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
    path.resize(length < path.size() ? length : 0);
    return path.substr(path.rfind(L'\\') + 1);
}

}  // namespace

void ApplyUpdate(float version) {
    // Once the exit routine has run, the program is ending and nothing is replaced.
    if (!AreGlobalsAlive()) return;
    // A program still on probation that gets this far has shown it works; its own script must be
    // gone before the next one is written under the same name, and its confirmation must not
    // remove the next one's files.
    const std::wstring programFileName = GetProgramFileNameW();
    LockProbationForUpdate();
    const bool written = WriteProbationMark(version) && WriteReplacementScript(programFileName);
    UnlockProbationForUpdate();
    // In the normal course the script ends this process during the wait. Its interpreter keeps
    // this program's single-copy object, so a start meanwhile hands over to the program it starts.
    if (!written ||
        !RunReplacementScript(programFileName, GetCurrentProcessId(), version, GetSingleCopyHandle())) {
        DeleteFileA(kProbationMarkName);
        DeleteFileA(kScriptFileName);
    }
    DestroyMainWindow();
    ExitProgram(0);
}
