#include "shell/text.h"

#include <cstdlib>
#include <cstring>

char* CopyText(const char* text) {
    if (text == nullptr) text = "";
    const size_t size = std::strlen(text) + 1;
    char* copy = static_cast<char*>(std::malloc(size));
    if (copy != nullptr) std::memcpy(copy, text, size);
    return copy;
}

void ReleaseText(char* text) { std::free(text); }
