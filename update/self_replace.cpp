// The self-replacement: a batch script ends this program, keeps it aside, puts the downloaded file
// in its place and starts it on probation.
#include <windows.h>

#include <new>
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
    // A failed allocation is a failed replacement like any other: the lock is let go and neither
    // the mark nor the script stays.
    bool started = false;
    try {
        const std::wstring programFileName = GetProgramFileNameW();
        bool written = false;
        // The lock is taken before anything in it can fail, so it is let go on every way out.
        try {
            LockProbationForUpdate();
            written = WriteProbationMark(version) && WriteReplacementScript(programFileName);
        } catch (const std::bad_alloc&) {
            written = false;
        }
        UnlockProbationForUpdate();
        // In the normal course the script ends this process during the wait. Its interpreter keeps
        // this program's single-copy object, so a start meanwhile hands over to the program it starts.
        started = written && RunReplacementScript(programFileName, GetCurrentProcessId(), version,
                                                  GetSingleCopyHandle());
    } catch (const std::bad_alloc&) {
        started = false;
    }
    if (!started) {
        DeleteFileA(kProbationMarkName);
        DeleteFileA(kScriptFileName);
    }
    DestroyMainWindow();
    ExitProgram(0);
}
