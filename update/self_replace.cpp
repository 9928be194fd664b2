// The self-replacement: a batch script ends this program, puts the downloaded file in its place
// and starts it.
#include "shell/program.h"
#include "shell/text.h"
#include "update/replacement.h"
#include "update/update.h"
#include "window/main_window.h"

void ApplyUpdate() {
    // The program's name lives as long as the globals; once the exit routine has run, the
    // program is ending and nothing is replaced.
    if (!LockGlobals()) return;
    char* programFileName = CopyText(GetProgramFileName().c_str());
    UnlockGlobals();
    WriteReplacementScript(programFileName);
    ReleaseText(programFileName);
    // In the normal course the script ends this process during the wait.
    RunReplacementScript();
    DestroyMainWindow();
    ExitProgram(0);
}
