// The self-replacement: a batch script ends this program, puts the downloaded file in its place
// and starts it.
#include "shell/program.h"
#include "shell/text.h"
#include "update/replacement.h"
#include "update/update.h"
#include "window/main_window.h"

void ApplyUpdate() {
    char* programFileName = CopyText(GetProgramFileName().c_str());
    WriteReplacementScript(programFileName);
    ReleaseText(programFileName);
    // In the normal course the script ends this process during the wait.
    RunReplacementScript();
    DestroyMainWindow();
    ExitProgram(0);
}
