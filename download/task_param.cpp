// The settings record: its defaults and its texts, which the record owns.
#include "download/download.h"

#include "shell/text.h"

namespace {
constexpr char kAnonymousPassword[] = "guest@tilvoro.com";
}  // namespace

void SetTaskText(char** field, const char* text) {
    // An empty text is kept as null, which reads the same.
    char* copy = text == nullptr || *text == '\0' ? nullptr : CopyText(text);
    ReleaseText(*field);
    *field = copy;
}

void SetTaskParamDefaults(TaskParam* param) {
    param->taskFlags = 1;
    SetTaskText(&param->userName, "anonymous");
    SetTaskText(&param->password, kAnonymousPassword);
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
    char** texts[] = {&param->url,      &param->savePath,      &param->userName,
                      &param->password, &param->uploadAltName, &param->binaryExtensions,
                      &param->proxy,    &param->referer,       &param->mirrorUrls};
    for (char** text : texts) SetTaskText(text, nullptr);
}
