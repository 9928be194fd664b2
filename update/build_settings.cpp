/*
 * Turns the build's macro values into constants and accessors; the two flags read as true for any
 * nonzero value.
 */
#include "update/build_settings.h"

const char kPublisherUrl[] = TILVORO_PUBLISHER_URL;
const char kCounterPageAddress[] = TILVORO_PUBLISHER_URL "/counter.html";

const char* GetOwnVersion() {
    return TILVORO_VERSION;
}

const char* GetUpdatePublicKey() {
    return TILVORO_UPDATE_PUBLIC_KEY;
}

bool IsHttpsBuild() {
    return TILVORO_HTTPS != 0;
}

bool UsesSystemProxy() {
    return TILVORO_SYSTEM_PROXY != 0;
}
