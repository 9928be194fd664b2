/*
 * Parses download addresses into scheme, host, port and path, and resolves a redirect's Location
 * by composing an absolute address text and parsing it again with ParseAddress. ResolveLocation
 * chooses the text by the Location's form: its own scheme, "//", a root path, a query or a
 * relative path. It then resolves "." and ".." in the parsed path and rewrites the address text to
 * match. One scheme table serves both name lookup and default ports, and two helpers derive the
 * request path and the default Referer.
 */
#include "download/address.h"

#include "download/reply.h"
#include "shell/text.h"

namespace {
struct SchemeEntry {
    const char* name;
    AddressScheme scheme;
    int defaultPort;
};

// Names are matched without regard to case by ParseAddress; NameScheme maps back from the enum
// when a relative Location keeps the current scheme.
const SchemeEntry kSchemes[] = {
    {"http", AddressScheme::kHttp, 80},   {"https", AddressScheme::kHttps, 443},
    {"ftp", AddressScheme::kFtp, 21},     {"mms", AddressScheme::kMms, 1755},
    {"mmst", AddressScheme::kMmst, 1755}, {"rtsp", AddressScheme::kRtsp, 554},
};

// Applied after escaping, so each blank counts as the three bytes of its escape.
constexpr size_t kMaxRequestPath = 1023;

const char* NameScheme(AddressScheme scheme) {
    for (const SchemeEntry& entry : kSchemes) {
        if (entry.scheme == scheme) return entry.name;
    }
    // Each enumerator has an entry, so this is reached only for a value outside them.
    return "http";
}

bool IsAsciiLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// RFC 3986: a scheme is a letter, then letters, digits, "+", "-" or ".", up to a ":". Only such a
// Location is absolute; a "://" further on (in a query, say) says nothing.
bool StartsWithScheme(const std::string& text) {
    if (text.empty() || !IsAsciiLetter(text[0])) return false;
    for (size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ':') return true;
        // A "/" or "?" before any ":" makes the text relative: "dir/a:b" stops at "/".
        if (!IsAsciiLetter(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return false;
}

// The path with its "." and ".." segments resolved (RFC 3986, 5.2.4); the query stays as it is.
std::string RemoveDotSegments(const std::string& pathAndQuery) {
    const size_t queryAt = pathAndQuery.find('?');
    std::string input = pathAndQuery.substr(0, queryAt);
    std::string output;
    while (!input.empty()) {
        if (input.compare(0, 3, "../") == 0) {
            input.erase(0, 3);
        } else if (input.compare(0, 2, "./") == 0 || input.compare(0, 3, "/./") == 0) {
            input.erase(0, 2);
        } else if (input == "/.") {
            input = "/";
        } else if (input.compare(0, 4, "/../") == 0 || input == "/..") {
            // Drops the last output segment with its "/": for "/a/b/../c" the output "/a/b"
            // becomes "/a" and the input "/c", giving "/a/c"; "/.." alone leaves "/".
            input = input.size() == 3 ? "/" : input.substr(3);
            const size_t last = output.rfind('/');
            output.erase(last == std::string::npos ? 0 : last);
        } else if (input == "." || input == "..") {
            input.clear();
        } else {
            // Searching from 1 keeps a segment's leading "/" with it, so "/a/b" moves "/a" first.
            const size_t next = input.find('/', 1);
            output += input.substr(0, next);
            input.erase(0, next == std::string::npos ? input.size() : next);
        }
    }
    // The query is appended untouched, dots and all.
    return queryAt == std::string::npos ? output : output + pathAndQuery.substr(queryAt);
}
// An address whose host is followed by a query or nothing has the path "/" (RFC 3986, 6.2.3).
std::string AddEmptyPath(const std::string& text) {
    const size_t mark = text.find("://");
    // Without "://" the text is returned as is, and ParseAddress then refuses it.
    if (mark == std::string::npos) return text;
    const size_t hostEnd = text.find_first_of("/?", mark + 3);
    if (hostEnd != std::string::npos && text[hostEnd] == '/') return text;
    const size_t at = hostEnd == std::string::npos ? text.size() : hostEnd;
    return text.substr(0, at) + "/" + text.substr(at);
}
}  // namespace

bool ParsePort(const std::string& digits, int* port) {
    // At most five digits keeps the value within 99999 before the range check.
    if (digits.empty() || digits.size() > 5) return false;
    int value = 0;
    for (char c : digits) {
        if (!IsDigit(c)) return false;
        value = value * 10 + (c - '0');
    }
    // "0" and "00000" are refused here.
    if (value < 1 || value > 65535) return false;
    *port = value;
    return true;
}

bool ParseAddress(const std::string& text, Address* out) {
    // Every part of an address may end up in a request line or header.
    if (HasControlBytes(text)) return false;
    const size_t mark = text.find("://");
    if (mark == std::string::npos) return false;
    const std::string schemeText = text.substr(0, mark);
    const SchemeEntry* entry = nullptr;
    for (const SchemeEntry& candidate : kSchemes) {
        if (EqualsIgnoringCase(schemeText, candidate.name)) entry = &candidate;
    }
    if (entry == nullptr) return false;
    const size_t hostBegin = mark + 3;
    // The host ends at the first "/", "?" or "#" (RFC 3986, 3.2); only a "/" may follow it here.
    const size_t slash = text.find_first_of("/?#", hostBegin);
    if (slash == std::string::npos || slash == hostBegin || text[slash] != '/') return false;
    Address address;
    address.scheme = entry->scheme;
    address.text = text;
    address.hostPart = text.substr(hostBegin, slash - hostBegin);
    address.path = text.substr(slash);
    address.port = entry->defaultPort;
    address.hostName = address.hostPart;
    // The port follows the host part's last ":": "h:8080" gives hostName "h" and port 8080;
    // without one the scheme's default stays.
    const size_t colon = address.hostPart.rfind(':');
    if (colon != std::string::npos) {
        if (!ParsePort(address.hostPart.substr(colon + 1), &address.port)) return false;
        address.hostName = address.hostPart.substr(0, colon);
    }
    // A host part of ":80" leaves hostName empty and is refused.
    if (address.hostName.empty() || address.hostPart.find_first_of(" \t") != std::string::npos) return false;
    *out = address;
    return true;
}

bool ResolveLocation(const Address& current, const std::string& location, Address* out) {
    std::string target = TrimText(location, TrimRule::kHeaderBlanks);
    // A fragment is the client's own and never goes to a server.
    target = target.substr(0, target.find('#'));
    if (target.empty()) return false;
    Address resolved;
    // The folder and the query-only form build on the path without the current query.
    const std::string pathOnly = current.path.substr(0, current.path.find('?'));
    if (StartsWithScheme(target)) {
        if (!ParseAddress(AddEmptyPath(target), &resolved)) return false;
    } else {
        const std::string scheme = NameScheme(current.scheme);
        const std::string origin = scheme + "://" + current.hostPart;
        if (target.compare(0, 2, "//") == 0) {
            if (!ParseAddress(AddEmptyPath(scheme + ":" + target), &resolved)) return false;
        } else if (target[0] == '/') {
            if (!ParseAddress(origin + target, &resolved)) return false;
        } else if (target[0] == '?') {
            // Only a query: the current path stays (RFC 3986, 5.2.2).
            if (!ParseAddress(origin + pathOnly + target, &resolved)) return false;
        } else {
            // Relative to the folder of the current path, which ends at its last "/" before any
            // query.
            const std::string folder = pathOnly.substr(0, pathOnly.rfind('/') + 1);
            if (!ParseAddress(origin + folder + target, &resolved)) return false;
        }
    }
    const std::string path = RemoveDotSegments(resolved.path);
    if (path != resolved.path) {
        // ParseAddress takes path as the text from the first "/" after the host, so the path is
        // the text's suffix and this offset finds it.
        const size_t pathAt = resolved.text.size() - resolved.path.size();
        resolved.text = resolved.text.substr(0, pathAt) + path;
        resolved.path = path;
    }
    *out = resolved;
    return true;
}

std::string MakeRequestPath(const std::string& path) {
    std::string result;
    result.reserve(path.size());
    for (char c : path) {
        if (c == ' ') {
            result += "%20";
        } else if (c == '\t') {
            result += "%09";
        } else {
            result += c;
        }
    }
    if (result.size() > kMaxRequestPath) result.resize(kMaxRequestPath);
    return result;
}

std::string MakeDefaultReferer(const std::string& text) {
    const size_t slash = text.rfind('/');
    return slash == std::string::npos ? text : text.substr(0, slash);
}
