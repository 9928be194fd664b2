// The replacement script, run for real by the command interpreter: it ends the running program,
// puts the downloaded file in place of the program's file without the name ever going missing,
// waits out a file held for a moment, starts one program from the same folder and leaves nothing
// behind; a file held for too long leaves the old program in place and running.
#include "update/replacement.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <fstream>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shell/scoped_handle.h"

namespace {

constexpr char kUpdateName[] = "DAVAVI5.exe.tmp";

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

std::set<std::string> ListFolder(const std::string& folder) {
    std::set<std::string> names;
    WIN32_FIND_DATAA found;
    const HANDLE search = FindFirstFileA((folder + "\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
        const std::string name = found.cFileName;
        if (name != "." && name != "..") names.insert(name);
    } while (FindNextFileA(search, &found));
    FindClose(search);
    return names;
}

KernelHandle StartProcess(const std::string& application, std::string commandLine,
                          const std::string& directory) {
    STARTUPINFOA startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION started = {};
    if (!CreateProcessA(application.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr,
                        directory.c_str(), &startup, &started)) {
        return KernelHandle();
    }
    CloseHandle(started.hThread);
    return KernelHandle(started.hProcess);
}

// Polls the program's name while the script runs and counts the moments it was missing.
class NameWatch {
public:
    explicit NameWatch(std::string path) : path_(std::move(path)), thread_([this] { Watch(); }) {}
    ~NameWatch() { Stop(); }
    NameWatch(const NameWatch&) = delete;
    NameWatch& operator=(const NameWatch&) = delete;
    void Stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }
    int looks() const { return looks_; }
    int misses() const { return misses_; }

private:
    void Watch() {
        while (running_) {
            ++looks_;
            if (!Exists(path_)) ++misses_;
            Sleep(5);
        }
    }
    std::string path_;
    std::atomic<bool> running_{true};
    std::atomic<int> looks_{0};
    std::atomic<int> misses_{0};
    std::thread thread_;
};

enum class Held { kNothing, kNewFile, kProgramFile };

struct Situation {
    const char* label;
    const char* programName;
    Held held;
    DWORD holdMs;
    bool installed;  // the new program ends up under the name (else the old one stays)
};

void PrintTo(const Situation& situation, std::ostream* out) {
    *out << situation.label;
}

// Held past the tries: the hold outlasts every try the script makes, and ends with the test.
constexpr DWORD kHoldPastTries = 10 * 60 * 1000;

const Situation kSituations[] = {
    {"nothing held", "tilvoro-marker.exe", Held::kNothing, 0, true},
    {"blanks", "my marker.exe", Held::kNothing, 0, true},
    {"ampersand and blanks", "my & marker.exe", Held::kNothing, 0, true},
    {"percent", "100%marker.exe", Held::kNothing, 0, true},
    {"other special characters", "x^(1)=y;z,w.exe", Held::kNothing, 0, true},
    {"new file held 4 s", "tilvoro-marker.exe", Held::kNewFile, 4000, true},
    {"program file held 4 s", "tilvoro-marker.exe", Held::kProgramFile, 4000, true},
    {"new file held past the tries", "tilvoro-marker.exe", Held::kNewFile, kHoldPastTries, false},
};

class ReplacementScript : public testing::TestWithParam<Situation> {
protected:
    void SetUp() override {
        char temp[MAX_PATH];
        ASSERT_GT(GetTempPathA(sizeof(temp), temp), 0u);
        static int run = 0;
        std::ostringstream name;
        name << temp << "tilvoro-replace-" << GetCurrentProcessId() << "-" << ++run;
        folder_ = name.str();
        ASSERT_TRUE(CreateDirectoryA(folder_.c_str(), nullptr));
        holdReady_ = folder_ + ".held";
    }

    void TearDown() override {
        // A started program ends once it sees the stop file; it lets go of its file then.
        std::ofstream(folder_ + "\\marker.stop").put('x');
        if (holder_) TerminateProcess(holder_.get(), 0);
        const std::string program = folder_ + "\\" + GetParam().programName;
        for (int i = 0; i < 100 && Exists(program) && !DeleteFileA(program.c_str()); ++i) Sleep(100);
        for (const std::string& name : ListFolder(folder_)) DeleteFileA((folder_ + "\\" + name).c_str());
        RemoveDirectoryA(folder_.c_str());
        DeleteFileA(holdReady_.c_str());
    }

    // Starts the file holder on path and waits until it holds the file.
    void Hold(const std::string& path, DWORD milliseconds) {
        const std::string holder = GetTestDirectory() + "\\file_holder.exe";
        holder_ = StartProcess(
            holder,
            "file_holder \"" + path + "\" " + std::to_string(milliseconds) + " \"" + holdReady_ + "\"",
            folder_);
        ASSERT_TRUE(holder_) << "the file holder did not start";
        for (int i = 0; i < 600 && !Exists(holdReady_); ++i) {
            ASSERT_EQ(WaitForSingleObject(holder_.get(), 100), static_cast<DWORD>(WAIT_TIMEOUT))
                << "the file holder could not hold " << path;
        }
        ASSERT_TRUE(Exists(holdReady_));
    }

    std::string folder_;
    std::string holdReady_;
    KernelHandle holder_;
};

TEST_P(ReplacementScript, NeverLeavesTheFolderWithoutAProgram) {
    const Situation& situation = GetParam();
    const std::string name = situation.programName;
    const std::string marker = GetTestDirectory() + "\\update_marker.exe";
    const std::string program = folder_ + "\\" + name;
    const std::string update = folder_ + "\\" + kUpdateName;
    const std::string log = folder_ + "\\marker.log";
    ASSERT_TRUE(CopyFileA(marker.c_str(), program.c_str(), FALSE));
    ASSERT_TRUE(CopyFileA(marker.c_str(), update.c_str(), FALSE));
    std::ofstream(update, std::ios::binary | std::ios::app) << "new version";  // sizes tell the two apart
    const unsigned long oldSize = GetFileSizeOf(program);
    const unsigned long newSize = GetFileSizeOf(update);
    ASSERT_NE(oldSize, newSize);

    // The old program runs, unless its file is held in its stead: a process that has not ended yet.
    KernelHandle old;
    size_t linesBefore = 0;
    if (situation.held != Held::kProgramFile) {
        old = StartProcess(program, "\"" + program + "\"", folder_);
        ASSERT_TRUE(old);
        ASSERT_EQ(WaitForLines(log, 1, 60000).size(), 1u) << "the old program did not start";
        linesBefore = 1;
    }
    if (situation.held == Held::kNewFile) Hold(update, situation.holdMs);
    if (situation.held == Held::kProgramFile) Hold(program, situation.holdMs);

    char previous[MAX_PATH * 2];
    GetCurrentDirectoryA(sizeof(previous), previous);
    ASSERT_TRUE(SetCurrentDirectoryA(folder_.c_str()));
    NameWatch watch(program);
    WriteReplacementScript(name.c_str());
    RunReplacementScript();
    watch.Stop();
    SetCurrentDirectoryA(previous);

    if (old) {
        EXPECT_EQ(WaitForSingleObject(old.get(), 5000), static_cast<DWORD>(WAIT_OBJECT_0))
            << "the old program runs on";
    }
    EXPECT_GT(watch.looks(), 0);
    EXPECT_EQ(watch.misses(), 0) << "the program's name went missing";

    // Exactly one program was started, from the folder, under the name: the one that stands there.
    const unsigned long expectedSize = situation.installed ? newSize : oldSize;
    const std::vector<std::string> lines = WaitForLines(log, linesBefore + 1, 60000);
    ASSERT_EQ(lines.size(), linesBefore + 1) << "no program was started";
    EXPECT_EQ(lines.back(), std::to_string(expectedSize) + "|" + program + "|" + folder_);
    EXPECT_EQ(GetFileSizeOf(program), expectedSize);
    Sleep(1000);  // a second start would have logged by now
    EXPECT_EQ(ReadLines(log).size(), linesBefore + 1) << "more than one program was started";

    // Nothing half-done: no script, no aside copy; the download stays only when it was not installed.
    std::set<std::string> expected = {name, "marker.log"};
    if (!situation.installed) expected.insert(kUpdateName);
    EXPECT_EQ(ListFolder(folder_), expected);
}

std::string NameTestCase(const testing::TestParamInfo<Situation>& situation) {
    std::string name;
    for (const char* c = situation.param.label; *c != '\0'; ++c) {
        name += std::isalnum(static_cast<unsigned char>(*c)) != 0 ? *c : '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Situations, ReplacementScript, testing::ValuesIn(kSituations), NameTestCase);

}  // namespace
