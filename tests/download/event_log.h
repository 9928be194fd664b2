// Records the events of the download service for the tests. The event routine has no context
// argument, so the log is one global record, reset by each test.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "download/download.h"

struct RecordedEvent {
    int32_t code;
    int64_t second;
    int64_t third;
    int64_t fourth;
    intptr_t task;
    std::thread::id thread;
};

struct EventLog {
    std::mutex lock;  // guards everything below: the service's threads write, the test reads
    std::condition_variable changed;
    std::vector<RecordedEvent> events;
    std::string createdPath;  // event 3's save path, copied while it is valid
    bool ended = false;
    bool completeAtEnd = false;
    int32_t answerForExisting = 0;  // the result returned for event 18
    int32_t holdOnCode = 0;         // the routine waits inside this event until released
    bool released = false;
    int retryReports = 0;   // status texts of level 3 that announce a retry
    std::string lastError;  // the last status text of level 3
};

extern EventLog g_eventLog;

// Clears the log for a new case.
void ResetEventLog(int32_t answerForExisting);
// The event routine the tests hand to the service.
int32_t RecordEvent(int32_t event, intptr_t second, intptr_t third, intptr_t fourth, intptr_t task);
// Lets a routine held inside holdOnCode return.
void ReleaseHeldEvent();
// The status routine the tests hand to the service.
void RecordStatus(intptr_t connection, const char* timeStamp, const char* text, int32_t level, intptr_t task);
// Waits until event 4 has been recorded; false when it did not come in time.
bool WaitForTaskEnd(int timeoutMs);
// Waits until an event with the code has been recorded.
bool WaitForEvent(int32_t code, int timeoutMs);
std::vector<RecordedEvent> TakeEvents();
std::vector<RecordedEvent> EventsWithCode(const std::vector<RecordedEvent>& events, int32_t code);

// A fresh empty folder for one case, removed with its contents afterwards.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& Path() const { return path_; }
    // The folder as a save path ending in the platform's separator.
    std::string AsFolderText() const;
    std::string FileText(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

std::string ReadWholeFile(const std::filesystem::path& path);
void WriteWholeFile(const std::filesystem::path& path, const std::string& bytes);

// A record with the defaults, the test routine, and the given address and save path.
void FillTestParam(TaskParam* param, const std::string& url, const std::string& savePath,
                   int32_t connections);
// Runs one task to its end with the status routine and TestWaits; the object allows https when
// secure; through proxy when one is given.
void RunTask(const std::string& url, const std::string& savePath, int connections, bool secure,
             const std::string& proxy = "");
// Waits short enough for tests: retries 20 ms apart, three of them.
DownloadWaits TestWaits();

// Waits until condition holds, looking every few milliseconds; false when it did not in time.
bool WaitUntil(const std::function<bool()>& condition, int timeoutMs);
// The bytes of the events 16 recorded so far.
int64_t CountReceived();
// Runs one task of an object that allows resume (test waits, the test routines), after resetting
// the log. With stopAt, the object is destroyed as the program's exit does once stopAt holds;
// otherwise the task runs to its end. False when the task was refused, stopAt never held, or
// event 4 did not come in time. The task checks the file against metalink when one is given.
bool RunResumableTask(const std::string& url, const std::string& savePath, int32_t connections,
                      const std::function<bool()>& stopAt, int timeoutMs, const Metalink* metalink = nullptr);
