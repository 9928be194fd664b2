// The proxy the user's own Internet settings name, for the settings read, the signature read and
// the update download of a build made with TILVORO_SYSTEM_PROXY.
#pragma once

#include <string>

// The user's proxy settings for the connection in use, as the Internet Options dialog writes them
// and WinINet reads them.
struct ProxySettings {
    unsigned long flags;  // PROXY_TYPE_DIRECT, _PROXY, _AUTO_PROXY_URL, _AUTO_DETECT
    std::string server;
    std::string bypass;
    std::string scriptAddress;
};

// False when WinINet cannot give them.
bool ReadProxySettings(ProxySettings* out);

// "host:port" of the proxy the user's settings name for address: a fixed proxy (or the one its
// per-scheme form names for the address's scheme) unless the bypass list names the host, or what
// an auto-configuration script or automatic detection answers where the user has them. Empty for a
// direct connection: always in a build without TILVORO_SYSTEM_PROXY, and whenever the settings
// cannot be read or name nothing usable.
std::string FindUpdateProxy(const char* address);
