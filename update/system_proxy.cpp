#include "update/system_proxy.h"

#include <windows.h>
#include <wininet.h>

#include <string>

#include "download/address.h"
#include "download/proxy_rules.h"
#include "shell/scoped_handle.h"
#include "update/build_settings.h"
#include "update/proxy_script.h"

namespace {

// Texts that WinINet hands over and the caller frees with GlobalFree.
struct GlobalTextTraits : NullableHandleTraits<char*> {
    static void Close(Handle handle) { GlobalFree(handle); }
};
using GlobalText = Scoped<GlobalTextTraits>;

// The fixed proxy for address, normalised to "host:port"; empty when none applies.
std::string PickFixedProxy(const ProxySettings& settings, const Address& address) {
    if (!(settings.flags & PROXY_TYPE_PROXY) || IsBypassed(settings.bypass, address.hostName)) return "";
    ProxyServer server;
    const char* scheme = address.scheme == AddressScheme::kHttps ? "https" : "http";
    if (!ParseProxyServer(PickSchemeProxy(settings.server, scheme), &server)) return "";
    return server.host + ":" + std::to_string(server.port);
}

// The longest name of a dial-up entry (RAS_MaxEntryName).
constexpr int kMaxEntryName = 256;

// The dial-up entry the computer is connected through, whose own settings WinINet then uses for
// its requests; empty over a LAN, whose settings are those of no named connection.
std::string FindDialUpConnection() {
    char name[kMaxEntryName + 1] = {};
    DWORD flags = 0;
    if (!InternetGetConnectedStateExA(&flags, name, sizeof(name), 0)) return "";
    return (flags & INTERNET_CONNECTION_MODEM) != 0 ? std::string(name) : std::string();
}

}  // namespace

bool ReadProxySettings(ProxySettings* out) {
    INTERNET_PER_CONN_OPTIONA options[4] = {};
    options[0].dwOption = INTERNET_PER_CONN_FLAGS;
    options[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
    options[2].dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
    options[3].dwOption = INTERNET_PER_CONN_AUTOCONFIG_URL;
    std::string connection = FindDialUpConnection();
    INTERNET_PER_CONN_OPTION_LISTA list = {};
    list.dwSize = sizeof(list);
    list.pszConnection = connection.empty() ? nullptr : connection.data();
    list.dwOptionCount = 4;
    list.pOptions = options;
    DWORD size = sizeof(list);
    if (!InternetQueryOptionA(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, &size)) return false;
    const GlobalText server(options[1].Value.pszValue);
    const GlobalText bypass(options[2].Value.pszValue);
    const GlobalText script(options[3].Value.pszValue);
    out->flags = options[0].Value.dwValue;
    out->server = server ? server.get() : "";
    out->bypass = bypass ? bypass.get() : "";
    out->scriptAddress = script ? script.get() : "";
    return true;
}

std::string FindUpdateProxy(const char* address) {
    if (!UsesSystemProxy() || address == nullptr) return "";
    Address parsed;
    ProxySettings settings;
    if (!ParseAddress(address, &parsed) || !ReadProxySettings(&settings)) return "";
    // As the system does: a script, or detection, first; the fixed proxy when that cannot answer.
    const bool hasScript = (settings.flags & PROXY_TYPE_AUTO_PROXY_URL) && !settings.scriptAddress.empty();
    if (hasScript || (settings.flags & PROXY_TYPE_AUTO_DETECT)) {
        const std::string script = hasScript ? settings.scriptAddress : "";
        std::string proxy;
        const ScriptProxy answer = AskProxyScript(address, script, &proxy);
        ProxyServer server;
        if (answer == ScriptProxy::kDirect) return "";
        if (answer == ScriptProxy::kProxy && ParseProxyServer(proxy, &server)) {
            return server.host + ":" + std::to_string(server.port);
        }
    }
    return PickFixedProxy(settings, parsed);
}
