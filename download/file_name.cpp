/*
 * Turns names taken from a server reply or a request path into single file names, and derives a
 * numbered alternative for a save path that is taken. ChooseFileName prefers the reply's name and
 * falls back to the last segment of the request path, running either through MakeSafeFileName,
 * which keeps only the part after the last separator or colon and swaps forbidden bytes for '_'.
 * MakeRenamedPath inserts or raises a "(n)" counter before the first dot of the name.
 */
#include "download/file_name.h"

#include <cstring>

#include "shell/text.h"

namespace {
// Bytes no file name may hold on the target system; control bytes count too.
bool IsForbiddenNameByte(char c) {
    return static_cast<unsigned char>(c) < 0x20 || std::strchr("<>:\"|?*", c) != nullptr;
}
}  // namespace

bool IsPathSeparator(char c) {
    return c == '\\' || c == '/';
}

std::string MakeSafeFileName(const std::string& raw) {
    size_t begin = 0;
    for (size_t i = 0; i < raw.size(); ++i) {
        // Keeping only what follows the last slash, backslash or colon keeps a supplied name from
        // pointing into another directory or drive: "..\\x\\a:b.txt" gives "b.txt".
        if (IsPathSeparator(raw[i]) || raw[i] == ':') begin = i + 1;
    }
    std::string name = raw.substr(begin);
    for (char& c : name) {
        if (IsForbiddenNameByte(c)) c = '_';
    }
    // Trailing dots and spaces vanish from names on the target; a name of only those is unusable.
    size_t end = name.size();
    while (end > 0 && (name[end - 1] == '.' || name[end - 1] == ' ')) --end;
    // A name made only of dots and spaces, or an empty one, returns empty, which makes
    // ChooseFileName fall back to the request path.
    if (end == 0) return std::string();
    return name;
}

std::string ChooseFileName(const std::string& dispositionName, const std::string& requestPath) {
    std::string fromReply = MakeSafeFileName(dispositionName);
    if (!fromReply.empty()) return fromReply;
    const size_t slash = requestPath.rfind('/');
    return MakeSafeFileName(slash == std::string::npos ? requestPath : requestPath.substr(slash + 1));
}

bool MakeRenamedPath(const std::string& path, std::string* renamed) {
    size_t nameBegin = 0;
    for (size_t i = 0; i < path.size(); ++i) {
        if (IsPathSeparator(path[i])) nameBegin = i + 1;
    }
    // The first dot in the name part splits stem from rest, so "dir/a.tar.gz" becomes
    // "dir/a(1).tar.gz"; dots in directory names are skipped.
    const size_t dot = path.find('.', nameBegin);
    const size_t stemEnd = dot == std::string::npos ? path.size() : dot;
    std::string stem = path.substr(0, stemEnd);
    const std::string rest = path.substr(stemEnd);
    int number = 1;
    // "(d)" or "(dd)" just before the dot, inside the name.
    for (size_t digits = 1; digits <= 2; ++digits) {
        // One and then two digits are tried: for "dir/a(7).txt" the stem "dir/a(7)" has '(' three
        // places from its end, so number becomes 8 and the path "dir/a(8).txt".
        const size_t open = stem.size() >= digits + 2 ? stem.size() - digits - 2 : std::string::npos;
        if (open == std::string::npos || open < nameBegin || stem[open] != '(' || stem.back() != ')')
            continue;
        bool allDigits = true;
        int value = 0;
        for (size_t i = open + 1; i < stem.size() - 1; ++i) {
            allDigits = allDigits && IsDigit(stem[i]);
            value = value * 10 + (stem[i] - '0');
        }
        if (!allDigits) continue;
        number = value + 1;
        stem.resize(open);
        break;
    }
    // "(99)" would lead to 100, so the counter stops there and the call returns false, as it does
    // when the new path is longer than kMaxSavePath.
    if (number > 99) return false;
    const std::string result = stem + "(" + std::to_string(number) + ")" + rest;
    if (result.size() > kMaxSavePath) return false;
    *renamed = result;
    return true;
}
