#include "update/build_settings.h"

const char* GetOwnVersion() {
    return TILVORO_VERSION;
}

const char* GetUpdatePublicKey() {
    return TILVORO_UPDATE_PUBLIC_KEY;
}
