// What a build fixes about the update: the program's own version and the public key updates are
// signed with (see TILVORO_VERSION and TILVORO_UPDATE_PUBLIC_KEY), the publisher's server and how it
// is reached (TILVORO_PUBLISHER_URL, TILVORO_HTTPS, TILVORO_SYSTEM_PROXY), and the day it was built.
// They are compiled into build_settings.cpp alone, so that a build with other values (a test build,
// the release kit's build for a publisher) compiles only that file again.
#pragma once

#include <cstdint>

// The publisher's server, without a trailing slash, and the page the play area shows from it.
extern const char kPublisherUrl[];
extern const char kCounterPageAddress[];

// The own version text, "0.1" unless the build says otherwise.
const char* GetOwnVersion();
// The base64 line of the minisign public key; empty when updates are not signed.
const char* GetUpdatePublicKey();
// The start of the UTC day the build was configured (SOURCE_DATE_EPOCH's day when that is set), in
// seconds since 1970: a time the real clock has surely passed wherever the program runs.
int64_t GetBuildTime();
// Whether the build fetches https addresses (a build made for HTTPS release hosting); others
// refuse them.
bool IsHttpsBuild();
// Whether the update download follows the user's Internet settings for proxies.
bool UsesSystemProxy();
