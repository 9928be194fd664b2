// The online update: settings check, update download and self-replacement.
#pragma once

#include <cstdint>

void InitGlobals();
void CheckForUpdate();
void StartUpdateDownload(const char* address);
int32_t OnDownloadEvent(int32_t event, intptr_t second, intptr_t third, intptr_t fourth, intptr_t task);
void ApplyUpdate();
