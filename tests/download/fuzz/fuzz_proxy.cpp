// Proxy texts, as settings, variables and auto-configuration scripts (which a network may serve)
// write them: whatever comes in, an accepted proxy is a host and a port that read back the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include "download/proxy_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    // The first line is a proxy or a list, the rest a host name.
    const size_t split = input.find('\n');
    const std::string list = input.substr(0, split);
    const std::string host = split == std::string::npos ? std::string() : input.substr(split + 1);
    for (const char* scheme : {"http", "https"}) {
        const std::string picked = PickSchemeProxy(list, scheme);
        if (picked.size() > list.size()) __builtin_trap();
        ProxyServer server;
        if (!ParseProxyServer(picked, &server)) continue;
        if (server.host.empty() || server.port < 1 || server.port > 65535) __builtin_trap();
        if (server.host.find_first_of("/@ \t") != std::string::npos) __builtin_trap();
        ProxyServer again;
        if (!ParseProxyServer(server.host + ":" + std::to_string(server.port), &again) ||
            again.host != server.host || again.port != server.port) {
            __builtin_trap();
        }
    }
    IsBypassed(list, host);
    IsNoProxyHost(list, host);
    // A plain host name on either list covers itself.
    const bool plain = !host.empty() && host.find_first_of(";, \t") == std::string::npos &&
                       host.front() != '.' && host.back() != '.';
    if (plain && (!IsBypassed(host, host) || !IsNoProxyHost(host, host))) __builtin_trap();
    // The variables are C texts: they end at a zero byte.
    const std::string name = host.substr(0, host.find('\0'));
    const ProxyVariables variables = {list.c_str(), list.c_str(), name.c_str()};
    if (!ChooseProxy(nullptr, variables, "http", name).empty() && IsNoProxyHost(name, name)) __builtin_trap();
    return 0;
}
