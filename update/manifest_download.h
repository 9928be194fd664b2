// The release's manifest fetched before the release itself, so that the release comes from its
// mirrors too (see update/manifest.h).
#pragma once

#include <string>

#include "download/metalink.h"

// Fetches the manifest of the release at releaseAddress (and, in a build with a key, its signature,
// which must be for version) on the calling thread and reads it; httpsBuild is whether the build
// fetches https addresses (IsHttpsBuild). False, with
// nothing to use, when there is none, it does not verify or does not fit the release: the release
// then comes from its one address.
bool FetchReleaseManifest(const std::string& releaseAddress, float version, bool httpsBuild,
                          Metalink* metalink, std::string* mirrorUrls);
