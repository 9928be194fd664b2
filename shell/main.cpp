#include <windows.h>

#include "shell/program.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    ProgramMain();
    // Threads of the update may still run: end the process here rather than run static
    // destructors under their feet.
    ExitProcess(static_cast<UINT>(FinishProgram()));
}
