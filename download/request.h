// The bytes of a GET request on a direct connection.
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
};

std::string BuildRequest(const Address& address, const RequestOptions& options);
