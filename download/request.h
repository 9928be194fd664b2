// The bytes of a GET request on a direct connection.
#pragma once

#include <cstdint>
#include <string>

#include "download/address.h"

struct RequestOptions {
    std::string referer;      // the Referer line's text
    int64_t rangeStart = -1;  // -1: no Range line
    std::string ifRange;      // with a Range line: the validator the range depends on; empty: none
    std::string cookie;       // empty: no Cookie line
};

std::string BuildRequest(const Address& address, const RequestOptions& options);
