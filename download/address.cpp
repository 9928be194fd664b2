#include "download/address.h"

#include "shell/text.h"

namespace {
struct SchemeEntry {
    const char* name;
    AddressScheme scheme;
    int defaultPort;
};

const SchemeEntry kSchemes[] = {
    {"http", AddressScheme::kHttp, 80},   {"https", AddressScheme::kHttps, 443},
    {"ftp", AddressScheme::kFtp, 21},     {"mms", AddressScheme::kMms, 1755},
    {"mmst", AddressScheme::kMmst, 1755}, {"rtsp", AddressScheme::kRtsp, 554},
};

constexpr size_t kMaxRequestPath = 1023;

const char* NameScheme(AddressScheme scheme) {
    for (const SchemeEntry& entry : kSchemes) {
        if (entry.scheme == scheme) return entry.name;
    }
    return "http";
}

}  // namespace

bool ParsePort(const std::string& digits, int* port) {
    if (digits.empty() || digits.size() > 5) return false;
    int value = 0;
    for (char c : digits) {
        if (!IsDigit(c)) return false;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return false;
    *port = value;
    return true;
}

bool ParseAddress(const std::string& text, Address* out) {
    const size_t mark = text.find("://");
    if (mark == std::string::npos) return false;
    const std::string schemeText = text.substr(0, mark);
    const SchemeEntry* entry = nullptr;
    for (const SchemeEntry& candidate : kSchemes) {
        if (EqualsIgnoringCase(schemeText, candidate.name)) entry = &candidate;
    }
    if (entry == nullptr) return false;
    const size_t hostBegin = mark + 3;
    const size_t slash = text.find('/', hostBegin);
    if (slash == std::string::npos || slash == hostBegin) return false;
    Address address;
    address.scheme = entry->scheme;
    address.text = text;
    address.hostPart = text.substr(hostBegin, slash - hostBegin);
    address.path = text.substr(slash);
    address.port = entry->defaultPort;
    address.hostName = address.hostPart;
    const size_t colon = address.hostPart.rfind(':');
    if (colon != std::string::npos) {
        if (!ParsePort(address.hostPart.substr(colon + 1), &address.port)) return false;
        address.hostName = address.hostPart.substr(0, colon);
    }
    if (address.hostName.empty()) return false;
    *out = address;
    return true;
}

bool ResolveLocation(const Address& current, const std::string& location, Address* out) {
    const std::string target = TrimText(location, TrimRule::kHeaderBlanks);
    if (target.empty()) return false;
    if (target.find("://") != std::string::npos) return ParseAddress(target, out);
    const std::string scheme = NameScheme(current.scheme);
    if (target.compare(0, 2, "//") == 0) return ParseAddress(scheme + ":" + target, out);
    const std::string origin = scheme + "://" + current.hostPart;
    if (target[0] == '/') return ParseAddress(origin + target, out);
    // Relative to the folder of the current path, which ends at its last "/" before any query.
    const std::string pathOnly = current.path.substr(0, current.path.find('?'));
    const std::string folder = pathOnly.substr(0, pathOnly.rfind('/') + 1);
    return ParseAddress(origin + folder + target, out);
}

std::string MakeRequestPath(const std::string& path) {
    std::string result;
    result.reserve(path.size());
    for (char c : path) {
        if (c == ' ') {
            result += "%20";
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
