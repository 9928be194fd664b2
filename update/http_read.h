// One HTTP GET through WinINet, as the update reads the settings file and the signature.
#pragma once

#include <cstddef>
#include <string>

// The body of one GET of address (HTTP/1.0, no cache, redirects followed; over TLS with WinINet's
// certificate checks for an https address; through the proxy FindUpdateProxy names, else
// direct), at most limit bytes of it; what
// arrived before a break; nothing without a response, a refused certificate included. The status
// is not looked at: an error page is a body like any other.
std::string ReadWholeFile(const char* address, size_t limit);
