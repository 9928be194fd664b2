// Holds a file open with no sharing for a while, as a virus scanner does with a fresh program or a
// process that has not yet ended holds its own file:
//   file_holder PATH MILLISECONDS READY_FILE [share-read]
// Creates READY_FILE once PATH is held, so the test knows the hold has begun. With share-read
// others may still read (and run) the file, but nobody may replace, rename or delete it. Exits with
// 1 when PATH cannot be opened.
#include <windows.h>

#include <cstdlib>
#include <cstring>

#include "shell/scoped_handle.h"

int main(int argc, char** argv) {
    if (argc != 4 && (argc != 5 || std::strcmp(argv[4], "share-read") != 0)) return 2;
    const DWORD share = argc == 5 ? FILE_SHARE_READ : 0;
    const KernelHandle held(
        CreateFileA(argv[1], GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!held) return 1;
    if (!KernelHandle(
            CreateFileA(argv[3], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr))) {
        return 1;
    }
    Sleep(static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10)));
    return 0;
}
