/*
 * Writes the request bytes a download sends: a GET for a path or, through an HTTP proxy, for the
 * whole address, with optional Range, If-Range and Cookie lines, and the CONNECT that asks a proxy
 * for a tunnel.
 */
#include "download/request.h"

namespace {
const char kUserAgent[] = "Mozilla/4.0 (compatible; MSIE 5.00; Windows 98)";
}

std::string BuildRequest(const Address& address, const RequestOptions& options) {
    std::string request;
    request.reserve(512);
    const std::string origin = options.absoluteForm ? "http://" + address.hostPart : std::string();
    request += "GET " + origin + MakeRequestPath(address.path) + " HTTP/1.1\r\n";
    request += "Host: " + address.hostPart + "\r\n";
    request += "Accept: */*\r\n";
    request += "Referer: " + options.referer + "\r\n";
    request += std::string("User-Agent: ") + kUserAgent + "\r\n";
    if (options.rangeStart >= 0) {
        request += "Range: bytes=" + std::to_string(options.rangeStart) + "-";
        // The range stays open-ended when rangeLast is below rangeStart: 100 and -1 give
        // "bytes=100-", while 0 and 99 give "bytes=0-99".
        if (options.rangeLast >= options.rangeStart) request += std::to_string(options.rangeLast);
        request += "\r\n";
        // The server sends the range only while its copy still has this validator, else all of it.
        if (!options.ifRange.empty()) request += "If-Range: " + options.ifRange + "\r\n";
    }
    if (!options.cookie.empty()) request += "Cookie: " + options.cookie + "\r\n";
    request += "Pragma: no-cache\r\n";
    request += "Cache-Control: no-cache\r\n";
    // The empty line after Connection ends the header.
    request += "Connection: close\r\n\r\n";
    return request;
}

std::string BuildConnectRequest(const Address& address) {
    // The same host:port text is both the request target and the Host value.
    const std::string target = address.hostName + ":" + std::to_string(address.port);
    return "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\nUser-Agent: " + kUserAgent +
           "\r\n\r\n";
}
