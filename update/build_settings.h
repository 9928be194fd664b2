// What a build fixes about the update: the program's own version and the public key updates are
// signed with (see TILVORO_VERSION and TILVORO_UPDATE_PUBLIC_KEY), and the day it was built.
#pragma once

#include <cstdint>

// The own version text, "0.1" unless the build says otherwise.
const char* GetOwnVersion();
// The base64 line of the minisign public key; empty when updates are not signed.
const char* GetUpdatePublicKey();
// The start of the UTC day the build was configured (SOURCE_DATE_EPOCH's day when that is set), in
// seconds since 1970: a time the real clock has surely passed wherever the program runs.
int64_t GetBuildTime();
