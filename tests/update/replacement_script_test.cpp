// The replacement script, run for real by the command interpreter: it ends the running program by
// its process id, keeps it aside, puts the downloaded file in place of the program's file without
// the name ever going missing, waits out a file held for a moment and starts the new program on
// probation. A new program that confirms itself, or quits at once, stays; one that crashes or
// fails leaves the old program back under the name, running, with its version held. Every case
// checks which program stands under the name, which ones started and in what order, that the
// name never went missing (looked at every 5 ms while the script ran) and what is left.
#include "update/replacement.h"

#include <windows.h>

#include <gtest/gtest.h>
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shell/scoped_handle.h"
#include "update/update_rules.h"

namespace {

std::wstring Widen(const std::string& utf8) {
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0);
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, &wide[0], length);
    wide.resize(wide.size() - 1);
    return wide;
}

std::string Narrow(const std::wstring& wide) {
    const int length = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, &utf8[0], length, nullptr, nullptr);
    utf8.resize(utf8.size() - 1);
    return utf8;
}

// Paths are kept in UTF-8 and handed to the wide API, so that no code page changes a name.
bool Exists(const std::string& path) {
    return GetFileAttributesW(Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string GetTestDirectory() {
    wchar_t path[MAX_PATH * 2];
    const std::wstring self(path, GetModuleFileNameW(nullptr, path, MAX_PATH * 2));
    return Narrow(self.substr(0, self.rfind(L'\\')));
}

std::string ReadBytes(const std::string& path) {
    const KernelHandle file(CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    std::string bytes;
    char buffer[65536];
    DWORD read = 0;
    while (file && ::ReadFile(file.get(), buffer, sizeof(buffer), &read, nullptr) && read > 0)
        bytes.append(buffer, read);
    return bytes;
}

unsigned long GetFileSizeOf(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(Widen(path).c_str(), GetFileExInfoStandard, &data)) return 0;
    return data.nFileSizeLow;
}

std::vector<std::string> ReadLines(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream file(ReadBytes(path));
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
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW(Widen(folder + "\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
        const std::string name = Narrow(found.cFileName);
        if (name != "." && name != "..") names.insert(name);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return names;
}

void WriteBytes(const std::string& path, const std::string& bytes) {
    const KernelHandle file(CreateFileW(Widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD written = 0;
    ASSERT_TRUE(file &&
                ::WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                written == bytes.size())
        << path;
}

struct Started {
    KernelHandle process;
    DWORD id = 0;
};

// Started as a user starts it: without the variables a script run by this test left behind.
Started StartProcess(const std::string& application, const std::string& directory) {
    for (const char* variable :
         {kProbationVariable, kScriptProgramVariable, kScriptProcessVariable, kHandoverVariable}) {
        SetEnvironmentVariableA(variable, nullptr);
    }
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    std::wstring commandLine = L"\"" + Widen(application) + L"\"";
    Started started;
    if (!CreateProcessW(Widen(application).c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr,
                        Widen(directory).c_str(), &startup, &process)) {
        return started;
    }
    CloseHandle(process.hThread);
    started.process.reset(process.hProcess);
    started.id = process.dwProcessId;
    return started;
}

// Polls the program's name while the script runs and counts the moments it was missing.
class NameWatch {
public:
    explicit NameWatch(const std::string& path) : path_(Widen(path)), thread_([this] { Watch(); }) {}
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
            if (GetFileAttributesW(path_.c_str()) == INVALID_FILE_ATTRIBUTES) ++misses_;
            Sleep(5);
        }
    }
    std::wstring path_;
    std::atomic<bool> running_{true};
    std::atomic<int> looks_{0};
    std::atomic<int> misses_{0};
    std::thread thread_;
};

enum class Held { kNothing, kNewFile, kProgramFile };

enum class Outcome {
    kConfirmed,    // the new program confirmed itself and stays
    kKept,         // the new program quit at once with 0 and stays
    kRolledBack,   // the new program failed: the old one is back and running, the version held
    kNotInstalled  // the download could not be put in place: the old one runs again, the download waits
};

struct Situation {
    const char* label;
    const char* programName;  // UTF-8
    Held held;
    DWORD holdMs;
    const char* newMode;  // how the new program behaves (update_marker's modes)
    Outcome outcome;
    bool bystander;  // another process of the same image name runs from another folder meanwhile
};

void PrintTo(const Situation& situation, std::ostream* out) {
    *out << situation.label;
}

// Held past the tries: the hold outlasts every try the script makes, and ends with the test.
constexpr DWORD kHoldPastTries = 10 * 60 * 1000;

const Situation kSituations[] = {
    {"nothing held", "tilvoro-marker.exe", Held::kNothing, 0, "", Outcome::kConfirmed, true},
    {"blanks", "my marker.exe", Held::kNothing, 0, "", Outcome::kConfirmed, false},
    {"ampersand and blanks", "my & marker.exe", Held::kNothing, 0, "", Outcome::kConfirmed, false},
    {"percent", "100%marker.exe", Held::kNothing, 0, "", Outcome::kConfirmed, false},
    {"other special characters", "x^(1)=y;z,w!.exe", Held::kNothing, 0, "", Outcome::kConfirmed, false},
    // é is E9 in the ANSI code page 1252 and 82 in the console's 437.
    {"name the two code pages write differently", "Caf\xC3\xA9.exe", Held::kNothing, 0, "",
     Outcome::kConfirmed, true},
    {"name the ANSI code page cannot hold", "\xD0\x98\xD0\xB3\xD1\x80\xD0\xB0 \xE6\xB8\xB8\xE6\x88\x8F.exe",
     Held::kNothing, 0, "", Outcome::kConfirmed, false},
    {"new file held 4 s", "tilvoro-marker.exe", Held::kNewFile, 4000, "", Outcome::kConfirmed, false},
    {"program file held 4 s", "tilvoro-marker.exe", Held::kProgramFile, 4000, "", Outcome::kConfirmed, false},
    {"new file held past the tries", "tilvoro-marker.exe", Held::kNewFile, kHoldPastTries, "",
     Outcome::kNotInstalled, false},
    {"new program quits at once", "tilvoro-marker.exe", Held::kNothing, 0, "quit", Outcome::kKept, false},
    {"new program ends with 3", "my & marker.exe", Held::kNothing, 0, "exit3", Outcome::kRolledBack, false},
    {"new program crashes", "Caf\xC3\xA9.exe", Held::kNothing, 0, "crash", Outcome::kRolledBack, true},
    // Ended by the watch at the probation's deadline.
    {"new program hangs", "tilvoro-marker.exe", Held::kNothing, 0, "hang", Outcome::kRolledBack, false},
};

class ScriptFolder : public testing::Test {
protected:
    void SetUp() override {
        char temp[MAX_PATH];
        ASSERT_GT(GetTempPathA(sizeof(temp), temp), 0u);
        static int run = 0;
        std::ostringstream name;
        // Wine reuses process ids from one server to the next, so the time is part of the name.
        name << temp << "tilvoro-replace-" << GetCurrentProcessId() << "-" << GetTickCount64() << "-"
             << ++run;
        folder_ = name.str();
        ASSERT_TRUE(CreateDirectoryA(folder_.c_str(), nullptr));
        otherFolder_ = folder_ + "-other";
        ASSERT_TRUE(CreateDirectoryA(otherFolder_.c_str(), nullptr));
        holdReady_ = folder_ + ".held";
    }

    void TearDown() override {
        // A started program ends once it sees the stop file; it lets go of its file then.
        for (const std::string& folder : {folder_, otherFolder_}) {
            WriteBytes(folder + "\\marker.stop", "x");
        }
        if (holder_) TerminateProcess(holder_.get(), 0);
        if (bystander_.process) WaitForSingleObject(bystander_.process.get(), 10000);
        // A program that is ending still holds its file for a moment. The stop file goes last: a
        // program that had not seen it yet would run on, holding its file.
        for (const std::string& folder : {folder_, otherFolder_}) {
            const std::set<std::string> listed = ListFolder(folder);
            std::vector<std::string> names(listed.begin(), listed.end());
            std::stable_partition(names.begin(), names.end(),
                                  [](const std::string& name) { return name != "marker.stop"; });
            for (const std::string& name : names) {
                std::string path = folder;
                path.append("\\").append(name);
                for (int i = 0; i < 100 && !DeleteFileW(Widen(path).c_str()); ++i) Sleep(100);
            }
            // An ending process may still have it as its current directory.
            bool removed = RemoveDirectoryA(folder.c_str()) != FALSE;
            for (int i = 0; i < 100 && !removed; ++i) {
                Sleep(100);
                removed = RemoveDirectoryA(folder.c_str()) != FALSE;
            }
            EXPECT_TRUE(removed) << folder << " was left behind";
        }
        DeleteFileA(holdReady_.c_str());
    }

    // Starts the file holder on path and waits until it holds the file; with shareRead, others
    // may still read and run it.
    void Hold(const std::string& path, DWORD milliseconds, bool shareRead = false) {
        const std::wstring holder = Widen(GetTestDirectory() + "\\file_holder.exe");
        std::wstring commandLine = L"file_holder \"" + Widen(path) + L"\" " + std::to_wstring(milliseconds) +
                                   L" \"" + Widen(holdReady_) + L"\"" + (shareRead ? L" share-read" : L"");
        STARTUPINFOW startup = {};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION process = {};
        ASSERT_TRUE(CreateProcessW(holder.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr,
                                   nullptr, &startup, &process))
            << "the file holder did not start";
        CloseHandle(process.hThread);
        holder_.reset(process.hProcess);
        for (int i = 0; i < 600 && !Exists(holdReady_); ++i) {
            ASSERT_EQ(WaitForSingleObject(holder_.get(), 100), static_cast<DWORD>(WAIT_TIMEOUT))
                << "the file holder could not hold " << path;
        }
        ASSERT_TRUE(Exists(holdReady_));
    }

    void Release() {
        TerminateProcess(holder_.get(), 0);
        WaitForSingleObject(holder_.get(), 10000);
        holder_.reset();
    }

    std::string folder_;
    std::string otherFolder_;
    std::string holdReady_;
    KernelHandle holder_;
    Started bystander_;
};

class ReplacementScript : public ScriptFolder, public testing::WithParamInterface<Situation> {};

TEST_P(ReplacementScript, NeverLeavesTheFolderWithoutAProgram) {
    const Situation& situation = GetParam();
    const std::string name = situation.programName;
    const std::string marker = GetTestDirectory() + "\\update_marker.exe";
    const std::string program = folder_ + "\\" + name;
    const std::string update = folder_ + "\\" + kUpdateFileName;
    const std::string log = folder_ + "\\marker.log";
    const std::string oldProgram = ReadBytes(marker);
    ASSERT_FALSE(oldProgram.empty());
    // Sizes tell the two apart; the new program's last bytes say how it behaves.
    WriteBytes(program, oldProgram);
    WriteBytes(update, oldProgram + "new version, mode=" + situation.newMode);
    const unsigned long oldSize = GetFileSizeOf(program);
    const unsigned long newSize = GetFileSizeOf(update);
    ASSERT_NE(oldSize, newSize);
    if (situation.label == std::string("name the two code pages write differently")) {
        // What the case is about: this prefix's two code pages differ.
        EXPECT_EQ(GetACP(), 1252u);
        EXPECT_EQ(GetOEMCP(), 437u);
    }

    // Another copy of the program under the same name, run from another folder.
    if (situation.bystander) {
        WriteBytes(otherFolder_ + "\\" + name, oldProgram);
        bystander_ = StartProcess(otherFolder_ + "\\" + name, otherFolder_);
        ASSERT_TRUE(bystander_.process);
        ASSERT_EQ(WaitForLines(otherFolder_ + "\\marker.log", 1, 60000).size(), 1u);
    }
    // The old program runs, unless its file is held in its stead: a process that has not ended yet.
    Started old;
    size_t linesBefore = 0;
    if (situation.held != Held::kProgramFile) {
        old = StartProcess(program, folder_);
        ASSERT_TRUE(old.process);
        ASSERT_EQ(WaitForLines(log, 1, 60000).size(), 1u) << "the old program did not start";
        linesBefore = 1;
    }
    if (situation.held == Held::kNewFile) Hold(update, situation.holdMs);
    if (situation.held == Held::kProgramFile) Hold(program, situation.holdMs);

    char previous[MAX_PATH * 2];
    GetCurrentDirectoryA(sizeof(previous), previous);
    ASSERT_TRUE(SetCurrentDirectoryA(folder_.c_str()));
    NameWatch watch(program);
    ASSERT_TRUE(WriteProbationMark(0.2f));
    ASSERT_TRUE(WriteReplacementScript(Widen(name)));
    // A good new program confirms itself and ends the script; the others end it by ending.
    EXPECT_TRUE(RunReplacementScript(Widen(name), old.id, 0.2f, nullptr));
    watch.Stop();
    SetCurrentDirectoryA(previous);

    if (old.process) {
        EXPECT_EQ(WaitForSingleObject(old.process.get(), 5000), static_cast<DWORD>(WAIT_OBJECT_0))
            << "the old program runs on";
    }
    if (bystander_.process) {
        EXPECT_EQ(WaitForSingleObject(bystander_.process.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT))
            << "the other folder's program was ended";
    }
    EXPECT_GT(watch.looks(), 0);
    EXPECT_EQ(watch.misses(), 0) << "the program's name went missing";

    // The programs started from the folder, under the name, in order; the last one stands there.
    const std::string oldLine = std::to_string(oldSize) + "|" + program + "|" + folder_;
    const std::string newLine = std::to_string(newSize) + "|" + program + "|" + folder_;
    std::vector<std::string> expectedLines;
    if (linesBefore == 1) expectedLines.push_back(oldLine);
    if (situation.outcome != Outcome::kNotInstalled) expectedLines.push_back(newLine);
    if (situation.outcome == Outcome::kRolledBack || situation.outcome == Outcome::kNotInstalled) {
        expectedLines.push_back(oldLine);
    }
    EXPECT_EQ(WaitForLines(log, expectedLines.size(), 60000), expectedLines);
    const bool newStays = situation.outcome == Outcome::kConfirmed || situation.outcome == Outcome::kKept;
    EXPECT_EQ(GetFileSizeOf(program), newStays ? newSize : oldSize);
    // The old program started again holds the failed version, then removes the mark.
    for (int i = 0; i < 100 && Exists(folder_ + "\\" + kProbationMarkName); ++i) Sleep(100);
    Sleep(1000);  // a further start would have logged by now
    EXPECT_EQ(ReadLines(log).size(), expectedLines.size()) << "a program was started once too often";

    // Nothing half-done: no script, no aside copy, no mark; the download stays only when it was
    // not installed, and a rolled-back version is held.
    std::set<std::string> expected = {name, "marker.log"};
    if (situation.outcome == Outcome::kNotInstalled) expected.insert(kUpdateFileName);
    if (situation.outcome == Outcome::kRolledBack) expected.insert(kHoldFileName);
    EXPECT_EQ(ListFolder(folder_), expected);
    if (situation.outcome == Outcome::kRolledBack) {
        EXPECT_EQ(ReadBytes(folder_ + "\\" + kHoldFileName), "0.2\r\n");
    }
}

// A case's label as a test name.
template <typename Case>
std::string NameCase(const testing::TestParamInfo<Case>& info) {
    std::string name;
    for (const char* c = info.param.label; *c != '\0'; ++c) {
        name += std::isalnum(static_cast<unsigned char>(*c)) != 0 ? *c : '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Situations, ReplacementScript, testing::ValuesIn(kSituations), NameCase<Situation>);

// A process that parent started (of that image name, unless it is null), 0 when there is none.
DWORD FindChild(DWORD parent, const wchar_t* name = nullptr) {
    const KernelHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    PROCESSENTRY32W found = {};
    found.dwSize = sizeof(found);
    for (BOOL more = Process32FirstW(snapshot.get(), &found); more;
         more = Process32NextW(snapshot.get(), &found)) {
        if (found.th32ParentProcessID == parent &&
            (name == nullptr || lstrcmpiW(found.szExeFile, name) == 0)) {
            return found.th32ProcessID;
        }
    }
    return 0;
}

// The interpreter of this test's script: the cmd.exe this process started.
DWORD FindInterpreter() {
    return FindChild(GetCurrentProcessId(), L"cmd.exe");
}

void EndProcess(DWORD processId) {
    const KernelHandle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, processId));
    EXPECT_TRUE(process) << processId;
    TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), 10000);
}

enum class Order {
    kSecondProgram,         // a second copy of the new program starts while it is on probation
    kInterpreterEnded,      // the interpreter ends while it moves the aside copy back; a later start
    kMoveBackKeepsFailing,  // the program's name stays held past the tries
    kProbationInterrupted   // the interpreter, the watch and the new program end (a logoff); a later start
};

struct OrderCase {
    const char* label;
    Order order;
};

void PrintTo(const OrderCase& orderCase, std::ostream* out) {
    *out << orderCase.label;
}

const OrderCase kOrderCases[] = {
    {"a second program on probation", Order::kSecondProgram},
    {"interpreter ended between the steps", Order::kInterpreterEnded},
    {"move back keeps failing", Order::kMoveBackKeepsFailing},
    {"probation interrupted", Order::kProbationInterrupted},
};

class RollbackOrder : public ScriptFolder, public testing::WithParamInterface<OrderCase> {};

// A new program fails after a while on probation (update_marker's fail-later): whatever happens
// meanwhile, the old program ends up back under its name and running, and the version held.
TEST_P(RollbackOrder, OldProgramComesBackAndTheVersionIsHeld) {
    const Order order = GetParam().order;
    const std::string name = "tilvoro-marker.exe";
    const std::string program = folder_ + "\\" + name;
    const std::string aside = folder_ + "\\" + kAsideFileName;
    const std::string log = folder_ + "\\marker.log";
    const std::string oldProgram = ReadBytes(GetTestDirectory() + "\\update_marker.exe");
    WriteBytes(program, oldProgram);
    WriteBytes(folder_ + "\\" + kUpdateFileName, oldProgram + "version=0.2 mode=fail-later");
    const unsigned long oldSize = GetFileSizeOf(program);
    const unsigned long newSize = GetFileSizeOf(folder_ + "\\" + kUpdateFileName);
    const Started old = StartProcess(program, folder_);
    ASSERT_TRUE(old.process);
    ASSERT_EQ(WaitForLines(log, 1, 60000).size(), 1u) << "the old program did not start";

    char previous[MAX_PATH * 2];
    GetCurrentDirectoryA(sizeof(previous), previous);
    ASSERT_TRUE(SetCurrentDirectoryA(folder_.c_str()));
    ASSERT_TRUE(WriteProbationMark(0.2f));
    ASSERT_TRUE(WriteReplacementScript(Widen(name)));
    std::atomic<bool> ran{false};
    // The current directory stays the folder until the script has ended: the thread starts it there.
    std::thread script([&] { ran = RunReplacementScript(Widen(name), old.id, 0.2f, nullptr); });
    const std::string oldLine = std::to_string(oldSize) + "|" + program + "|" + folder_;
    const std::string newLine = std::to_string(newSize) + "|" + program + "|" + folder_;
    const std::string asideLine = std::to_string(oldSize) + "|" + aside + "|" + folder_;
    std::vector<std::string> expectedLines = {oldLine, newLine};
    EXPECT_EQ(WaitForLines(log, 2, 60000), expectedLines) << "the new program did not start";

    if (order == Order::kSecondProgram) {
        // Not started by the script: it must neither confirm nor remove anything.
        Started second = StartProcess(program, folder_);
        EXPECT_TRUE(second.process);
        expectedLines.push_back(newLine);
        EXPECT_EQ(WaitForLines(log, 3, 60000), expectedLines);
        WriteBytes(folder_ + "\\marker.stop", "x");
        EXPECT_EQ(WaitForSingleObject(second.process.get(), 30000), static_cast<DWORD>(WAIT_OBJECT_0));
        EXPECT_TRUE(Exists(aside)) << "the second program removed the aside copy";
        EXPECT_TRUE(Exists(folder_ + "\\" + kProbationMarkName)) << "the second program removed the mark";
        expectedLines.push_back(oldLine);
    } else if (order == Order::kProbationInterrupted) {
        // As a logoff ends them, mid-probation: the script, the old program's watch and the new
        // program, with the aside copy and the mark left.
        const DWORD interpreter = FindInterpreter();
        const DWORD watch = FindChild(interpreter, Widen(kAsideFileName).c_str());
        const DWORD newProgram = FindChild(watch, Widen(name).c_str());
        ASSERT_NE(newProgram, 0u) << "no new program under the watch";
        EndProcess(interpreter);
        EndProcess(watch);
        EndProcess(newProgram);
        script.join();
        EXPECT_TRUE(Exists(aside));
        EXPECT_TRUE(Exists(folder_ + "\\" + kProbationMarkName));
        // The next start finds the probation cut short: the version counts as failed, and the old
        // program takes over from its aside copy and moves back.
        const Started later = StartProcess(program, folder_);
        EXPECT_TRUE(later.process);
        expectedLines.push_back(newLine);
        expectedLines.push_back(asideLine);
    } else {
        // The name may still be run and read, but not replaced: the move back fails.
        Hold(program, kHoldPastTries, true);
    }
    WriteBytes(folder_ + "\\marker.go", "x");
    const std::string hold = folder_ + "\\" + kHoldFileName;
    if (order == Order::kInterpreterEnded) {
        // Once the watch has ended with the new program's code, the script moves the aside copy
        // back, with the mark still naming the failed version.
        const DWORD interpreter = FindInterpreter();
        const std::wstring watchName = Widen(kAsideFileName);
        for (int i = 0; i < 600 && FindChild(interpreter, watchName.c_str()) != 0; ++i) Sleep(100);
        EXPECT_EQ(FindChild(interpreter, watchName.c_str()), 0u) << "the watch runs on";
        EXPECT_TRUE(Exists(folder_ + "\\" + kProbationMarkName));
        EndProcess(interpreter);
        script.join();
        Release();
        // A later start of the failed version hands over to the old program, which moves back.
        const Started later = StartProcess(program, folder_);
        EXPECT_TRUE(later.process);
        expectedLines.push_back(newLine);
        expectedLines.push_back(asideLine);
    } else if (order == Order::kMoveBackKeepsFailing) {
        // The old program is started from its aside copy; once the name is free, it moves back.
        expectedLines.push_back(asideLine);
        EXPECT_EQ(WaitForLines(log, 3, 120000), expectedLines);
        script.join();
        Release();
    }
    if (script.joinable()) script.join();
    SetCurrentDirectoryA(previous);
    EXPECT_TRUE(ran);
    EXPECT_EQ(WaitForLines(log, expectedLines.size(), 60000), expectedLines);
    for (int i = 0; i < 300 && Exists(aside); ++i) Sleep(100);
    // The program moved back removes the mark just after its move.
    for (int i = 0; i < 100 && Exists(folder_ + "\\" + kProbationMarkName); ++i) Sleep(100);
    EXPECT_EQ(GetFileSizeOf(program), oldSize);
    EXPECT_EQ(ReadBytes(hold), "0.2\r\n");
    for (int i = 0; i < 100 && Exists(folder_ + "\\" + kScriptFileName); ++i) Sleep(100);
    std::set<std::string> expected = {name, "marker.log", "marker.go", kHoldFileName};
    if (order == Order::kSecondProgram) expected.insert("marker.stop");
    EXPECT_EQ(ListFolder(folder_), expected);
}

INSTANTIATE_TEST_SUITE_P(Orders, RollbackOrder, testing::ValuesIn(kOrderCases), NameCase<OrderCase>);

}  // namespace
