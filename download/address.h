// Download addresses: parsing, redirect targets and the texts derived from an address.
#pragma once

#include <string>

enum class AddressScheme { kHttp, kHttps, kFtp, kMms, kMmst, kRtsp };

struct Address {
    AddressScheme scheme;
    std::string text;      // the whole address
    std::string hostPart;  // host as written, port included
    std::string hostName;  // host without the port
    int port;
    std::string path;  // from the first "/" after the host on
};

// False for an address the service refuses: unknown scheme, no "://", no "/" after the host,
// an empty host or a port outside 1..65535, a control byte anywhere (tab aside) or a blank in the host.
bool ParseAddress(const std::string& text, Address* out);
// The address a Location value points to, seen from the current address: an absolute address
// (one that begins with a scheme), an address without a scheme ("//host/path"), a path from the
// root, or a path relative to the current request's folder; all but the first keep the current
// address's scheme. "." and ".." segments are resolved, a fragment dropped, the query kept.
bool ResolveLocation(const Address& current, const std::string& location, Address* out);
// Port digits: 1 to 5 of them, value 1..65535; *port is left alone when false.
bool ParsePort(const std::string& digits, int* port);
// The request path as sent: each space written as %20 and each tab as %09, cut to 1023 bytes.
std::string MakeRequestPath(const std::string& path);
// The address up to, not including, its last "/".
std::string MakeDefaultReferer(const std::string& text);
