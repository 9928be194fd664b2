// Choosing a proxy: the "host[:port]" text, a user's per-scheme and bypass lists, the variables of
// command-line tools, and the request bytes sent to a proxy.
#include <gtest/gtest.h>

#include <string>

#include "download/address.h"
#include "download/proxy_rules.h"
#include "download/request.h"

namespace {

// One ParseProxyServer case: the input text, the host and port expected when it is accepted, and
// whether it is accepted at all.
struct ServerCase {
    const char* text;
    const char* host;
    int port;
    bool accepted;
};

const ServerCase kServerCases[] = {
    {"proxy.example", "proxy.example", 80, true},
    {"proxy.example:3128", "proxy.example", 3128, true},
    {" 10.0.0.1:8080 ", "10.0.0.1", 8080, true},
    {"http://proxy.example:3128/", "proxy.example", 3128, true},
    {"HTTP://proxy.example", "proxy.example", 80, true},
    {"", "", 0, false},
    {":3128", "", 0, false},
    {"proxy.example:", "", 0, false},
    {"proxy.example:0", "", 0, false},
    {"proxy.example:65536", "", 0, false},
    {"proxy.example:31a8", "", 0, false},
    {"socks5://proxy.example:1080", "", 0, false},
    {"https://proxy.example:443", "", 0, false},
    {"user:secret@proxy.example:3128", "", 0, false},
    {"proxy.example/path", "", 0, false},
    {"proxy\x01.example:3128", "", 0, false},
    {"pr\xD5\xFEoxy:3128", "", 0, false},
};

// Seeding host with "unchanged" shows that a rejected text leaves the output untouched.
TEST(ProxyRules, ParsesHostAndPort) {
    for (const ServerCase& c : kServerCases) {
        ProxyServer server;
        server.host = "unchanged";
        EXPECT_EQ(ParseProxyServer(c.text, &server), c.accepted) << c.text;
        if (!c.accepted) {
            EXPECT_EQ(server.host, "unchanged") << c.text;
            continue;
        }
        EXPECT_EQ(server.host, c.host) << c.text;
        EXPECT_EQ(server.port, c.port) << c.text;
    }
}

// The two proxy fields are what PickSchemeProxy should return for "http" and for "https", empty
// when no entry applies.
struct SchemeCase {
    const char* list;
    const char* httpProxy;
    const char* httpsProxy;
};

// Entries are split on ';' or spaces, and the "scheme=" prefix is matched in any letter case. An
// entry without '=' serves every scheme, so "ftp=files:21;every:3128" gives "every:3128" to both.
// A value is returned as written, scheme prefix included, and a trailing ';' adds nothing.
const SchemeCase kSchemeCases[] = {
    {"proxy:8080", "proxy:8080", "proxy:8080"},
    {"http=web:80;https=secure:443", "web:80", "secure:443"},
    {"HTTPS=secure:443 http=web:80", "web:80", "secure:443"},
    {"http=web:80", "web:80", ""},
    {"ftp=files:21;https=secure:443", "", "secure:443"},
    {"ftp=files:21;every:3128", "every:3128", "every:3128"},
    {"http=http://web:80;", "http://web:80", ""},
    {"", "", ""},
};

TEST(ProxyRules, PicksTheSchemesEntry) {
    for (const SchemeCase& c : kSchemeCases) {
        EXPECT_EQ(PickSchemeProxy(c.list, "http"), c.httpProxy) << c.list;
        EXPECT_EQ(PickSchemeProxy(c.list, "https"), c.httpsProxy) << c.list;
    }
}

// Shared by the bypass and no-proxy tables: a list, a host, and whether the host is expected to
// match it.
struct HostCase {
    const char* list;
    const char* host;
    bool matched;
};

// Bypass entries are split on ';', ',' or spaces and compared without regard to case. "<local>" in
// any case matches a host without a dot. In "*.example.com" the star needs at least one label
// before the suffix, so it misses "example.com". A name without a star must match exactly.
const HostCase kBypassCases[] = {
    {"<local>", "intranet", true},
    {"<local>", "www.example.com", false},
    {"<LOCAL>;*.example.com", "www.Example.com", true},
    {"*.example.com", "example.com", false},
    {"10.*;192.168.1.*", "10.1.2.3", true},
    {"10.*;192.168.1.*", "192.168.2.3", false},
    {"updates.example.com", "updates.example.com", true},
    {"updates.example.com", "x.updates.example.com", false},
    {"a.example; *.test ,b.example", "files.tilvoro.test", true},
    {"*", "anything.example", true},
    {"", "intranet", false},
};

TEST(ProxyRules, BypassList) {
    for (const HostCase& c : kBypassCases)
        EXPECT_EQ(IsBypassed(c.list, c.host), c.matched) << c.list << " " << c.host;
}

const HostCase kNoProxyCases[] = {
    {"*", "www.example.com", true},
    {"example.com", "example.com", true},
    {"example.com", "www.EXAMPLE.com", true},
    {".example.com", "www.example.com", true},
    {".example.com", "example.com", true},
    {"example.com", "badexample.com", false},
    {"localhost, 127.0.0.1", "127.0.0.1", true},
    {"localhost,127.0.0.1", "files.tilvoro.test", false},
    {"tilvoro.test", "files.tilvoro.test.", true},
    {"a.example b.example", "b.example", true},
    {"*.example.com", "www.example.com", false},
    {"", "example.com", false},
};

TEST(ProxyRules, NoProxyList) {
    for (const HostCase& c : kNoProxyCases)
        EXPECT_EQ(IsNoProxyHost(c.list, c.host), c.matched) << c.list << " " << c.host;
}

// explicitProxy is the user's option, nullptr when absent. In these cases the three variables
// serve, in order, as the http proxy, the https proxy and the no-proxy list.
struct ChoiceCase {
    const char* explicitProxy;
    ProxyVariables variables;
    const char* scheme;
    const char* host;
    const char* chosen;
};

// Each scheme takes only its own variable. A matching no-proxy list gives "" even when an explicit
// proxy is set. Otherwise an explicit proxy beats the variables, and an empty one means no proxy
// rather than a fall back to them.
const ChoiceCase kChoiceCases[] = {
    {nullptr, {"web:3128", "secure:3129", nullptr}, "http", "h.example", "web:3128"},
    {nullptr, {"web:3128", "secure:3129", nullptr}, "https", "h.example", "secure:3129"},
    {nullptr, {nullptr, "secure:3129", nullptr}, "http", "h.example", ""},
    {nullptr, {"web:3128", nullptr, nullptr}, "https", "h.example", ""},
    {nullptr, {"web:3128", "secure:3129", "example.com,h.example"}, "https", "h.example", ""},
    {nullptr, {"web:3128", "secure:3129", "*"}, "http", "h.example", ""},
    {nullptr, {"web:3128", "secure:3129", "other.example"}, "http", "h.example", "web:3128"},
    {"given:8080", {"web:3128", "secure:3129", nullptr}, "https", "h.example", "given:8080"},
    {"given:8080", {nullptr, nullptr, "h.example"}, "http", "h.example", ""},
    {"", {"web:3128", "secure:3129", nullptr}, "http", "h.example", ""},
};

TEST(ProxyRules, ChoosesFromTheOptionAndTheVariables) {
    for (const ChoiceCase& c : kChoiceCases) {
        EXPECT_EQ(ChooseProxy(c.explicitProxy, c.variables, c.scheme, c.host), c.chosen)
            << (c.explicitProxy == nullptr ? "(none)" : c.explicitProxy) << " " << c.scheme;
    }
}

// In absolute form the request line carries the whole address with the path's space escaped as
// %20, while Referer is sent as given. Range opens at rangeStart: "bytes=4096-".
TEST(ProxyRequest, AbsoluteFormAndConnect) {
    Address address;
    ASSERT_TRUE(ParseAddress("http://files.example:81/up date/x.exe?k=v", &address));
    RequestOptions options;
    options.referer = "http://files.example:81/up date";
    options.rangeStart = 4096;
    options.cookie = "id=7";
    options.absoluteForm = true;
    EXPECT_EQ(BuildRequest(address, options),
              "GET http://files.example:81/up%20date/x.exe?k=v HTTP/1.1\r\nHost: files.example:81\r\n"
              "Accept: */*\r\nReferer: http://files.example:81/up date\r\n"
              "User-Agent: Mozilla/4.0 (compatible; MSIE 5.00; Windows 98)\r\nRange: bytes=4096-\r\n"
              "Cookie: id=7\r\nPragma: no-cache\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n");
    // CONNECT names the host with the default port 443 in both the request line and Host, and
    // sends only a User-Agent beside them.
    Address secure;
    ASSERT_TRUE(ParseAddress("https://secure.example/x.exe", &secure));
    EXPECT_EQ(BuildConnectRequest(secure),
              "CONNECT secure.example:443 HTTP/1.1\r\nHost: secure.example:443\r\n"
              "User-Agent: Mozilla/4.0 (compatible; MSIE 5.00; Windows 98)\r\n\r\n");
}

}  // namespace
