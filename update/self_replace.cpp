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

// Writes the mark and the script and runs the script; false when nothing was started. The lock is
// taken before anything in it can fail, so it is let go on every way out.
bool StartReplacement(const std::wstring& programFileName, float version) {
    bool written = false;
    LockProbationForUpdate();
    try {
        written = WriteProbationMark(version) && WriteReplacementScript(programFileName);
    } catch (const std::bad_alloc&) {
        written = false;
    }
    UnlockProbationForUpdate();
    // In the normal course the script ends this process during the wait. Its interpreter keeps
    // this program's single-copy object, so a start meanwhile hands over to the program it starts.
    return written &&
           RunReplacementScript(programFileName, GetCurrentProcessId(), version, GetSingleCopyHandle());
}

}  // namespace

void ApplyUpdate(float version) {
    // Once the exit routine has run, the program is ending and nothing is replaced.
    if (!AreGlobalsAlive()) return;
    // The old program run from its aside copy goes back under its name first: its script must
    // replace the name, with the old program kept aside as the copy of that name, never the copy
    // itself. Should the name stay held, nothing could be put in its place: nothing is installed,
    // the program runs on and the download waits, as when the script's tries run out.
    if (!WaitUntilBackUnderName(kReplacementTries)) return;
    // A failed allocation is a failed replacement like any other: neither the mark nor the script
    // stays.
    bool started = false;
    try {
        // The name in UTF-16, as the system holds it: no code page can lose a character.
        const std::wstring standingPath = GetStandingProgramPath();
        const std::wstring programFileName = standingPath.substr(standingPath.rfind(L'\\') + 1);
        // An aside copy run without the name it stands for (not by the script) cannot know it: a
        // script for the aside copy itself would delete the one good program.
        const std::string aside = kAsideFileName;
        if (lstrcmpiW(programFileName.c_str(), std::wstring(aside.begin(), aside.end()).c_str()) == 0) return;
        // A program still on probation that gets this far has shown it works; its own script must
        // be gone before the next one is written under the same name, and its confirmation must
        // not remove the next one's files.
        started = StartReplacement(programFileName, version);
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
