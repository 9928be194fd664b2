// A stand-in for a new program version: records how it was started, then stays running like a
// program until a stop file appears beside it (or a minute has passed).
#include <windows.h>

#include <string>

namespace {

std::string GetOwnPath() {
    char path[MAX_PATH * 2];
    const DWORD length = GetModuleFileNameA(nullptr, path, sizeof(path));
    return std::string(path, length);
}

unsigned long GetFileSizeOf(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return 0;
    return data.nFileSizeLow;
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    const std::string self = GetOwnPath();
    const std::string directory = self.substr(0, self.rfind('\\'));
    char currentDirectory[MAX_PATH * 2] = {};
    GetCurrentDirectoryA(sizeof(currentDirectory), currentDirectory);

    // One line per start: own file size|own path|current directory.
    const std::string line =
        std::to_string(GetFileSizeOf(self)) + "|" + self + "|" + currentDirectory + "\r\n";
    const HANDLE log =
        CreateFileA((directory + "\\marker.log").c_str(), FILE_APPEND_DATA,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (log != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        WriteFile(log, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
        CloseHandle(log);
    }

    const std::string stop = directory + "\\marker.stop";
    for (int i = 0; i < 600 && GetFileAttributesA(stop.c_str()) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(100);
    return 0;
}
