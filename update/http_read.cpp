/*
 * Fetches one address with WinINet: the address is split into host and path, then a session
 * (direct or through the proxy), a connection and a GET request are opened in turn, and the body
 * is read in chunks up to the limit. Any failed step returns the body read so far, which is empty
 * before the loop.
 */
#include "update/http_read.h"

#include <windows.h>
#include <wininet.h>

#include <algorithm>
#include <cstring>

#include "shell/scoped_handle.h"
#include "update/system_proxy.h"

namespace {

constexpr char kUserAgent[] = "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.0)";
constexpr char kAcceptHeader[] = "Accept: */*\r\n";

struct InternetHandleTraits : NullableHandleTraits<HINTERNET> {
    static void Close(Handle handle) { InternetCloseHandle(handle); }
};
using InternetHandle = Scoped<InternetHandleTraits>;

}  // namespace

std::string ReadWholeFile(const char* address, size_t limit) {
    std::string body;
    // Each buffer holds the longest part WinINet allows plus its terminating zero; a longer host
    // or path makes the split fail, and the read returns empty.
    char host[INTERNET_MAX_HOST_NAME_LENGTH + 1] = {};
    char path[INTERNET_MAX_PATH_LENGTH + 1] = {};
    URL_COMPONENTSA parts = {};
    parts.dwStructSize = sizeof(parts);
    parts.lpszHostName = host;
    parts.dwHostNameLength = sizeof(host);
    parts.lpszUrlPath = path;
    parts.dwUrlPathLength = sizeof(path);
    if (!InternetCrackUrlA(address, 0, 0, &parts)) return body;

    // The proxy is chosen here, so WinINet is given it alone and no bypass list of its own.
    const std::string proxy = FindUpdateProxy(address);
    const InternetHandle session(
        proxy.empty() ? InternetOpenA(kUserAgent, INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0)
                      : InternetOpenA(kUserAgent, INTERNET_OPEN_TYPE_PROXY, proxy.c_str(), "", 0));
    if (!session) return body;
    const InternetHandle connection(
        InternetConnectA(session.get(), host, parts.nPort, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0));
    if (!connection) return body;
    // WinINet's own certificate checks stay on: a certificate it refuses reads as no bytes, as an
    // unreachable server does.
    const DWORD secure = parts.nScheme == INTERNET_SCHEME_HTTPS ? INTERNET_FLAG_SECURE : 0;
    const InternetHandle request(
        HttpOpenRequestA(connection.get(), "GET", path, "HTTP/1.0", nullptr, nullptr,
                         INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE | secure, 0));
    if (!request) return body;
    if (!HttpSendRequestA(request.get(), kAcceptHeader, static_cast<DWORD>(std::strlen(kAcceptHeader)),
                          nullptr, 0)) {
        return body;
    }
    char buffer[4096];
    DWORD received = 0;
    // A read that fails, or that returns zero bytes at the end of the body, stops the loop with
    // what arrived.
    while (body.size() < limit && InternetReadFile(request.get(), buffer, sizeof(buffer), &received) &&
           received > 0) {
        // The last chunk is cut to what the limit leaves: with limit 5000, 4096 bytes arrive, then
        // 904 of the next 4096, and the size check ends the loop.
        body.append(buffer, std::min<size_t>(received, limit - body.size()));
    }
    return body;
}
