// The multi-connection download service: a Download object runs at most one task that
// fetches one file over up to connectionCount ranged HTTP connections and reports what
// happens through the task's event routine.
#pragma once

#include <cstdint>

struct Metalink;

// Event routine: event code, second, third and fourth value, task. The result matters only
// for event 18 (0 rename, 2 continue with the changed save path, anything else give up).
using DownloadEventRoutine = int32_t (*)(int32_t event, intptr_t second, intptr_t third, intptr_t fourth,
                                         intptr_t task);
// The level a status routine is given with each text.
enum StatusLevel : int32_t { kStatusProgress = 0, kStatusSent = 1, kStatusReply = 2, kStatusError = 3 };
// Status routine: connection, time-stamp text, status text, level, task.
using DownloadStatusRoutine = void (*)(intptr_t connection, const char* timeStamp, const char* text,
                                       int32_t level, intptr_t task);

enum DownloadEvent : int32_t {
    kEventFileCreated = 3,
    kEventTaskEnded = 4,
    kEventConnectionStarted = 5,
    kEventSegmentBegun = 6,
    kEventSegmentMovedOn = 7,
    kEventConnectionEnded = 8,
    kEventConnectionGaveUp = 9,
    kEventDataReceived = 16,
    kEventFileExists = 18,
};

constexpr int32_t kTaskFlagDownload = 4096;

// The download settings. Text fields are owned by the record (see SetTaskText); null reads as
// empty. Field order and meaning are fixed: callers fill it field by field.
struct TaskParam {
    int32_t taskFlags;
    char* url;
    char* savePath;
    char* userName;
    char* password;
    int32_t connectionCount;
    int32_t speedLimit;
    int32_t connectTimeout;
    int32_t sendTimeout;
    int32_t receiveTimeout;
    int32_t stopWait;
    int32_t receiveStepSize;
    int32_t sendStepSize;
    DownloadStatusRoutine statusRoutine;
    DownloadEventRoutine eventRoutine;
    char* uploadAltName;
    int32_t ftpTransferType;
    char* binaryExtensions;
    char* proxy;
    char* referer;
    // Further addresses of the same file, one a line ("\n" between them), in the order of
    // preference after url; null: url is the only source. Every source must give the length the
    // first good reply gave; with metalink, the bytes must also match its hashes.
    char* mirrorUrls;
    // The file's size and SHA-256 hashes, whole and by piece (download/metalink.h), or null: the
    // sources are then trusted. Not owned: AddTask copies the record, so the caller may free it
    // once AddTask has returned.
    const Metalink* metalink;
};

struct Download;

// Sets every field of a cleared record to its default.
void SetTaskParamDefaults(TaskParam* param);
// Replaces a text field with a copy of text (null or empty leaves the field null), freeing the old one.
void SetTaskText(char** field, const char* text);
// Frees the record's texts, in field order, and nulls them.
void ReleaseTaskParamTexts(TaskParam* param);

// The service's own waits. The shipped values are the defaults; tests shorten them.
struct DownloadWaits {
    int32_t retryWaitMs;  // pause before a connection tries again (5000)
    int32_t stopStepMs;   // step of a stop's wait for the connections (20)
    int32_t retryLimit;   // tries again per connection before it gives up (999)
};

Download* CreateDownload();
// Sets the waits the object's next task uses.
void SetDownloadWaits(Download* download, const DownloadWaits* waits);
// Lets the object's next tasks fetch https addresses, and follow redirects to them. Without it,
// AddTask refuses an https address and a redirect to one makes the first connection give up.
void AllowSecureAddresses(Download* download);
// Lets the object's next tasks carry a download across tasks and processes. A task whose save
// path names a file keeps a record beside it (the save path followed by ".resume") of which
// bytes are stored and from which server copy; a later task for the same address then fetches
// only what is missing, provided the server's copy is unchanged (checked with If-Range, every
// ranged reply's length, and each validator a ranged reply sends), and otherwise discards both
// and starts from zero. A copy
// without a strong ETag or a Last-Modified date gets no record. A task with a Metalink whole-file
// hash names its file by that hash instead, and lists the pieces it stored and verified: a later
// task with the same hash and size carries it on from any of its sources, whatever its address,
// without If-Range, judging replies by their length, and checks only the pieces not listed (the
// whole file's hash at the end still catches a file altered on disk, which is then discarded). A
// resumed task's first request moves on to the next source as a fresh one's does. A file at the
// save path without a record beside it is treated as without this option (event 18). Without it,
// nothing is kept.
void AllowResume(Download* download);
// Starts a task from a copy of param; false when refused (bad address, a task already held).
bool AddTask(Download* download, const TaskParam* param);
// Stops the task, if any, waiting at most its stopWait for the connections, then frees the
// object. Never waits for the task's control thread; no event reaches freed memory.
void DestroyDownload(Download* download);
// Valid only inside the event routine for kEventTaskEnded: true when the task received every
// byte of a file of known length and was not stopped.
bool IsTaskComplete(intptr_t task);
// Valid only inside the event routine: ends the task as a stop does, for a caller that finds the
// file is not one it wants (its length, its first bytes). Nothing is freed; the connections stop,
// and event 4 follows as for any task cut short.
void EndTask(intptr_t task);
