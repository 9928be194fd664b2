// Sets the Internet settings of the Wine prefix's user the way the Internet Options dialog does,
// through WinINet's per-connection options, and reads them back:
//   proxy_options fixed SERVER [BYPASS]   a fixed proxy ("host:port" or "http=...;https=...")
//   proxy_options show                    prints "flags SERVER|BYPASS|SCRIPT" as the program reads them
// Exit code 0 when WinINet took (or gave) the settings, 1 when not, 2 for bad usage.
#include <windows.h>
#include <wininet.h>

#include <cstdio>
#include <cstring>

#include "update/system_proxy.h"

namespace {

// A fixed proxy, with no script, as the dialog writes it.
bool WriteOptions(const char* server, const char* bypass) {
    INTERNET_PER_CONN_OPTIONA options[4] = {};
    options[0].dwOption = INTERNET_PER_CONN_FLAGS;
    options[0].Value.dwValue = PROXY_TYPE_DIRECT | PROXY_TYPE_PROXY;
    options[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
    options[1].Value.pszValue = const_cast<char*>(server);
    options[2].dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
    options[2].Value.pszValue = const_cast<char*>(bypass);
    options[3].dwOption = INTERNET_PER_CONN_AUTOCONFIG_URL;
    options[3].Value.pszValue = const_cast<char*>("");
    INTERNET_PER_CONN_OPTION_LISTA list = {};
    list.dwSize = sizeof(list);
    list.dwOptionCount = 4;
    list.pOptions = options;
    if (!InternetSetOptionA(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, sizeof(list)))
        return false;
    // As the dialog does, so that running programs read the new settings.
    InternetSetOptionA(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
    InternetSetOptionA(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);
    return true;
}

bool ShowOptions() {
    ProxySettings settings;
    if (!ReadProxySettings(&settings)) return false;
    std::printf("%lu %s|%s|%s\n", settings.flags, settings.server.c_str(), settings.bypass.c_str(),
                settings.scriptAddress.c_str());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const char* command = argc > 1 ? argv[1] : "";
    bool done = false;
    if (std::strcmp(command, "fixed") == 0 && (argc == 3 || argc == 4)) {
        done = WriteOptions(argv[2], argc == 4 ? argv[3] : "");
    } else if (std::strcmp(command, "show") == 0 && argc == 2) {
        done = ShowOptions();
    } else {
        (void)std::fprintf(stderr, "usage: proxy_options fixed SERVER [BYPASS] | show\n");
        return 2;
    }
    return done ? 0 : 1;
}
