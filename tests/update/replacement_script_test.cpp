// The replacement script, run for real by the command interpreter: it ends the running program,
// installs the downloaded file under the program's name, starts it from the same folder and
// leaves nothing behind, for plain names and names the interpreter treats specially.
#include "update/replacement.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string GetTestDirectory() {
    char path[MAX_PATH * 2];
    const DWORD length = GetModuleFileNameA(nullptr, path, sizeof(path));
    const std::string self(path, length);
    return self.substr(0, self.rfind('\\'));
}

bool Exists(const std::string& path) {
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

unsigned long GetFileSizeOf(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return 0;
    return data.nFileSizeLow;
}

std::vector<std::string> ReadLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream file(path, std::ios::binary);
    std::string line;
    while (std::getline(file, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// Waits up to timeoutMs for the log to hold count lines.
std::vector<std::string> WaitForLines(const std::string& log, size_t count, DWORD timeoutMs) {
    std::vector<std::string> lines;
    for (DWORD waited = 0; waited <= timeoutMs; waited += 100) {
        lines = ReadLines(log);
        if (lines.size() >= count) break;
        Sleep(100);
    }
    return lines;
}

void AppendBytes(const std::string& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::app);
    file << bytes;
}

// Stops the markers of the folder and removes it.
void RemoveFolder(const std::string& folder, const std::string& programName) {
    std::ofstream(folder + "\\marker.stop").put('x');
    const std::string program = folder + "\\" + programName;
    // The new program lets go of its file once it has seen the stop file.
    for (int i = 0; i < 100 && Exists(program) && !DeleteFileA(program.c_str()); ++i) Sleep(100);
    for (const char* name : {"marker.stop", "marker.log", "DAVAVI5.exe.tmp", "5update.bat"}) {
        DeleteFileA((folder + "\\" + name).c_str());
    }
    RemoveDirectoryA(folder.c_str());
}

class ReplacementScript : public testing::TestWithParam<const char*> {};

TEST_P(ReplacementScript, ReplacesAndRestartsTheProgram) {
    const std::string name = GetParam();
    char temp[MAX_PATH];
    ASSERT_GT(GetTempPathA(sizeof(temp), temp), 0u);
    std::ostringstream folderName;
    static int run = 0;
    folderName << temp << "tilvoro-replace-" << GetCurrentProcessId() << "-" << ++run;
    const std::string folder = folderName.str();
    ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr));
    const std::string marker = GetTestDirectory() + "\\update_marker.exe";
    const std::string program = folder + "\\" + name;
    const std::string update = folder + "\\DAVAVI5.exe.tmp";
    const std::string log = folder + "\\marker.log";
    ASSERT_TRUE(CopyFileA(marker.c_str(), program.c_str(), FALSE));
    ASSERT_TRUE(CopyFileA(marker.c_str(), update.c_str(), FALSE));
    AppendBytes(update, "new version");  // tells the new program from the old by its size
    const unsigned long oldSize = GetFileSizeOf(program);
    const unsigned long newSize = GetFileSizeOf(update);
    ASSERT_NE(oldSize, newSize);

    STARTUPINFOA startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION old = {};
    std::string commandLine = "\"" + program + "\"";
    ASSERT_TRUE(CreateProcessA(program.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr,
                               folder.c_str(), &startup, &old));
    CloseHandle(old.hThread);
    ASSERT_EQ(WaitForLines(log, 1, 10000).size(), 1u);

    char previous[MAX_PATH * 2];
    GetCurrentDirectoryA(sizeof(previous), previous);
    SetCurrentDirectoryA(folder.c_str());
    WriteReplacementScript(name.c_str());
    RunReplacementScript();
    SetCurrentDirectoryA(previous);

    EXPECT_EQ(WaitForSingleObject(old.hProcess, 5000), WAIT_OBJECT_0) << "the old program still runs";
    CloseHandle(old.hProcess);
    const std::vector<std::string> lines = WaitForLines(log, 2, 10000);
    ASSERT_EQ(lines.size(), 2u) << "the new program did not start";
    EXPECT_EQ(lines[1], std::to_string(newSize) + "|" + program + "|" + folder);
    EXPECT_EQ(GetFileSizeOf(program), newSize);
    EXPECT_FALSE(Exists(update));
    EXPECT_FALSE(Exists(folder + "\\5update.bat"));
    RemoveFolder(folder, name);
}

INSTANTIATE_TEST_SUITE_P(Names, ReplacementScript,
                         testing::Values("tilvoro-marker.exe", "my marker.exe", "a&b marker.exe",
                                         "100%marker.exe", "x^(1)=y;z,w.exe"));

}  // namespace
