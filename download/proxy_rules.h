// Which HTTP proxy an address goes through, from the ways people and systems write proxies down:
// the "host[:port]" of one proxy, a user's per-scheme proxy list and bypass list, and the
// http_proxy / https_proxy / no_proxy variables of command-line tools. Pure text rules, so that
// the service, the launcher and tilvoro-get choose alike.
#pragma once

#include <string>
#include <string_view>

struct ProxyServer {
    std::string host;
    int port = 80;
};

// "host[:port]", the port 80 when none is given. An "http://" in front and a "/" at the end, as
// the variables often write it, are taken off. False for an empty host or one with blanks, control
// or non-ASCII bytes, "/" or "@" (a login), a port outside 1..65535, or another scheme (a proxy
// spoken to in anything but plain HTTP).
bool ParseProxyServer(std::string_view text, ProxyServer* out);

// The proxy a list in the user's settings names for scheme ("http" or "https"): either one
// "host:port" for every scheme, or entries "scheme=host:port" separated by ";" or blanks, where
// an entry without "=" stands for every scheme not named. Empty when the list names none.
std::string PickSchemeProxy(std::string_view list, std::string_view scheme);

// Whether host goes direct by a bypass list of the user's settings: entries separated by ";"
// (or blanks or commas), letters in any case, "*" standing for any run of characters, and
// "<local>" for every host name without a dot.
bool IsBypassed(std::string_view bypassList, std::string_view host);

// Whether a no_proxy list names host: entries separated by commas or blanks, "*" alone for every
// host, otherwise a host name that matches the host itself or any host in its domain ("example.com"
// and ".example.com" both cover www.example.com); letters in any case.
bool IsNoProxyHost(std::string_view noProxy, std::string_view host);

// The values of the proxy variables, null where one is not set.
struct ProxyVariables {
    const char* httpProxy;   // http_proxy, lower-case only
    const char* httpsProxy;  // https_proxy, else HTTPS_PROXY
    const char* noProxy;     // no_proxy, else NO_PROXY
};

// The proxy text for an address of scheme and host: explicit when given (an explicit empty text
// means direct), else the scheme's variable; empty when no_proxy names the host or none applies.
std::string ChooseProxy(const char* explicitProxy, const ProxyVariables& variables, std::string_view scheme,
                        std::string_view host);
