// An update by patch: the patch for the own version is fetched like the release, applied to the
// own program, and its result offered as the release; any failure falls back to the release.
#pragma once

#include <cstdint>
#include <string>

// Starts fetching the patch at patchAddress. releaseAddress and proxy are what the release itself
// is fetched with should the patch fail. False when the patch cannot be tried at all.
bool StartPatchDownload(const std::string& patchAddress, const std::string& releaseAddress,
                        const std::string& proxy);
// Removes a partial patch download (file and resume record) unless it is one of patchAddress;
// an empty address removes any.
void KeepOnlyPatchDownloadOf(const std::string& patchAddress);
int32_t OnPatchDownloadEvent(int32_t event, intptr_t second, intptr_t third, intptr_t fourth, intptr_t task);
