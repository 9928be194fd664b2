// tilvoro-get: runs one download task from the command line, for people and benchmarks.
// http and https addresses; a failure names the service's last error (a refused certificate,
// for one). One file may come from several addresses at once: several URLs before SAVE_PATH, or
// a Metalink v4 file (-M) that names them with the file's size and SHA-256 hashes, which the
// bytes must then match; several URLs alone are trusted to serve the same bytes. The proxy is
// --proxy's, else that of http_proxy (lower-case only) or https_proxy (or HTTPS_PROXY) for the
// first address's scheme, unless no_proxy (or NO_PROXY) names its host.
// With -c (--continue) an interrupted download is carried on where it stopped: the service keeps
// a record beside the save file while it runs (SAVE_PATH.resume).
// Exit codes: 0 every byte received, 1 incomplete or failed, 2 bad usage, a refused address, an
// unusable Metalink file or an unusable proxy; 130 after an interrupt (SIGINT), which stops the task and
// keeps what it stored.
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "download/address.h"
#include "download/download.h"
#include "download/file_io.h"
#include "download/metalink.h"
#include "download/proxy_rules.h"

#ifdef _WIN32
#include <io.h>
#define IsTerminal(file) (_isatty(_fileno(file)) != 0)
#else
#include <unistd.h>
#define IsTerminal(file) (isatty(fileno(file)) != 0)
#endif

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kUsage[] =
    "usage: tilvoro-get [-c|--continue] [-n CONNECTIONS] [-s STEP_BYTES] [-l BYTES_PER_S] "
    "[-t RECEIVE_TIMEOUT_MS] [--proxy HOST[:PORT]] {URL [URL...] | -M|--metalink FILE} SAVE_PATH";
// Progress lines are redrawn at most this often.
constexpr auto kRedrawInterval = std::chrono::milliseconds(200);
// How often the main thread looks for an interrupt while it waits for the task.
constexpr auto kInterruptPoll = std::chrono::milliseconds(50);
// Exit code after an interrupt, as shells report a process ended by SIGINT.
constexpr int kInterruptedExit = 130;

// Set by the SIGINT handler, read by the main thread's wait: a signal handler may only store.
volatile std::sig_atomic_t g_interrupted = 0;

void OnInterrupt(int /*signal*/) {
    g_interrupted = 1;
}

// The task's progress. Written by the service's control thread inside the event routine (and
// by the first connection's thread for event 18, which touches none of it), lastError by the
// connection threads inside the status routine; read by the main thread after event 4 has set
// taskEnded. The lock makes the hand-over explicit.
struct Progress {
    std::mutex lock;
    std::condition_variable ended;
    bool taskEnded = false;
    bool complete = false;
    int64_t length = -1;
    int64_t received = 0;
    int64_t endValue = 0;
    int active = 0;
    int gaveUp = 0;
    std::string savePath;
    std::string lastError;
    Clock::time_point start;
    Clock::time_point lastDraw;
    bool showProgress = false;
};

Progress g_progress;

struct Options {
    int32_t connections = 1;
    int32_t stepSize = 20480;
    int32_t speedLimit = 0;
    int32_t receiveTimeout = 20000;
    bool resume = false;
    const char* proxy = nullptr;  // null: the variables choose; empty: direct
    const char* metalinkPath = nullptr;
    std::vector<std::string> urls;  // the file's addresses, the most preferred first
    const char* savePath = nullptr;
};

bool ParseNumber(const char* text, int32_t lowest, int32_t* value) {
    char* end = nullptr;
    const long number = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || number < lowest || number > 0x7FFFFFFF) return false;
    *value = static_cast<int32_t>(number);
    return true;
}

struct Flag {
    const char* name;
    int32_t lowest;
    int32_t Options::*field;
};

const Flag kFlags[] = {
    {"-n", 1, &Options::connections},
    {"-s", 1, &Options::stepSize},
    {"-l", 0, &Options::speedLimit},
    {"-t", 1, &Options::receiveTimeout},
};

bool ParseOptions(int argc, char** argv, Options* options) {
    int at = 1;
    while (at < argc && argv[at][0] == '-' && argv[at][1] != '\0') {
        if (std::strcmp(argv[at], "-c") == 0 || std::strcmp(argv[at], "--continue") == 0) {
            options->resume = true;
            ++at;
            continue;
        }
        if (std::strcmp(argv[at], "--proxy") == 0 && at + 1 < argc) {
            options->proxy = argv[at + 1];
            at += 2;
            continue;
        }
        if ((std::strcmp(argv[at], "-M") == 0 || std::strcmp(argv[at], "--metalink") == 0) && at + 1 < argc) {
            options->metalinkPath = argv[at + 1];
            at += 2;
            continue;
        }
        const Flag* flag = nullptr;
        for (const Flag& candidate : kFlags) {
            if (std::strcmp(argv[at], candidate.name) == 0) flag = &candidate;
        }
        if (flag == nullptr || at + 1 >= argc ||
            !ParseNumber(argv[at + 1], flag->lowest, &(options->*flag->field))) {
            return false;
        }
        at += 2;
    }
    // A Metalink file names the addresses; otherwise one or more come before the save path, at most
    // as many as a Metalink file may name.
    const int addresses = argc - at - 1;
    if (options->metalinkPath != nullptr
            ? addresses != 0
            : addresses < 1 || static_cast<size_t>(addresses) > kMaxMetalinkUrls) {
        return false;
    }
    options->urls.assign(argv + at, argv + argc - 1);
    options->savePath = argv[argc - 1];
    return true;
}

// Reads the Metalink file into *metalink and its addresses into the options; false after saying why.
bool ReadMetalinkFile(Options* options, Metalink* metalink) {
    std::string text;
    if (!ReadSmallFile(options->metalinkPath, kMaxMetalinkSize, &text)) {
        (void)std::fprintf(stderr,
                           "tilvoro-get: cannot read the Metalink file %s (missing, or over %lld bytes)\n",
                           options->metalinkPath, static_cast<long long>(kMaxMetalinkSize));
        return false;
    }
    const MetalinkError error = ParseMetalink(text.data(), text.size(), metalink);
    if (error != MetalinkError::kNone) {
        (void)std::fprintf(stderr, "tilvoro-get: unusable Metalink file %s: %s\n", options->metalinkPath,
                           DescribeMetalinkError(error));
        return false;
    }
    for (const MetalinkSource& source : metalink->sources) options->urls.push_back(source.url);
    return true;
}

// The addresses after the first, one a line, as the task takes them.
std::string JoinMirrorUrls(const std::vector<std::string>& urls) {
    std::string lines;
    for (size_t i = 1; i < urls.size(); ++i) lines += (i > 1 ? "\n" : "") + urls[i];
    return lines;
}

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Caller holds g_progress.lock.
void DrawProgressLocked(bool last) {
    const double seconds = SecondsSince(g_progress.start);
    const double speed = seconds > 0 ? static_cast<double>(g_progress.received) / seconds : 0;
    const double percent = g_progress.length > 0 ? 100.0 * static_cast<double>(g_progress.received) /
                                                       static_cast<double>(g_progress.length)
                                                 : 0;
    (void)std::printf("\r%lld / %lld bytes  %5.1f%%  %8.2f MiB/s  %d connections ",
                      static_cast<long long>(g_progress.received), static_cast<long long>(g_progress.length),
                      percent, speed / (1024.0 * 1024.0), g_progress.active);
    if (last) (void)std::printf("\n");
    (void)std::fflush(stdout);
}

int32_t OnGetEvent(int32_t event, intptr_t /*second*/, intptr_t third, intptr_t fourth, intptr_t task) {
    if (event == kEventFileExists) return 0;
    std::lock_guard<std::mutex> guard(g_progress.lock);
    switch (event) {
        case kEventFileCreated:
            g_progress.length = third;
            // Event 3 hands the save path over as an integer-sized value.
            g_progress.savePath = reinterpret_cast<const char*>(fourth);  // NOLINT(performance-no-int-to-ptr)
            break;
        case kEventConnectionStarted:
            ++g_progress.active;
            break;
        case kEventConnectionEnded:
            --g_progress.active;
            break;
        case kEventConnectionGaveUp:
            --g_progress.active;
            ++g_progress.gaveUp;
            break;
        case kEventDataReceived:
            g_progress.received += third;
            if (g_progress.showProgress && Clock::now() - g_progress.lastDraw >= kRedrawInterval) {
                g_progress.lastDraw = Clock::now();
                DrawProgressLocked(false);
            }
            break;
        case kEventTaskEnded:
            g_progress.endValue = third;
            g_progress.complete = IsTaskComplete(task);
            g_progress.taskEnded = true;
            if (g_progress.showProgress) DrawProgressLocked(true);
            g_progress.ended.notify_all();
            break;
        default:
            break;
    }
    return 0;
}

void OnGetStatus(intptr_t /*connection*/, const char* /*timeStamp*/, const char* text, int32_t level,
                 intptr_t /*task*/) {
    if (level != kStatusError) return;
    std::lock_guard<std::mutex> guard(g_progress.lock);
    g_progress.lastError = text;
}

// The proxy for the first address, as the options and the variables choose it; empty: direct.
std::string ChooseAddressProxy(const Options& options) {
    Address address;
    if (!ParseAddress(options.urls.front(), &address)) return std::string();
    const ProxyVariables variables = {
        std::getenv("http_proxy"),
        std::getenv("https_proxy") != nullptr ? std::getenv("https_proxy") : std::getenv("HTTPS_PROXY"),
        std::getenv("no_proxy") != nullptr ? std::getenv("no_proxy") : std::getenv("NO_PROXY")};
    const char* scheme = address.scheme == AddressScheme::kHttps ? "https" : "http";
    return ChooseProxy(options.proxy, variables, scheme, address.hostName);
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, &options)) {
        (void)std::fprintf(stderr, "%s\n", kUsage);
        return 2;
    }
    Metalink metalink;
    if (options.metalinkPath != nullptr && !ReadMetalinkFile(&options, &metalink)) return 2;
    // Each address as the service reads the first, so that a bad one among the others is refused too.
    for (const std::string& url : options.urls) {
        Address address;
        if (!ParseAddress(url, &address)) {
            (void)std::fprintf(stderr, "tilvoro-get: refused address: %s\n", url.c_str());
            return 2;
        }
    }
    const std::string proxy = ChooseAddressProxy(options);
    ProxyServer proxyServer;
    if (!proxy.empty() && !ParseProxyServer(proxy, &proxyServer)) {
        (void)std::fprintf(stderr, "tilvoro-get: unusable proxy: %s\n", proxy.c_str());
        return 2;
    }
    TaskParam param;
    std::memset(&param, 0, sizeof(param));
    SetTaskParamDefaults(&param);
    param.taskFlags = kTaskFlagDownload;
    SetTaskText(&param.url, options.urls.front().c_str());
    SetTaskText(&param.mirrorUrls, JoinMirrorUrls(options.urls).c_str());
    if (options.metalinkPath != nullptr) param.metalink = &metalink;
    SetTaskText(&param.savePath, options.savePath);
    param.connectionCount = options.connections;
    param.receiveStepSize = options.stepSize;
    param.speedLimit = options.speedLimit;
    param.receiveTimeout = options.receiveTimeout;
    param.eventRoutine = OnGetEvent;
    param.statusRoutine = OnGetStatus;
    SetTaskText(&param.proxy, proxy.c_str());
    {
        std::lock_guard<std::mutex> guard(g_progress.lock);
        g_progress.start = Clock::now();
        g_progress.showProgress = IsTerminal(stdout);
    }
    Download* download = CreateDownload();
    AllowSecureAddresses(download);
    if (options.resume) AllowResume(download);
    const bool added = AddTask(download, &param);
    ReleaseTaskParamTexts(&param);
    if (!added) {
        DestroyDownload(download);
        (void)std::fprintf(stderr, "tilvoro-get: refused address: %s\n", options.urls.front().c_str());
        return 2;
    }
    (void)std::signal(SIGINT, OnInterrupt);
    std::unique_lock<std::mutex> hold(g_progress.lock);
    while (!g_progress.ended.wait_for(hold, kInterruptPoll, [] { return g_progress.taskEnded; })) {
        if (g_interrupted == 0) continue;
        // Stopping the task stores what has arrived (and, with -c, records it for the next run).
        const std::string savePath = g_progress.savePath;
        hold.unlock();
        DestroyDownload(download);
        // The stopped task still ends with event 4, which touches g_progress: wait for it.
        hold.lock();
        g_progress.ended.wait(hold, [] { return g_progress.taskEnded; });
        (void)std::fprintf(stderr, "\ntilvoro-get: interrupted%s%s\n", savePath.empty() ? "" : ": ",
                           savePath.c_str());
        return kInterruptedExit;
    }
    const bool complete = g_progress.complete;
    const double seconds = SecondsSince(g_progress.start);
    const long long received = static_cast<long long>(g_progress.received);
    const long long endValue = static_cast<long long>(g_progress.endValue);
    const std::string savePath = g_progress.savePath;
    const std::string lastError = g_progress.lastError.empty() ? "" : ": " + g_progress.lastError;
    hold.unlock();
    DestroyDownload(download);
    if (complete) {
        (void)std::printf("%s: %lld bytes in %.3f s\n", savePath.c_str(), endValue, seconds);
        return 0;
    }
    if (savePath.empty()) {
        (void)std::fprintf(stderr, "tilvoro-get: failed: no file (reply length %lld)%s\n", endValue,
                           lastError.c_str());
    } else {
        (void)std::fprintf(stderr, "tilvoro-get: incomplete: %lld of %lld bytes received into %s%s\n",
                           received, endValue, savePath.c_str(), lastError.c_str());
    }
    return 1;
}
