// The online update: settings check, update download and self-replacement.
#pragma once

#include <cstdint>

void InitGlobals();
void CheckForUpdate();
// Removes a partial update download (file and resume record) unless it is one of address; an
// empty address removes any. Called when the settings offer another update or none.
void KeepOnlyUpdateDownloadOf(const char* address);
// remoteVersion is the settings file's version: a signed update must name the same one.
void StartUpdateDownload(const char* address, const char* remoteVersion);
int32_t OnDownloadEvent(int32_t event, intptr_t second, intptr_t third, intptr_t fourth, intptr_t task);
// version: the one being installed, for the probation mark.
void ApplyUpdate(float version);
