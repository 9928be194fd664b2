// Save path rules: the file name put after a folder, and the renaming on a name clash.
#pragma once

#include <string>

// The longest save path the service writes to.
constexpr size_t kMaxSavePath = 259;

bool IsPathSeparator(char c);
// A name usable inside the save folder: only the part after the last separator or drive colon,
// characters a file name cannot hold replaced by "_"; empty when nothing usable is left
// (empty, "." or "..").
std::string MakeSafeFileName(const std::string& raw);
// The file name for a folder save path: the reply's filename= value, else the request path's
// last part (query included); empty when neither gives a usable name.
std::string ChooseFileName(const std::string& dispositionName, const std::string& requestPath);
// The next name to try after path clashed: "(1)" put before the name's first dot, or a number
// of one or two digits already there raised by one. False when the number would pass 99 or
// the path would pass kMaxSavePath.
bool MakeRenamedPath(const std::string& path, std::string* renamed);
