/*
 * The test harness around the download service. RecordEvent and RecordStatus are the routines the
 * service calls from its own threads; they store into the single global g_eventLog under its mutex
 * and wake waiters on its condition variable. The test thread blocks in WaitForEvent,
 * WaitForTaskEnd or WaitUntil. ResetEventLog is needed before each case because the log is shared.
 * RunTask and RunResumableTask fill a record with FillTestParam, run it on a new Download object
 * with TestWaits, and then destroy that object.
 */
#include "tests/download/event_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

EventLog g_eventLog;

// Also clears holdOnCode and released, so no hold and no earlier release carry over into the next
// case.
void ResetEventLog(int32_t answerForExisting) {
    std::lock_guard<std::mutex> guard(g_eventLog.lock);
    g_eventLog.events.clear();
    g_eventLog.createdPath.clear();
    g_eventLog.ended = false;
    g_eventLog.completeAtEnd = false;
    g_eventLog.answerForExisting = answerForExisting;
    g_eventLog.holdOnCode = 0;
    g_eventLog.released = false;
    g_eventLog.retryReports = 0;
    g_eventLog.lastError.clear();
}

void ReleaseHeldEvent() {
    std::lock_guard<std::mutex> guard(g_eventLog.lock);
    g_eventLog.released = true;
    g_eventLog.changed.notify_all();
}

void RecordStatus(intptr_t, const char* timeStamp, const char* text, int32_t level, intptr_t) {
    if (level != 3) return;
    std::lock_guard<std::mutex> guard(g_eventLog.lock);
    g_eventLog.lastError = text;
    // Every level-3 text replaces lastError. A retry is counted only when the text contains ";
    // retry " and the time stamp is exactly 19 characters long.
    if (std::strstr(text, "; retry ") == nullptr || std::strlen(timeStamp) != 19) return;
    ++g_eventLog.retryReports;
}

bool WaitForEvent(int32_t code, int timeoutMs) {
    std::unique_lock<std::mutex> hold(g_eventLog.lock);
    // The predicate scans every recorded event, so an event logged before this call satisfies it
    // at once.
    return g_eventLog.changed.wait_for(hold, std::chrono::milliseconds(timeoutMs), [code] {
        for (const RecordedEvent& event : g_eventLog.events) {
            if (event.code == code) return true;
        }
        return false;
    });
}

int32_t RecordEvent(int32_t event, intptr_t second, intptr_t third, intptr_t fourth, intptr_t task) {
    std::unique_lock<std::mutex> hold(g_eventLog.lock);
    g_eventLog.events.push_back(
        RecordedEvent{event, second, third, fourth, task, std::this_thread::get_id()});
    // Event 3 hands the save path over as an integer-sized value.
    if (event == kEventFileCreated) {
        // The text behind fourth is copied into createdPath before the routine returns.
        g_eventLog.createdPath = reinterpret_cast<const char*>(fourth);  // NOLINT(performance-no-int-to-ptr)
    }
    if (event == kEventTaskEnded) {
        g_eventLog.ended = true;
        // Holds the task's state as it was when event 4 arrived.
        g_eventLog.completeAtEnd = IsTaskComplete(task);
    }
    g_eventLog.changed.notify_all();
    if (event == g_eventLog.holdOnCode) {
        // wait_for unlocks the mutex while it waits. The test thread can then read the log and
        // call ReleaseHeldEvent while the service's thread stays inside this event. After 20
        // seconds the routine returns even if it was never released.
        g_eventLog.changed.wait_for(hold, std::chrono::seconds(20), [] { return g_eventLog.released; });
    }
    // Only event 18 receives answerForExisting; every other event gets 0.
    return event == kEventFileExists ? g_eventLog.answerForExisting : 0;
}

bool WaitForTaskEnd(int timeoutMs) {
    std::unique_lock<std::mutex> hold(g_eventLog.lock);
    return g_eventLog.changed.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                                       [] { return g_eventLog.ended; });
}

std::vector<RecordedEvent> TakeEvents() {
    std::lock_guard<std::mutex> guard(g_eventLog.lock);
    // Returns a copy, so callers can read it without the lock while the service keeps appending.
    return g_eventLog.events;
}

std::vector<RecordedEvent> EventsWithCode(const std::vector<RecordedEvent>& events, int32_t code) {
    std::vector<RecordedEvent> found;
    for (const RecordedEvent& event : events) {
        if (event.code == code) found.push_back(event);
    }
    return found;
}

TempFolder::TempFolder() {
    static std::atomic<int> counter{0};
    // The steady-clock count and the process-wide counter together keep the names of folders made
    // in the same tick apart.
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    path_ = std::filesystem::temp_directory_path() /
            ("tilvoro-dl-" + std::to_string(stamp) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(path_);
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ignored);
}

std::string TempFolder::AsFolderText() const {
#ifdef _WIN32
    return path_.string() + "\\";
#else
    return path_.string() + "/";
#endif
}

std::string ReadWholeFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    // If the file cannot be opened, nothing is extracted and the result is empty.
    bytes << in.rdbuf();
    return bytes.str();
}

void WriteWholeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void FillTestParam(TaskParam* param, const std::string& url, const std::string& savePath,
                   int32_t connections) {
    // The record is zeroed first, so every field the defaults leave alone starts at zero.
    std::memset(param, 0, sizeof(*param));
    SetTaskParamDefaults(param);
    param->taskFlags = kTaskFlagDownload;
    SetTaskText(&param->url, url.c_str());
    SetTaskText(&param->savePath, savePath.c_str());
    param->connectionCount = connections;
    param->connectTimeout = 5000;
    param->sendTimeout = 5000;
    param->receiveTimeout = 5000;
    param->eventRoutine = RecordEvent;
}

void RunTask(const std::string& url, const std::string& savePath, int connections, bool secure,
             const std::string& proxy) {
    TaskParam param;
    FillTestParam(&param, url, savePath, connections);
    param.statusRoutine = RecordStatus;
    SetTaskText(&param.proxy, proxy.c_str());
    Download* download = CreateDownload();
    const DownloadWaits waits = TestWaits();
    SetDownloadWaits(download, &waits);
    if (secure) AllowSecureAddresses(download);
    const bool added = AddTask(download, &param);
    ReleaseTaskParamTexts(&param);
    EXPECT_TRUE(added) << url;
    if (added) {
        EXPECT_TRUE(WaitForTaskEnd(60000)) << url;
    }
    DestroyDownload(download);
}

DownloadWaits TestWaits() {
    return DownloadWaits{20, 20, 3};
}

bool WaitUntil(const std::function<bool()>& condition, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        // The condition is tested before each deadline check, so even a timeout of 0 evaluates it
        // once.
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

int64_t CountReceived() {
    int64_t received = 0;
    for (const RecordedEvent& event : EventsWithCode(TakeEvents(), kEventDataReceived))
        received += event.third;
    return received;
}

bool RunResumableTask(const std::string& url, const std::string& savePath, int32_t connections,
                      const std::function<bool()>& stopAt, int timeoutMs, const Metalink* metalink) {
    ResetEventLog(0);
    TaskParam param;
    FillTestParam(&param, url, savePath, connections);
    param.statusRoutine = RecordStatus;
    param.metalink = metalink;
    Download* download = CreateDownload();
    const DownloadWaits waits = TestWaits();
    SetDownloadWaits(download, &waits);
    AllowResume(download);
    const bool added = AddTask(download, &param);
    ReleaseTaskParamTexts(&param);
    // With stopAt, DestroyDownload can run while the task is still going. The second
    // WaitForTaskEnd then passes only if event 4 has been recorded by then, and the whole call can
    // wait up to twice timeoutMs.
    const bool reached = added && (stopAt ? WaitUntil(stopAt, timeoutMs) : WaitForTaskEnd(timeoutMs));
    DestroyDownload(download);
    return reached && WaitForTaskEnd(timeoutMs);
}
