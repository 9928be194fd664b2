// Reads one address through the update's WinINet read, for the HTTPS tests:
//   http_read_probe ADDRESS OUTPUT
// OUTPUT then holds what the read returned: empty when nothing came back.
#include <cstdio>

#include "update/http_read.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        (void)std::fprintf(stderr, "usage: http_read_probe ADDRESS OUTPUT\n");
        return 2;
    }
    const std::string body = ReadWholeFile(argv[1], 1 << 20);
    std::FILE* file = std::fopen(argv[2], "wb");
    if (file == nullptr) return 1;
    const bool written = std::fwrite(body.data(), 1, body.size(), file) == body.size();
    return std::fclose(file) == 0 && written ? 0 : 1;
}
