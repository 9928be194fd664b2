// Interim: the record helpers and an object that refuses every task, until the service lands.
#include "download/download.h"

#include <cstdlib>
#include <cstring>

namespace {
char* DuplicateText(const char* text) {
    if (text == nullptr || *text == '\0') return nullptr;
    const size_t size = std::strlen(text) + 1;
    char* copy = static_cast<char*>(std::malloc(size));
    if (copy != nullptr) std::memcpy(copy, text, size);
    return copy;
}
}  // namespace

struct Download {
    bool holdsTask;
};

void SetTaskText(char** field, const char* text) {
    char* copy = DuplicateText(text);
    std::free(*field);
    *field = copy;
}

void SetTaskParamDefaults(TaskParam* param) {
    param->taskFlags = 1;
    SetTaskText(&param->userName, "anonymous");
    SetTaskText(&param->password, "guest@tilvoro.com");
    param->connectionCount = 1;
    param->connectTimeout = 20000;
    param->sendTimeout = 20000;
    param->receiveTimeout = 20000;
    param->stopWait = 1000;
    param->receiveStepSize = 20480;
    param->sendStepSize = 1024;
    param->ftpTransferType = 1;
    SetTaskText(&param->binaryExtensions, ".exe|.rar|.zip|.gif|.jpg|.mp3|.rm");
}

void ReleaseTaskParamTexts(TaskParam* param) {
    char** texts[] = {&param->url,           &param->savePath,         &param->userName, &param->password,
                      &param->uploadAltName, &param->binaryExtensions, &param->proxy,    &param->referer};
    for (char** text : texts) SetTaskText(text, nullptr);
}

Download* CreateDownload() {
    return new Download{false};
}

bool AddTask(Download*, const TaskParam*) {
    return false;
}

void DestroyDownload(Download* download) {
    delete download;
}

bool IsTaskComplete(intptr_t) {
    return false;
}
