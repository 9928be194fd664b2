// Interim until the online update lands: the globals are made, and no check is done.
#include <cstdlib>

#include "download/download.h"
#include "shell/program.h"
#include "update/update.h"

void InitGlobals() {
    g_taskParam = static_cast<TaskParam*>(std::calloc(1, sizeof(TaskParam)));
    if (g_taskParam != nullptr) SetTaskParamDefaults(g_taskParam);
    g_downloader = CreateDownload();
}

void CheckForUpdate() {}
