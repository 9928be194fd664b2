// The online update: settings check, update download and self-replacement.
#pragma once

#include <cstdint>
#include <string>

#include "download/download.h"

void InitGlobals();
void CheckForUpdate();
// Removes a partial update download (file and resume record) unless it is one of address; an
// empty address removes any. Called when the settings offer another update or none.
void KeepOnlyUpdateDownloadOf(const char* address);
// remoteVersion is the settings file's version: a signed update must name the same one.
void StartUpdateDownload(const char* address, const char* remoteVersion);
// The release's own download, from the patch's end when the patch fails.
void StartReleaseDownload(const char* address, const char* proxy);
// Adds a task of five connections for url, saved at savePath, to the download object that
// downloader points to (read under the globals' lock); false when it was not added. mirrorUrls and
// metalink: the release's mirrors and manifest (see update/manifest.h), or null for one address.
bool AddUpdateTask(Download* const* downloader, const char* url, const char* savePath, const char* proxy,
                   const char* mirrorUrls, const Metalink* metalink, DownloadEventRoutine eventRoutine);
// A file of the update in the run folder, the current directory since start-up.
std::string MakeRunFolderPath(const char* fileName);
// Where the release is saved, downloaded or made from a patch.
std::string GetUpdateFilePath();
// Offers the complete file at GetUpdateFilePath() as the update when it passes the signature (in a
// build with a key) and the program check: the completion message, then the replacement. False
// when a check failed; the caller removes the file.
bool OfferUpdateFile();
int32_t OnDownloadEvent(int32_t event, intptr_t second, intptr_t third, intptr_t fourth, intptr_t task);
// version: the one being installed, for the probation mark. Ends the program, except when it runs
// from its aside copy and its name stays held (or is not known): then nothing is installed and it
// returns.
void ApplyUpdate(float version);
