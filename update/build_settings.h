// What a build fixes about the update: the program's own version and the public key updates are
// signed with (see TILVORO_VERSION and TILVORO_UPDATE_PUBLIC_KEY).
#pragma once

// The own version text, "0.1" unless the build says otherwise.
const char* GetOwnVersion();
// The base64 line of the minisign public key; empty when updates are not signed.
const char* GetUpdatePublicKey();
