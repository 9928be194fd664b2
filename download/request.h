// The bytes of a GET request, and of the CONNECT that opens a tunnel through a proxy.
#pragma once

#include <cstdint>
#include <string>

#include "download/address.h"

struct RequestOptions {
    std::string referer;      // the Referer line's text
    int64_t rangeStart = -1;  // -1: no Range line
    int64_t rangeLast = -1;   // with a Range line: its last byte; -1: to the end of the file
    std::string ifRange;      // with a Range line: the validator the range depends on; empty: none
    std::string cookie;       // empty: no Cookie line
    // To an HTTP proxy, which is asked for the whole address ("GET http://host/path") rather than
    // a path.
    bool absoluteForm = false;
};

std::string BuildRequest(const Address& address, const RequestOptions& options);
// Asks a proxy for a tunnel to the address's host and port.
std::string BuildConnectRequest(const Address& address);
