// A task's state as its threads share it, and the routines the engine's three parts share:
// download.cpp runs the task's threads, its segments and its events; first_request.cpp the first
// connection's request, which settles the file; task_sources.cpp which of the file's addresses
// each connection asks. Nothing outside the engine includes this.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "download/address.h"
#include "download/chunked_body.h"
#include "download/connection_end.h"
#include "download/copy_check.h"
#include "download/download.h"
#include "download/file_io.h"
#include "download/metalink.h"
#include "download/net.h"
#include "download/piece_ledger.h"
#include "download/proxy_rules.h"
#include "download/reply.h"
#include "download/reply_meaning.h"
#include "download/request.h"
#include "download/resume_record.h"
#include "download/source_plan.h"
#include "download/stream.h"

namespace task_engine {

using Clock = std::chrono::steady_clock;

struct Settings {
    int32_t taskFlags;
    std::string url;
    std::string savePath;
    int32_t connectionCount;
    int32_t speedLimit;
    int32_t connectTimeout;
    int32_t sendTimeout;
    int32_t receiveTimeout;
    int32_t stopWait;
    int32_t receiveStepSize;
    DownloadStatusRoutine statusRoutine;
    DownloadEventRoutine eventRoutine;
    std::string proxy;
    std::string referer;
    std::vector<std::string> mirrors;          // further addresses of the file, in the order given
    std::shared_ptr<const Metalink> metalink;  // the file's size and hashes; null: none
};

// Where the file's bytes are fetched from, as the first connection's requests settled it.
struct FileSource {
    Address address;
    std::string referer;
    // Set by the redirect that led to address; goes with every request to it. Empty: none.
    std::string cookie;
    NetAddress server;
};

// One of the file's addresses, as the connections share it.
struct Source {
    std::string url;  // the address as the task was given it
    FileSource file;
    bool resolved = false;  // file.server holds the address's resolution
    bool usable = true;     // not put aside
    bool busy = false;      // answered 503 or 429; free again when one of its connections leaves
    bool replied = false;   // validators hold those of its first good reply
    CopyValidators validators;
    int connections = 0;
    int64_t rate = 0;  // bytes per second of the last request measured there
};

struct TaskState;

struct Connection {
    TaskState* task = nullptr;
    bool first = false;
    // The segment this connection holds; changed only by this connection's thread.
    int segment = -1;
    int source = -1;  // the source it asks now; -1: it chooses one at its next request
    int retries = 0;
    NetStream stream;
    int64_t receivedSinceRequest = 0;
    Clock::time_point requestAt;  // when the last request went out
    int64_t rate = 0;             // bytes per second its last request brought; 0: none yet
    // Just past the last byte the open stream's reply carries; -1: to the end of the file.
    int64_t askedEnd = -1;
    // The open stream's reply comes in chunks, whose framing the decoder takes out.
    bool chunked = false;
    ChunkedBody chunks;
    // The buffer's first pendingBytes bytes are received but not yet stored, and belong at the
    // segment's first missing byte.
    std::vector<char> buffer;
    size_t pendingBytes = 0;
    std::thread thread;
};

// Every field is read and written under the task's lock, but next, which its holder also reads
// without it.
struct Segment {
    int64_t start;
    // Just past the last byte; a connection that takes over part of the rest moves it down to
    // where its own range begins, never below received.
    int64_t end;
    int64_t next;                // first missing byte; written only by the holder
    bool held;                   // a connection holds it, or one is about to be started for it
    bool reserved;               // held for a further connection the control thread has yet to start
    int64_t received;            // first byte the holder has not received: next and the bytes in its buffer
    Clock::time_point askedAt;   // when the holder's request went out; none before
    int64_t receivedSinceAsked;  // bytes the holder has received since
};

enum class NoteKind { kEvent, kSpawn, kFinish };

struct Note {
    NoteKind kind;
    int32_t code;
    int64_t second;
    int64_t third;
    int64_t fourth;
};

// The part of a Download object that its task's control thread may still reach (download.cpp).
struct Owner;

struct TaskState {
    // Filled by AddTask before any thread starts and never changed: every thread reads them freely.
    Settings settings{};
    // What the task's record names the file by: the Metalink's whole-file hash where there is one.
    FileIdentity identity;
    DownloadWaits waits{};
    bool allowSecure = false;
    bool allowResume = false;  // the task keeps a resume record beside a save file it names
    // Every connection goes through proxy when viaProxy: plain HTTP asked for in absolute form,
    // https through a tunnel.
    bool viaProxy = false;
    Address firstAddress;
    ProxyServer proxy;
    std::weak_ptr<Owner> owner;

    // Marked (under lock, so condition waits see it) by destroy and by the control thread;
    // watched by the socket waits of the connection threads. Its wake is opened by AddTask
    // before any thread starts and closed with the state, after every thread has let go.
    NetStop stop;
    std::atomic<bool> destroyed{false};

    // Guards everything below up to the first connection's results: the connection threads,
    // the control thread and destroy all touch these.
    std::mutex lock;
    std::condition_variable noteSignal;  // the control thread waits for notes or the last end
    std::condition_variable wakeSignal;  // retry and speed waits, cut short by a stop
    std::vector<Note> notes;
    bool urgentNote = false;     // a note other than event 16 is queued: deliver it at once
    bool controlPacing = false;  // the control thread wakes by itself within kDataNoteDelay
    bool queueClosed = false;
    int activeConnections = 0;
    // Grows when a connection takes over part of another's rest: a deque, so that each holder's
    // reference to its own segment stays valid.
    std::deque<Segment> segments;
    // The file's addresses: the first is the task's own as its redirects settle it (filled when
    // the file is created), the others come from mirrorUrls. Sized by AddTask, never resized.
    std::vector<Source> sources;
    // With piece hashes: each piece's check and the sources that stored bytes of it; no pieces
    // without.
    PieceLedger pieces;
    // Counts the segments let go of, so that a connection waiting to take over looks again.
    int64_t segmentChanges = 0;
    int64_t replyLength = 0;
    int64_t storedCount = 0;  // bytes the connections have written to the file
    bool writeFailed = false;
    // A reply showed that the server's copy changed under the task, which then stops: it never
    // completes, and a resumable task's file is discarded.
    bool copyChanged = false;

    // The first connection's results: written by it under the lock before it posts event 3 and
    // the request for further connections, never changed afterwards. Read by the first
    // connection itself, by the connections the control thread starts after taking that
    // request (the lock and the thread start order those reads after the writes), and by the
    // control thread once every connection has been joined.
    FileSource source;
    int64_t fileLength = -1;
    FileHandle file = kNoFile;
    // A resumable task whose copy has a usable validator, or is named by its hash.
    bool keepsRecord = false;
    std::string savePathUsed;
    CopyValidators validators;
    std::string validatorSource;  // as the record's: that source's address where it is not url
    // The source whose validators are the task's: the one whose reply fixed the file, or the one the
    // record names; -1: none.
    int firstSource = 0;

    // Serialises record updates (control thread, destroy) with the file's close at the end.
    // Taken before lock, never inside it.
    std::mutex recordLock;

    // Control thread only.
    std::vector<std::unique_ptr<Connection>> connections;
    Clock::time_point nextRecordAt;
    bool complete = false;  // read by IsTaskComplete inside event 4, on the control thread

    TaskState() = default;
    TaskState(const TaskState&) = delete;
    TaskState& operator=(const TaskState&) = delete;
    ~TaskState() { CloseNetStop(&stop); }
};

enum class Outcome { kContinue, kRetry, kEnded, kGaveUp };

// What stopped a connection's request or its reply, and its name for status texts (empty: it has
// been told).
struct Failure {
    Setback setback;
    std::string why;
};

// The task and a connection as the event routine and status texts name them.
intptr_t TaskValue(TaskState* task);
int64_t ConnectionValue(Connection* connection);

void Report(TaskState* task, Connection* connection, int32_t level, const std::string& text);

// Queues a note for the control thread. Caller holds task->lock.
void PushNoteLocked(TaskState* task, const Note& note);

// Closes the connection's stream after a failure and does as the rule says: waits and retries,
// ends, or gives up.
Outcome Conclude(TaskState* task, Connection* connection, const Failure& failure);

// The schemes the engine fetches from: http, and https where the object allows it.
bool CanFetch(const TaskState* task, AddressScheme scheme);

// Connects (to the proxy, when the task has one), sends the request and reads the reply header;
// body receives the bytes read past it. False, with what failed, when no reply came.
bool Exchange(TaskState* task, Connection* connection, const Address& address, const RequestOptions& options,
              bool resolve, NetAddress* server, ReplyHeader* reply, std::string* body, Failure* failure);

// Checks each piece against its hash as soon as its bytes are stored. A piece that fails is
// fetched again (a free segment of its own), and the source that sent it is put aside.
void CheckStoredPieces(TaskState* task, Connection* connection, const std::vector<int64_t>& pieces);

// Whether the task's file is named by its hash: its record then carries no validators, and no
// range is asked on condition (pieces and the whole file are checked by hash).
bool IsNamedByHash(const TaskState* task);

// A record of the task's file, missing nothing yet: named by its hash (with the piece length its
// verified pieces are counted in), or by its address and the validators of the source whose reply
// fixed it.
ResumeRecord MakeTaskRecord(const TaskState* task, int64_t length, const CopyValidators& validators,
                            const std::string& validatorSource);

// Stores the body bytes that came with a reply's header, and notes how the reply is framed and
// where it ends.
Outcome TakeReplyBody(TaskState* task, Connection* connection, const ReplyHeader& reply, std::string* body);

// first_request.cpp

// The first connection: the first piece (or, with a record, the range from its first missing
// byte), redirects, the length, the file.
Outcome RunFirstRequest(TaskState* task, Connection* connection);

// task_sources.cpp

// The request options for source; rangeStart -1 asks for the whole file, rangeEnd (just past the
// last byte; -1: none) closes the range, and ifRange (with a range) makes it depend on the copy.
RequestOptions MakeRequestOptions(const FileSource& source, int64_t rangeStart, int64_t rangeEnd,
                                  const std::string& ifRange);

// The task's own address, before any redirect.
FileSource MakeFirstSource(const TaskState* task);

// The connection no longer asks its source, which takes a connection again. Caller holds task->lock.
void LeaveSourceLocked(TaskState* task, Connection* connection);

// The connection joins the source for its next request (kContinue). While every source left is
// busy it frees them all and waits as for a failed connection (what Conclude says); with none
// left it gives up.
Outcome JoinNextSource(TaskState* task, Connection* connection);

// Whether a source other than the connection's is left. Caller holds task->lock.
bool HasOtherSourceLocked(const TaskState* task, const Connection* connection);

// Whether the connection's source was put aside (its piece failed) while it was receiving: it
// then stores what it holds and leaves it, so that it asks another for the rest. Caller holds
// task->lock.
bool IsSourcePutAsideLocked(const TaskState* task, const Connection* connection);

// The connection leaves its source, which a busy answer makes busy and any other verdict puts
// aside. Caller holds task->lock.
void SetSourceAsideLocked(TaskState* task, Connection* connection, SourceReply verdict);

// Tells why the connection left its source; why is empty when the failure has been told.
void ReportSourceAside(TaskState* task, Connection* connection, const std::string& host,
                       const std::string& why, SourceReply verdict);

// Why a source's reply sets it aside, for status texts; from as for DescribeUnusableReply.
std::string DescribeSetAside(const std::string& host, const ReplyHeader& reply, int64_t from,
                             ReplyMeaning meaning);

}  // namespace task_engine
