/*
 * Owned zero-terminated copies (malloc and free), ASCII-only digit and case tests, and trimming
 * that reads GBK text in whole characters. TrimText walks the text once, with MeasureCharacter and
 * IsBlank both steered by the same TrimRule, and keeps the span from the first non-blank character
 * to the end of the last one.
 */
#include "shell/text.h"

#include <cstdlib>
#include <cstring>

namespace {
char FoldCase(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Length in bytes of the character at text[at] as rule reads it.
size_t MeasureCharacter(std::string_view text, size_t at, TrimRule rule) {
    // A lead byte that is the text's last byte counts as one byte, so the walk never runs past the
    // end. kHeaderBlanks always steps one byte.
    if (rule == TrimRule::kSpaces && IsLeadByte(static_cast<unsigned char>(text[at])) && at + 1 < text.size())
        return 2;
    return 1;
}

bool IsBlank(std::string_view character, TrimRule rule) {
    if (rule == TrimRule::kHeaderBlanks) return character == " " || character == "\t" || character == "\r";
    return character == " " || character == "\xA1\xA1";
}
}  // namespace

char* CopyText(const char* text) {
    if (text == nullptr) text = "";
    const size_t size = std::strlen(text) + 1;
    // When malloc fails, null is returned and nothing is copied.
    char* copy = static_cast<char*>(std::malloc(size));
    if (copy != nullptr) std::memcpy(copy, text, size);
    return copy;
}

void ReleaseText(char* text) {
    std::free(text);
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

bool IsLeadByte(unsigned char byte) {
    return byte >= 0x81 && byte <= 0xFE;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (FoldCase(a[i]) != FoldCase(b[i])) return false;
    }
    return true;
}

std::string TrimText(std::string_view text, TrimRule rule) {
    // Walk forward in characters: a trailing blank is only known as one from its start.
    size_t first = std::string_view::npos;
    size_t last = 0;
    // For the bytes 20 A1 A1 78 20 under kSpaces, the lengths are 1, 2, 1 and 1, so first is 3,
    // last is 4, and the result is the single byte 78.
    for (size_t i = 0; i < text.size();) {
        const size_t length = MeasureCharacter(text, i, rule);
        if (!IsBlank(text.substr(i, length), rule)) {
            if (first == std::string_view::npos) first = i;
            last = i + length;
        }
        i += length;
    }
    // An empty text, or one that is all blanks, gives an empty string.
    if (first == std::string_view::npos) return std::string();
    return std::string(text.substr(first, last - first));
}
