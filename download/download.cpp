// The task engine: one control thread per task delivers the events; connection threads fetch
// the segments and write them at their positions in the save file.
//
// Lifetime: a task's state is shared (shared_ptr) by its Download object and its control
// thread. Destroy drops the object's share and returns; the control thread keeps the state
// alive until after event 4 and joins every connection thread before it lets go, so no thread
// of the service ever uses a freed object.
#include "download/download.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "download/address.h"
#include "download/chunked_body.h"
#include "download/connection_end.h"
#include "download/copy_check.h"
#include "download/file_io.h"
#include "download/file_name.h"
#include "download/metalink.h"
#include "download/net.h"
#include "download/piece_ledger.h"
#include "download/proxy_rules.h"
#include "download/range_plan.h"
#include "download/receive_step.h"
#include "download/reply.h"
#include "download/reply_meaning.h"
#include "download/request.h"
#include "download/resume_record.h"
#include "download/source_plan.h"
#include "download/stream.h"
#include "download/time_stamp.h"

namespace {

constexpr DownloadWaits kShippedWaits = {5000, 20, 999};
// A chain of redirects longer than this is taken as a loop.
constexpr int kMaxRedirects = 10;
constexpr int32_t kDefaultStepSize = 20480;
constexpr size_t kHeaderReadSize = 4096;
// Received steps gather in the connection's buffer up to this size before they go to the file
// in one write: many small writes to one file from several threads contend for it.
constexpr size_t kWriteBatchSize = size_t{256} * 1024;
// Data notes wait at most this long for the control thread: a stream of receive steps then
// costs one wake of that thread per interval instead of one per step.
constexpr auto kDataNoteDelay = std::chrono::milliseconds(20);
// How often a resumable task's record is brought up to date while data arrives. Each update
// flushes the file and rewrites a small record, so its cost is bounded by the interval; a killed
// process loses at most this long's worth of data (a stop writes the record once more).
constexpr auto kRecordInterval = std::chrono::seconds(1);
// A silent connection looks this often whether another has taken over the rest it waits for.
constexpr int kTakenCheckMs = 250;

using Clock = std::chrono::steady_clock;

// The task's copy of a record text: CR and LF dropped, null read as empty.
std::string CopyWithoutLineEnds(const char* text) {
    std::string copy;
    if (text == nullptr) return copy;
    for (const char* at = text; *at != '\0'; ++at) {
        if (*at != '\r' && *at != '\n') copy += *at;
    }
    return copy;
}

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

// The part of a Download object that its task's control thread may still reach.
struct Owner {
    std::mutex lock;  // guards task: the owner's caller and the control thread at its end
    std::shared_ptr<TaskState> task;
    DownloadWaits waits = kShippedWaits;  // caller's thread only
    bool allowSecure = false;             // caller's thread only
    bool allowResume = false;             // caller's thread only
};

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

intptr_t TaskValue(TaskState* task) {
    return reinterpret_cast<intptr_t>(task);
}
int64_t ConnectionValue(Connection* connection) {
    return static_cast<int64_t>(reinterpret_cast<intptr_t>(connection));
}

void Report(TaskState* task, Connection* connection, int32_t level, const std::string& text) {
    if (task->settings.statusRoutine == nullptr) return;
    task->settings.statusRoutine(reinterpret_cast<intptr_t>(connection), MakeLocalTimeStamp().c_str(),
                                 text.c_str(), level, TaskValue(task));
}

// Caller holds task->lock.
void PushNoteLocked(TaskState* task, const Note& note) {
    if (task->queueClosed) return;
    const bool wasEmpty = task->notes.empty();
    task->notes.push_back(note);
    if (note.kind != NoteKind::kEvent || note.code != kEventDataReceived) {
        if (!task->urgentNote) task->noteSignal.notify_one();
        task->urgentNote = true;
    } else if (wasEmpty && !task->controlPacing) {
        task->noteSignal.notify_one();
    }
}

void PostEvent(TaskState* task, int32_t code, int64_t second, int64_t third, int64_t fourth) {
    std::lock_guard<std::mutex> guard(task->lock);
    PushNoteLocked(task, Note{NoteKind::kEvent, code, second, third, fourth});
}

void Deliver(TaskState* task, const Note& note) {
    if (task->settings.eventRoutine == nullptr) return;
    task->settings.eventRoutine(note.code, static_cast<intptr_t>(note.second),
                                static_cast<intptr_t>(note.third), static_cast<intptr_t>(note.fourth),
                                TaskValue(task));
}

// Waits until the time has passed or the task is stopping; true when stopping.
bool WaitUnlessStopped(TaskState* task, Clock::duration wait) {
    std::unique_lock<std::mutex> hold(task->lock);
    return task->wakeSignal.wait_for(hold, wait, [task] { return task->stop.marked.load(); });
}

// Closes the connection's stream after a failure and does as the rule says: waits and retries,
// ends, or gives up.
Outcome Conclude(TaskState* task, Connection* connection, const Failure& failure) {
    CloseStream(&connection->stream);
    const ConnectionStep step = DecideConnectionStep(failure.setback, connection->receivedSinceRequest,
                                                     connection->retries, task->waits.retryLimit);
    if (step == ConnectionStep::kEnd) return Outcome::kEnded;
    if (step == ConnectionStep::kGiveUp) {
        if (!failure.why.empty()) Report(task, connection, kStatusError, failure.why + "; giving up");
        return Outcome::kGaveUp;
    }
    ++connection->retries;
    Report(task, connection, kStatusError, failure.why + "; retry " + std::to_string(connection->retries));
    std::unique_lock<std::mutex> hold(task->lock);
    // Another connection may take over the whole rest meanwhile: then there is nothing to retry.
    const auto taken = [task, connection] {
        if (connection->segment < 0) return false;
        const Segment& segment = task->segments[static_cast<size_t>(connection->segment)];
        return segment.end <= segment.received;
    };
    if (task->wakeSignal.wait_for(hold, std::chrono::milliseconds(task->waits.retryWaitMs),
                                  [task, &taken] { return task->stop.marked.load() || taken(); }) &&
        task->stop.marked) {
        return Outcome::kEnded;
    }
    return Outcome::kRetry;
}

// The most bytes one receive step may ask for: the step size and, with a speed limit, the
// connection's share of it.
size_t StepLimit(TaskState* task) {
    int64_t limit = task->settings.receiveStepSize;
    if (task->settings.speedLimit > 0) {
        int active = 1;
        {
            std::lock_guard<std::mutex> guard(task->lock);
            active = std::max(task->activeConnections, 1);
        }
        limit = std::min<int64_t>(limit, std::max(task->settings.speedLimit / active, 1));
    }
    return static_cast<size_t>(limit);
}

// The schemes the engine fetches from: http, and https where the object allows it.
bool CanFetch(const TaskState* task, AddressScheme scheme) {
    return scheme == AddressScheme::kHttp || (scheme == AddressScheme::kHttps && task->allowSecure);
}

// How status texts name the task's proxy.
std::string NameProxy(const TaskState* task) {
    return "proxy " + task->proxy.host + ":" + std::to_string(task->proxy.port);
}

bool Fail(Failure* failure, Setback setback, const std::string& why) {
    *failure = Failure{setback, why};
    return false;
}

// Connects (to the proxy, when the task has one), sends the request and reads the reply header;
// body receives the bytes read past it. False, with what failed, when no reply came.
bool Exchange(TaskState* task, Connection* connection, const Address& address, const RequestOptions& options,
              bool resolve, NetAddress* server, ReplyHeader* reply, std::string* body, Failure* failure) {
    const Settings& settings = task->settings;
    const bool secure = address.scheme == AddressScheme::kHttps;
    const std::string peer = task->viaProxy ? NameProxy(task) : address.hostPart;
    connection->requestAt = Clock::now();
    if (resolve) {
        const std::string& host = task->viaProxy ? task->proxy.host : address.hostName;
        if (!ResolveHost(host.c_str(), task->viaProxy ? task->proxy.port : address.port, server))
            return Fail(failure, Setback::kNetworkFailure, "cannot resolve " + peer);
    }
    const bool tunnelled = task->viaProxy && secure;
    const StreamTunnel tunnel{tunnelled ? BuildConnectRequest(address) : std::string(), settings.sendTimeout,
                              settings.receiveTimeout};
    std::string refusal;
    const StreamOpening opening =
        OpenStream(*server, address.hostName.c_str(), secure, tunnelled ? &tunnel : nullptr,
                   settings.connectTimeout, task->stop, &connection->stream, &refusal);
    switch (opening) {
        case StreamOpening::kOpen:
            break;
        case StreamOpening::kStopped:
            return Fail(failure, Setback::kStopped, "");
        case StreamOpening::kRefused:
            Report(task, connection, kStatusError, "TLS: " + refusal);
            return Fail(failure, Setback::kUnusableReply, "");
        case StreamOpening::kProxyRefused:
            Report(task, connection, kStatusError, peer + ": " + refusal);
            return Fail(failure, Setback::kUnusableReply, "");
        case StreamOpening::kProxyFailed:
            return Fail(failure, Setback::kNetworkFailure, peer + ": " + refusal);
        case StreamOpening::kFailed:
            return Fail(failure, Setback::kNetworkFailure, "cannot connect to " + peer);
    }
    RequestOptions sent = options;
    sent.absoluteForm = task->viaProxy && !secure;
    const std::string request = BuildRequest(address, sent);
    const std::string silent = "no reply from " + peer;
    NetResult result =
        SendStream(&connection->stream, request.data(), request.size(), settings.sendTimeout, task->stop);
    if (result != NetResult::kDone) return Fail(failure, ReadNetSetback(result, false), silent);
    Report(task, connection, kStatusSent, request);
    std::string header;
    for (;;) {
        size_t got = 0;
        const size_t capacity = std::min(StepLimit(task), kHeaderReadSize);
        result = ReceiveStream(&connection->stream, connection->buffer.data(), capacity,
                               settings.receiveTimeout, task->stop, &got);
        if (result != NetResult::kDone) return Fail(failure, ReadNetSetback(result, false), silent);
        header.append(connection->buffer.data(), got);
        const size_t end = FindHeaderEnd(header.data(), header.size());
        const std::string unusable = peer + " sent no usable reply";
        if (end != 0) {
            if (!ParseReplyHeader(header.data(), end, reply))
                return Fail(failure, Setback::kUnusableReply, unusable);
            Report(task, connection, kStatusReply, header.substr(0, end));
            // Without a way to authenticate, asking again only meets the same answer. Inside a
            // tunnel the reply is the origin's own, whatever its status.
            if (task->viaProxy && !tunnelled && reply->status == 407) {
                Report(task, connection, kStatusError,
                       peer + ": asks for authentication (407), which is not supported");
                return Fail(failure, Setback::kUnusableReply, "");
            }
            body->assign(header, end, std::string::npos);
            return true;
        }
        if (header.size() > kMaxHeaderSize) return Fail(failure, Setback::kUnusableReply, unusable);
    }
}

// The ranges still missing, unordered. Caller holds task->lock.
std::vector<ByteRange> CollectRestsLocked(const TaskState* task) {
    std::vector<ByteRange> rests;
    for (const Segment& segment : task->segments) {
        if (segment.next < segment.end) rests.push_back(ByteRange{segment.next, segment.end});
    }
    return rests;
}

// With piece hashes: notes the connection's source as a sender of the pieces bytes [from, to)
// touch, and returns those the bytes complete, now to be checked. Caller holds task->lock, and
// has not yet moved the segment's next past to.
std::vector<int64_t> NoteStoredLocked(TaskState* task, const Connection* connection, int64_t from,
                                      int64_t to) {
    if (task->pieces.checks.empty()) return {};
    // With one address the connections ask it without joining it.
    return NoteStoredBytes(&task->pieces, std::max(connection->source, 0), from, to,
                           CollectRestsLocked(task));
}

// Checks each piece against its hash as soon as its bytes are stored. A piece that fails is
// fetched again (a free segment of its own), and the source that sent it is put aside.
void CheckStoredPieces(TaskState* task, Connection* connection, const std::vector<int64_t>& pieces) {
    std::string bytes;
    for (int64_t piece : pieces) {
        const Metalink& metalink = *task->settings.metalink;
        const ByteRange range = FindPieceRange(metalink, piece);
        bytes.resize(static_cast<size_t>(range.to - range.from));
        const bool good = ReadFileAt(task->file, bytes.data(), bytes.size(), range.from) &&
                          CheckPiece(metalink, piece, bytes.data(), bytes.size());
        {
            std::lock_guard<std::mutex> guard(task->lock);
            const int convicted = SettlePieceCheck(&task->pieces, piece, good);
            if (good) continue;
            // The convicted source's connections end their requests at their next step.
            if (convicted >= 0 && static_cast<size_t>(convicted) < task->sources.size())
                task->sources[static_cast<size_t>(convicted)].usable = false;
            task->segments.push_back(
                Segment{range.from, range.to, range.from, false, false, range.from, Clock::time_point(), 0});
            ++task->segmentChanges;
        }
        task->wakeSignal.notify_all();
        Report(task, connection, kStatusError,
               "piece " + std::to_string(piece) + " does not match its hash; it is fetched again");
    }
}

// Counts bytes the holder has received at the segment's received position and returns how many
// of them belong to it: none past its end, which a connection taking over part of the rest may
// have moved. Caller holds task->lock.
int64_t NoteReceivedLocked(Segment& segment, int64_t size) {
    const int64_t kept = std::max<int64_t>(std::min(size, segment.end - segment.received), 0);
    segment.received += kept;
    segment.receivedSinceAsked += size;
    return kept;
}

// Stores received bytes at the connection's position, never past its segment's end.
bool StoreReceived(TaskState* task, Connection* connection, const char* data, size_t size) {
    Segment& segment = task->segments[static_cast<size_t>(connection->segment)];
    int64_t take = 0;
    {
        std::lock_guard<std::mutex> guard(task->lock);
        take = NoteReceivedLocked(segment, static_cast<int64_t>(size));
    }
    if (take > 0 && !WriteFileAt(task->file, data, static_cast<size_t>(take), segment.next)) {
        std::lock_guard<std::mutex> guard(task->lock);
        task->writeFailed = true;
        return false;
    }
    std::vector<int64_t> pieces;
    {
        std::lock_guard<std::mutex> guard(task->lock);
        pieces = NoteStoredLocked(task, connection, segment.next, segment.next + take);
        segment.next += take;
        task->storedCount += take;
        PushNoteLocked(task, Note{NoteKind::kEvent, kEventDataReceived, ConnectionValue(connection),
                                  static_cast<int64_t>(size), 0});
    }
    CheckStoredPieces(task, connection, pieces);
    return true;
}

// Writes the bytes held in the connection's buffer at the segment's first missing byte.
bool StorePending(TaskState* task, Connection* connection) {
    const size_t size = connection->pendingBytes;
    if (size == 0) return true;
    connection->pendingBytes = 0;
    Segment& segment = task->segments[static_cast<size_t>(connection->segment)];
    const bool written = WriteFileAt(task->file, connection->buffer.data(), size, segment.next);
    std::vector<int64_t> pieces;
    {
        std::lock_guard<std::mutex> guard(task->lock);
        if (!written) {
            task->writeFailed = true;
            return false;
        }
        pieces = NoteStoredLocked(task, connection, segment.next, segment.next + static_cast<int64_t>(size));
        segment.next += static_cast<int64_t>(size);
        task->storedCount += static_cast<int64_t>(size);
    }
    CheckStoredPieces(task, connection, pieces);
    return true;
}

// Settles the save path: the folder's file name, then the same-name check with event 18.
bool SettleSavePath(TaskState* task, const Address& address, const ReplyHeader& reply, int64_t length,
                    std::string* path) {
    std::string result = task->settings.savePath;
    if (result.empty()) return false;
    if (IsPathSeparator(result.back())) {
        const std::string name = ChooseFileName(reply.dispositionName, address.path);
        if (name.empty()) return false;
        result += name;
    }
    if (result.size() > kMaxSavePath) return false;
    int64_t existingSize = 0;
    if (ProbeFile(result.c_str(), &existingSize)) {
        if (task->stop.marked) return false;
        const int32_t answer =
            task->settings.eventRoutine == nullptr
                ? 0
                : task->settings.eventRoutine(kEventFileExists, static_cast<intptr_t>(existingSize),
                                              static_cast<intptr_t>(length), 0, TaskValue(task));
        if (answer == 0) {
            // MakeRenamedPath stops at the number 99, which bounds the renamings at 99.
            do {
                if (!MakeRenamedPath(result, &result)) return false;
            } while (ProbeFile(result.c_str(), &existingSize));
        } else if (answer != 2) {
            return false;
        }
    }
    *path = result;
    return true;
}

// The ranges still missing, in file order, neighbours joined. Caller holds task->lock.
std::vector<ByteRange> CollectMissingLocked(const TaskState* task) {
    std::vector<ByteRange> rests = CollectRestsLocked(task);
    // A segment taken over from another comes after the others.
    std::sort(rests.begin(), rests.end(),
              [](const ByteRange& a, const ByteRange& b) { return a.from < b.from; });
    std::vector<ByteRange> missing;
    for (const ByteRange& rest : rests) {
        if (!missing.empty() && missing.back().to == rest.from) {
            missing.back().to = rest.to;
        } else {
            missing.push_back(rest);
        }
    }
    return missing;
}

// Whether the task's file is named by its hash: its record then carries no validators, and no
// range is asked on condition (pieces and the whole file are checked by hash).
bool IsNamedByHash(const TaskState* task) {
    return !task->identity.fileHash.empty();
}

// A resumable task asks for its ranges on condition of its copy's validators, unless the file is
// named by its hash.
bool AsksOnCondition(const TaskState* task) {
    return task->keepsRecord && !IsNamedByHash(task);
}

// A record of the task's file, missing nothing yet: named by its hash (with the piece length its
// verified pieces are counted in), or by its address and the validators of the source whose reply
// fixed it.
ResumeRecord MakeTaskRecord(const TaskState* task, int64_t length, const CopyValidators& validators,
                            const std::string& validatorSource) {
    ResumeRecord record;
    record.url = task->settings.url;
    record.length = length;
    if (IsNamedByHash(task)) {
        record.fileHash = task->identity.fileHash;
        record.pieceLength = task->settings.metalink->pieceLength;
    } else {
        record.etag = validators.etag;
        record.lastModified = validators.lastModified;
        record.validatorSource = validatorSource;
    }
    return record;
}

// Brings the resume record up to date. The bytes it claims were written before the snapshot
// and reach the disk before the record does, so it never claims a byte that is not there.
void UpdateResumeRecord(TaskState* task) {
    std::lock_guard<std::mutex> recordGuard(task->recordLock);
    ResumeRecord record;
    FileHandle file = kNoFile;
    std::string path;
    {
        std::lock_guard<std::mutex> guard(task->lock);
        if (!task->keepsRecord || task->copyChanged || task->file == kNoFile) return;
        file = task->file;
        path = task->savePathUsed;
        record = MakeTaskRecord(task, task->fileLength, task->validators, task->validatorSource);
        record.missing = CollectMissingLocked(task);
        if (record.pieceLength > 0) record.verified = JoinMarkedPieces(MarkVerifiedPieces(task->pieces));
    }
    // A complete file needs no record: the task's end removes it.
    if (record.missing.empty()) return;
    if (FlushFileData(file)) SaveResumeRecord(path, record);
}

// How the file begins: made afresh, or reopened from its record.
struct FileStart {
    std::string path;
    FileHandle file = kNoFile;
    int64_t length = 0;
    std::vector<ByteRange> pieces;   // what is still missing, one segment each
    CopyValidators replyValidators;  // those of the reply the connection holds
    int validatedSource = -1;        // the source whose validators are the task's; -1: none
    std::vector<bool> verified;      // pieces an earlier task stored and checked; empty: none
};

// Takes the file and its segments (the pieces still to fetch), raises event 3 and asks the
// control thread for the further connections. The connection keeps the first piece. With piece
// hashes, returns the pieces a resumed file holds whole and not yet verified, now to be checked.
std::vector<int64_t> BeginSegments(TaskState* task, Connection* connection, const FileSource& source,
                                   const FileStart& start) {
    const std::vector<ByteRange>& pieces = start.pieces;
    const int64_t length = start.length;
    // A resumed file may hold more missing pieces than the task has connections: those wait, free,
    // for a connection done with its own.
    const auto connections = static_cast<size_t>(CountConnections(task->settings.connectionCount, length));
    std::deque<Segment> segments;
    for (size_t i = 0; i < pieces.size(); ++i) {
        const bool held = i < connections;
        segments.push_back(Segment{pieces[i].from, pieces[i].to, pieces[i].from, held, held && i > 0,
                                   pieces[i].from, Clock::time_point(), 0});
    }
    // The first connection's request for this piece is out already.
    segments[0].askedAt = connection->requestAt;
    std::lock_guard<std::mutex> guard(task->lock);
    task->source = source;
    task->fileLength = length;
    task->file = start.file;
    task->savePathUsed = start.path;
    task->segments = std::move(segments);
    connection->segment = 0;
    // With one address the connection has asked the first without joining it.
    if (connection->source < 0) {
        connection->source = 0;
        ++task->sources[0].connections;
    }
    Source& answering = task->sources[static_cast<size_t>(connection->source)];
    answering.file = source;
    answering.resolved = true;
    answering.replied = true;
    answering.validators = start.replyValidators;
    // Later ranges are asked on condition of the task's validators only at their own source.
    task->firstSource = start.validatedSource;
    if (start.validatedSource >= 0) {
        Source& validated = task->sources[static_cast<size_t>(start.validatedSource)];
        validated.replied = true;
        validated.validators = task->validators;
    }
    const Metalink* metalink = task->settings.metalink.get();
    std::vector<int64_t> stored;
    if (metalink != nullptr && metalink->pieceLength > 0 && metalink->size == length)
        stored = StartPieceLedger(&task->pieces, metalink->pieceLength, length, pieces, start.verified);
    task->activeConnections += static_cast<int>(std::min(pieces.size(), connections)) - 1;
    PushNoteLocked(task, Note{NoteKind::kEvent, kEventFileCreated, TaskValue(task), length,
                              static_cast<int64_t>(reinterpret_cast<intptr_t>(task->savePathUsed.c_str()))});
    PushNoteLocked(task, Note{NoteKind::kEvent, kEventSegmentBegun, ConnectionValue(connection),
                              task->segments[0].next, task->segments[0].end});
    if (connections > 1 && pieces.size() > 1) PushNoteLocked(task, Note{NoteKind::kSpawn, 0, 0, 0, 0});
    return stored;
}

// Creates the file and the segments, and asks the control thread for the further connections;
// alone, the connection takes the whole file. A resumable copy gets its record before the file
// exists, so a file of this task never stands without one.
bool CreateTaskFile(TaskState* task, Connection* connection, const FileSource& source,
                    const ReplyHeader& reply, int64_t length, bool alone) {
    std::string path;
    if (!SettleSavePath(task, source.address, reply, length, &path)) return false;
    FileStart start;
    start.path = path;
    start.length = length;
    start.replyValidators = ReadCopyValidators(reply);
    // With one address the connection asks the first without having joined it.
    start.validatedSource = std::max(connection->source, 0);
    const CopyValidators& validators = start.replyValidators;
    const std::string& validatorUrl = task->sources[static_cast<size_t>(start.validatedSource)].url;
    ResumeRecord record = MakeTaskRecord(task, length, validators,
                                         validatorUrl == task->settings.url ? std::string() : validatorUrl);
    record.missing = {{0, length}};
    // Only a copy named by its hash, or whose parts can be asked for on condition of its strong
    // validator, is resumed.
    const bool keepsRecord = task->allowResume && path == task->settings.savePath &&
                             (IsNamedByHash(task) || !MakeIfRange(validators).empty()) &&
                             SaveResumeRecord(path, record);
    if (!CreateFileAtLength(path.c_str(), length, &start.file)) {
        if (keepsRecord) RemoveResumeFiles(path, false);
        Report(task, connection, kStatusError, "cannot create " + path);
        return false;
    }
    start.pieces = DivideFile(length, alone ? 1 : CountConnections(task->settings.connectionCount, length));
    {
        std::lock_guard<std::mutex> guard(task->lock);
        task->validators = validators;
        task->validatorSource = record.validatorSource;
        task->keepsRecord = keepsRecord;
    }
    // A fresh file holds no piece yet.
    BeginSegments(task, connection, source, start);
    return true;
}

// The source whose validators the record holds, by its address as given; -1 for a record named by
// its hash, or one whose validators came from an address the task no longer has.
int FindValidatedSource(const TaskState* task, const ResumeRecord& record) {
    if (!record.fileHash.empty()) return -1;
    const std::string& url = record.validatorSource.empty() ? record.url : record.validatorSource;
    for (size_t i = 0; i < task->sources.size(); ++i) {
        if (task->sources[i].url == url) return static_cast<int>(i);
    }
    return -1;
}

// Reopens the file a record describes and fetches what is missing, in pieces for the connections.
bool ResumeTaskFile(TaskState* task, Connection* connection, const FileSource& source,
                    const ReplyHeader& reply, const ResumeRecord& record,
                    const std::vector<ByteRange>& pieces) {
    FileStart start;
    start.path = task->settings.savePath;
    start.length = record.length;
    start.pieces = pieces;
    start.replyValidators = ReadCopyValidators(reply);
    start.validatedSource = FindValidatedSource(task, record);
    const Metalink* metalink = task->settings.metalink.get();
    if (metalink != nullptr && record.pieceLength == metalink->pieceLength && record.pieceLength > 0)
        start.verified = MarkPieces(record.verified, CountPieces(record.length, record.pieceLength));
    if (!OpenFileAtLength(start.path.c_str(), record.length, &start.file)) {
        Report(task, connection, kStatusError, "cannot reopen " + start.path);
        return false;
    }
    Report(task, connection, kStatusProgress,
           "resuming " + start.path + " from byte " + std::to_string(record.missing.front().from));
    {
        std::lock_guard<std::mutex> guard(task->lock);
        task->validators = ReadRecordValidators(record);
        task->validatorSource = record.validatorSource;
        task->keepsRecord = true;
        task->replyLength = record.length;
    }
    CheckStoredPieces(task, connection, BeginSegments(task, connection, source, start));
    return true;
}

// The request options for source; rangeStart -1 asks for the whole file, rangeEnd (just past the
// last byte; -1: none) closes the range, and ifRange (with a range) makes it depend on the copy.
RequestOptions MakeRequestOptions(const FileSource& source, int64_t rangeStart, int64_t rangeEnd,
                                  const std::string& ifRange) {
    RequestOptions options;
    options.referer = source.referer;
    options.rangeStart = rangeStart;
    options.rangeLast = rangeEnd > 0 ? rangeEnd - 1 : -1;
    options.ifRange = ifRange;
    options.cookie = source.cookie;
    return options;
}

FileSource MakeFirstSource(const TaskState* task) {
    FileSource source;
    source.address = task->firstAddress;
    source.referer =
        task->settings.referer.empty() ? MakeDefaultReferer(source.address.text) : task->settings.referer;
    return source;
}

// The connection no longer asks its source, which takes a connection again. Caller holds task->lock.
void LeaveSourceLocked(TaskState* task, Connection* connection) {
    if (connection->source < 0) return;
    Source& source = task->sources[static_cast<size_t>(connection->source)];
    --source.connections;
    source.busy = false;
    connection->source = -1;
}

// Picks the source for the connection's next request (ChooseSource); false when none takes one:
// *anyLeft then says whether some source is only busy. Caller holds task->lock.
bool JoinSourceLocked(TaskState* task, Connection* connection, bool* anyLeft) {
    std::vector<SourceView> views;
    *anyLeft = false;
    for (const Source& source : task->sources) {
        views.push_back(SourceView{source.usable, source.busy, source.connections, source.rate});
        *anyLeft = *anyLeft || source.usable;
    }
    const int index = ChooseSource(views);
    if (index < 0) return false;
    connection->source = index;
    ++task->sources[static_cast<size_t>(index)].connections;
    return true;
}

// The connection joins the source for its next request (kContinue). While every source left is
// busy it frees them all and waits as for a failed connection (what Conclude says); with none
// left it gives up.
Outcome JoinNextSource(TaskState* task, Connection* connection) {
    std::unique_lock<std::mutex> hold(task->lock);
    bool anyLeft = false;
    if (JoinSourceLocked(task, connection, &anyLeft)) return Outcome::kContinue;
    if (!anyLeft) return Outcome::kGaveUp;
    for (Source& source : task->sources) source.busy = false;
    hold.unlock();
    return Conclude(task, connection, Failure{Setback::kNetworkFailure, "every source is busy"});
}

// Whether a source other than the connection's is left. Caller holds task->lock.
bool HasOtherSourceLocked(const TaskState* task, const Connection* connection) {
    for (size_t i = 0; i < task->sources.size(); ++i) {
        if (task->sources[i].usable && static_cast<int>(i) != connection->source) return true;
    }
    return false;
}

// The connection leaves its source, which a busy answer makes busy and any other verdict puts
// aside. Caller holds task->lock.
void SetSourceAsideLocked(TaskState* task, Connection* connection, SourceReply verdict) {
    Source& source = task->sources[static_cast<size_t>(connection->source)];
    LeaveSourceLocked(task, connection);
    source.busy = verdict == SourceReply::kBusy;
    source.usable = verdict == SourceReply::kBusy;
}

// Tells why the connection left its source; why is empty when the failure has been told.
void ReportSourceAside(TaskState* task, Connection* connection, const std::string& host,
                       const std::string& why, SourceReply verdict) {
    const char* step = verdict == SourceReply::kBusy ? " is busy" : " is put aside";
    Report(task, connection, kStatusError, why.empty() ? host + step : why + "; the source" + step);
}

// The first connection's request and its redirects, until a reply that is not a redirect
// (kContinue). Without a range (from -1) it asks for the whole file. With moveOn (another source
// is left) a failed exchange is not tried again here: it gives up, and the caller moves on.
Outcome RequestFile(TaskState* task, Connection* connection, const ByteRange& range,
                    const std::string& ifRange, bool moveOn, FileSource* source, ReplyHeader* reply,
                    std::string* body) {
    int redirects = 0;
    for (;;) {
        if (!CanFetch(task, source->address.scheme)) return Outcome::kGaveUp;
        if (task->stop.marked) return Outcome::kEnded;
        Failure failure;
        if (!Exchange(task, connection, source->address,
                      MakeRequestOptions(*source, range.from, range.to, ifRange), true, &source->server,
                      reply, body, &failure)) {
            if (moveOn && failure.setback != Setback::kStopped) {
                CloseStream(&connection->stream);
                ReportSourceAside(task, connection, source->address.hostPart, failure.why,
                                  SourceReply::kPutAside);
                return Outcome::kGaveUp;
            }
            const Outcome next = Conclude(task, connection, failure);
            if (next != Outcome::kRetry) return next;
            continue;
        }
        if (reply->status != 301 && reply->status != 302) return Outcome::kContinue;
        CloseStream(&connection->stream);
        Address next;
        if (++redirects > kMaxRedirects || !reply->hasLocation ||
            !ResolveLocation(source->address, reply->location, &next)) {
            return Outcome::kGaveUp;
        }
        // What came over TLS is not followed to plain HTTP, where anyone on the way could
        // change the file.
        if (source->address.scheme == AddressScheme::kHttps && next.scheme != AddressScheme::kHttps) {
            Report(task, connection, kStatusError, "redirect from https to " + next.text + " refused");
            return Outcome::kGaveUp;
        }
        source->address = next;
        source->referer = MakeDefaultReferer(next.text);
        // The newest redirect's cookie replaces any earlier one; a redirect without one leaves none.
        source->cookie = reply->cookie;
    }
}

// A record beside the save file of a resumable task: usable, or removed with the file it
// describes, which can no longer be trusted.
bool FindResumableFile(TaskState* task, ResumeRecord* record) {
    if (!task->allowResume) return false;
    const FoundRecord found = LoadResumeRecordOf(task->settings.savePath, task->identity, record);
    if (found == FoundRecord::kUsable) return true;
    RemoveResumeFiles(task->settings.savePath, found == FoundRecord::kUnusable);
    return false;
}

// Stores the body bytes that came with a reply's header, and notes how the reply is framed and
// where it ends.
Outcome TakeReplyBody(TaskState* task, Connection* connection, const ReplyHeader& reply, std::string* body) {
    connection->askedEnd = FindReplyEnd(reply);
    connection->chunked = reply.coding == ReplyCoding::kChunked;
    connection->chunks = ChunkedBody{};
    size_t size = body->size();
    if (connection->chunked) DecodeChunked(&connection->chunks, &(*body)[0], body->size(), &size);
    connection->receivedSinceRequest = static_cast<int64_t>(size);
    if (size > 0 && !StoreReceived(task, connection, body->data(), size)) return Outcome::kGaveUp;
    return Outcome::kContinue;
}

// The file's copy as the task knows it before any reply: of its Metalink's size where one is given,
// so that every source's first reply is judged against it, and no other length is ever taken.
FileCopy MakeKnownCopy(const TaskState* task) {
    const Metalink* metalink = task->settings.metalink.get();
    FileCopy copy;
    // An empty file has no byte 0 to answer a range with: its first reply is judged as any other.
    if (metalink != nullptr && metalink->size > 0) copy.length = metalink->size;
    return copy;
}

// Why a source's reply sets it aside, for status texts; from as for DescribeUnusableReply.
std::string DescribeSetAside(const std::string& host, const ReplyHeader& reply, int64_t from,
                             ReplyMeaning meaning) {
    return meaning == ReplyMeaning::kOtherCopy ? host + " sent another copy of the file"
                                               : DescribeUnusableReply(host, reply, from);
}

// The first request of a fresh task: the first piece, or, from a server that cannot place the
// piece in a known length, the whole file.
Outcome RequestFirstPiece(TaskState* task, Connection* connection, bool moveOn, FileSource* source,
                          ReplyHeader* reply, std::string* body, ReplyMeaning* meaning, int64_t* length) {
    Outcome outcome = RequestFile(task, connection, ByteRange{0, kFirstPieceSize}, std::string(), moveOn,
                                  source, reply, body);
    if (outcome != Outcome::kContinue) return outcome;
    *meaning = JudgeReply(*reply, AskedRequest{0, false}, MakeKnownCopy(task), length);
    if (*meaning != ReplyMeaning::kAskWhole) return outcome;
    CloseStream(&connection->stream);
    outcome = RequestFile(task, connection, ByteRange{-1, -1}, std::string(), moveOn, source, reply, body);
    if (outcome == Outcome::kContinue) *meaning = JudgeReply(*reply, AskedRequest{}, FileCopy{}, length);
    return outcome;
}

// The first request of a task, fresh or resumed, asked of the sources in turn: the connection joins
// one (ChooseSource: the first address first), and ask sends the request there (moveOn: another
// source is left), judges its reply into *meaning, and may say that the reply ends the turn
// whatever it means. A source that fails to connect while another is left, answers busy, or is put
// aside by its reply (ReadSourceReply) sends the same request on to the next at once; with a reply
// taken the connection stays with its source. from is the first byte asked, for status texts.
template <typename Ask>
Outcome AskSourcesInTurn(TaskState* task, Connection* connection, int64_t from, FileSource* source,
                         const ReplyHeader* reply, const ReplyMeaning* meaning, const Ask& ask) {
    for (;;) {
        const Outcome joined = JoinNextSource(task, connection);
        if (joined == Outcome::kRetry) continue;
        if (joined != Outcome::kContinue) return joined;
        bool moveOn = false;
        {
            std::lock_guard<std::mutex> guard(task->lock);
            *source = task->sources[static_cast<size_t>(connection->source)].file;
            moveOn = HasOtherSourceLocked(task, connection);
        }
        bool ends = false;
        const Outcome outcome = ask(moveOn, &ends);
        if (outcome == Outcome::kEnded || ends) return outcome;
        const bool replied = outcome == Outcome::kContinue;
        const SourceReply verdict =
            replied ? ReadSourceReply(reply->status, *meaning) : SourceReply::kPutAside;
        {
            std::lock_guard<std::mutex> guard(task->lock);
            Source& chosen = task->sources[static_cast<size_t>(connection->source)];
            // Where its redirects led, for later requests to it.
            if (replied) {
                chosen.file = *source;
                chosen.resolved = true;
            }
            if (verdict == SourceReply::kUse) return outcome;
            SetSourceAsideLocked(task, connection, verdict);
        }
        CloseStream(&connection->stream);
        if (replied) {
            const std::string& host = source->address.hostPart;
            ReportSourceAside(task, connection, host, DescribeSetAside(host, *reply, from, *meaning),
                              verdict);
        }
    }
}

// With several sources, a fresh task's first request goes to them in turn (AskSourcesInTurn); the
// first good reply fixes the length.
Outcome RequestFirstPieceFromSources(TaskState* task, Connection* connection, FileSource* source,
                                     ReplyHeader* reply, std::string* body, ReplyMeaning* meaning,
                                     int64_t* length) {
    return AskSourcesInTurn(task, connection, -1, source, reply, meaning, [&](bool moveOn, bool*) {
        return RequestFirstPiece(task, connection, moveOn, source, reply, body, meaning, length);
    });
}

// A resumed task's first request: the first missing piece, from the sources in turn, as a fresh
// task's (AskSourcesInTurn). A file named by its hash may come from any source, each reply judged
// by its length alone; otherwise If-Range goes only to the source whose validators the record
// holds, and the others are trusted by length as a fresh task trusts them. kContinue with *meaning
// kPart: the file resumes with this reply; with another meaning (a whole copy, or another copy where
// the validators came from) it starts afresh.
Outcome RequestResumedPiece(TaskState* task, Connection* connection, const ResumeRecord& record,
                            const ByteRange& piece, FileSource* source, ReplyHeader* reply, std::string* body,
                            ReplyMeaning* meaning) {
    const int validatedSource = FindValidatedSource(task, record);
    return AskSourcesInTurn(
        task, connection, piece.from, source, reply, meaning, [&](bool moveOn, bool* ends) {
            const bool validated = connection->source == validatedSource;
            const FileCopy copy{record.length, validated ? ReadRecordValidators(record) : CopyValidators{}};
            const std::string ifRange = MakeIfRange(copy.validators);
            const Outcome outcome =
                RequestFile(task, connection, piece, ifRange, moveOn, source, reply, body);
            int64_t length = 0;
            *meaning = outcome == Outcome::kContinue
                           ? JudgeReply(*reply, AskedRequest{piece.from, !ifRange.empty()}, copy, &length)
                           : ReplyMeaning::kRefused;
            // Where the validators came from, a usable answer other than the part shows another copy.
            *ends = validated && *meaning != ReplyMeaning::kPart && *meaning != ReplyMeaning::kWhole &&
                    *meaning != ReplyMeaning::kRefused;
            return outcome;
        });
}

// After a resumed request that did not continue the file: the connection leaves its source, and
// every source is as new for the fresh task.
void ForgetSources(TaskState* task, Connection* connection) {
    std::lock_guard<std::mutex> guard(task->lock);
    LeaveSourceLocked(task, connection);
    for (Source& source : task->sources) {
        source.usable = true;
        source.busy = false;
        source.replied = false;
        source.validators = CopyValidators{};
    }
}

// The first connection: the first piece (or, with a record, the range from its first missing
// byte), redirects, the length, the file.
Outcome RunFirstRequest(TaskState* task, Connection* connection) {
    FileSource source = MakeFirstSource(task);
    ReplyHeader reply;
    std::string body;
    ResumeRecord record;
    ReplyMeaning meaning = ReplyMeaning::kRefused;
    int64_t length = -1;
    if (FindResumableFile(task, &record)) {
        // A resumed task asks for its first piece of what is missing.
        const std::vector<ByteRange> pieces = SplitMissingRanges(
            record.missing, CountConnections(task->settings.connectionCount, record.length), kFirstPieceSize);
        const Outcome outcome =
            RequestResumedPiece(task, connection, record, pieces.front(), &source, &reply, &body, &meaning);
        if (outcome != Outcome::kContinue) return outcome;
        if (meaning == ReplyMeaning::kPart) {
            if (!ResumeTaskFile(task, connection, source, reply, record, pieces)) return Outcome::kGaveUp;
            return TakeReplyBody(task, connection, reply, &body);
        }
        // Whatever else the server sends does not continue the file: never mix, start afresh.
        Report(task, connection, kStatusError,
               meaning == ReplyMeaning::kOtherCopy
                   ? "the server's copy changed; starting from zero"
                   : DescribeUnusableReply(source.address.hostPart, reply, pieces.front().from) +
                         "; starting from zero");
        RemoveResumeFiles(task->settings.savePath, true);
        CloseStream(&connection->stream);
        ForgetSources(task, connection);
        source = MakeFirstSource(task);
    }
    const Outcome outcome =
        task->sources.size() > 1
            ? RequestFirstPieceFromSources(task, connection, &source, &reply, &body, &meaning, &length)
            : RequestFirstPiece(task, connection, false, &source, &reply, &body, &meaning, &length);
    if (outcome != Outcome::kContinue) return outcome;
    if (meaning != ReplyMeaning::kPart && meaning != ReplyMeaning::kWhole) {
        if (meaning != ReplyMeaning::kNoLength) {
            Report(task, connection, kStatusError,
                   DescribeSetAside(source.address.hostPart, reply, -1, meaning));
        }
        std::lock_guard<std::mutex> guard(task->lock);
        task->replyLength = meaning == ReplyMeaning::kNoLength ? -1 : 0;
        return Outcome::kGaveUp;
    }
    {
        std::lock_guard<std::mutex> guard(task->lock);
        task->replyLength = length;
    }
    // A 200 to a ranged request comes from a server that ignores ranges: the other connections
    // would only be handed the whole file again.
    if (!CreateTaskFile(task, connection, source, reply, length, meaning == ReplyMeaning::kWhole)) {
        return Outcome::kGaveUp;
    }
    return TakeReplyBody(task, connection, reply, &body);
}

// Stops a task whose server copy changed under it: no part of the other copy joins the file, which
// can no longer be completed from one copy; a resumable task discards it at the end.
void MarkCopyChanged(TaskState* task, Connection* connection) {
    Report(task, connection, kStatusError,
           task->allowResume ? "the server's copy changed; the file is discarded"
                             : "the server's copy changed; the download stops");
    {
        std::lock_guard<std::mutex> guard(task->lock);
        task->copyChanged = true;
        MarkNetStop(&task->stop);
    }
    task->wakeSignal.notify_all();
}

// The holder's rate is measured from here. Caller holds task->lock.
void MarkAskedLocked(TaskState* task, Connection* connection) {
    Segment& segment = task->segments[static_cast<size_t>(connection->segment)];
    segment.askedAt = Clock::now();
    segment.receivedSinceAsked = 0;
}

// Whether the connection's source was put aside (its piece failed) while it was receiving: it
// then stores what it holds and leaves it, so that it asks another for the rest. Caller holds
// task->lock.
bool IsSourcePutAsideLocked(const TaskState* task, const Connection* connection) {
    return connection->source >= 0 && !task->sources[static_cast<size_t>(connection->source)].usable;
}

// With several sources: a range from the source the connection joins. JudgeReply says what its
// reply means for the range, judged against that source's own earlier replies; a source that
// answers busy, or is put aside by it (ReadSourceReply), or fails to connect while another source
// is left, sends the connection on to another at once (kRetry). With none left the connection
// gives up, and while every one left is busy it waits as for a failed connection.
Outcome OpenRangedFromSources(TaskState* task, Connection* connection, int64_t from, int64_t end) {
    if (connection->source < 0) {
        const Outcome joined = JoinNextSource(task, connection);
        if (joined != Outcome::kContinue) return joined;
    }
    Source chosen;
    {
        std::lock_guard<std::mutex> guard(task->lock);
        chosen = task->sources[static_cast<size_t>(connection->source)];
        MarkAskedLocked(task, connection);
    }
    // Validators are compared only with the same source's earlier replies; a resumable task asks
    // on condition of those of the source whose reply fixed the file, which its record holds.
    const CopyValidators& validators = chosen.validators;
    const std::string ifRange = connection->source == task->firstSource && AsksOnCondition(task)
                                    ? MakeIfRange(validators)
                                    : std::string();
    NetAddress server = chosen.file.server;
    ReplyHeader reply;
    std::string body;
    Failure failure{Setback::kUnusableReply, ""};
    const bool replied =
        Exchange(task, connection, chosen.file.address, MakeRequestOptions(chosen.file, from, end, ifRange),
                 !chosen.resolved, &server, &reply, &body, &failure);
    if (!replied && failure.setback == Setback::kStopped) return Outcome::kEnded;
    int64_t length = 0;
    const ReplyMeaning meaning = replied ? JudgeReply(reply, AskedRequest{from, !ifRange.empty()},
                                                      FileCopy{task->fileLength, validators}, &length)
                                         : ReplyMeaning::kRefused;
    const SourceReply verdict = replied ? ReadSourceReply(reply.status, meaning) : SourceReply::kPutAside;
    bool retryHere = false;
    {
        std::lock_guard<std::mutex> guard(task->lock);
        Source& source = task->sources[static_cast<size_t>(connection->source)];
        if (replied && !source.resolved) {
            source.file.server = server;
            source.resolved = true;
        }
        if (verdict == SourceReply::kUse && !source.replied) {
            source.validators = ReadCopyValidators(reply);
            source.replied = true;
        }
        // A failed connection to the last source left is retried there, as with one address.
        retryHere = !replied && failure.setback == Setback::kNetworkFailure &&
                    !HasOtherSourceLocked(task, connection);
        if (verdict != SourceReply::kUse && !retryHere) SetSourceAsideLocked(task, connection, verdict);
    }
    if (retryHere) return Conclude(task, connection, failure);
    if (verdict == SourceReply::kUse) return TakeReplyBody(task, connection, reply, &body);
    CloseStream(&connection->stream);
    const std::string& host = chosen.file.address.hostPart;
    const std::string why = replied ? DescribeSetAside(host, reply, from, meaning) : failure.why;
    ReportSourceAside(task, connection, host, why, verdict);
    return Outcome::kRetry;
}

// A ranged request from the first missing byte of the connection's segment to its end: a server
// then sends no byte the segment does not need, which an open range lets it do until the
// connection is closed.
Outcome OpenRanged(TaskState* task, Connection* connection, int64_t from, int64_t end) {
    // A file named by its hash is no copy of its one address: a reply of another copy puts the
    // address aside, as it would a mirror, and the stored bytes stay for a later task.
    if (task->sources.size() > 1 || IsNamedByHash(task))
        return OpenRangedFromSources(task, connection, from, end);
    {
        // The one source sent a piece that did not match its hash.
        std::lock_guard<std::mutex> guard(task->lock);
        if (!task->sources[0].usable) return Outcome::kGaveUp;
    }
    NetAddress server = task->source.server;
    ReplyHeader reply;
    std::string body;
    // A resumable task asks for every range on condition that its copy is still the server's.
    const std::string ifRange = AsksOnCondition(task) ? MakeIfRange(task->validators) : std::string();
    {
        std::lock_guard<std::mutex> guard(task->lock);
        MarkAskedLocked(task, connection);
    }
    Failure failure;
    if (!Exchange(task, connection, task->source.address,
                  MakeRequestOptions(task->source, from, end, ifRange), false, &server, &reply, &body,
                  &failure)) {
        return Conclude(task, connection, failure);
    }
    int64_t length = 0;
    switch (JudgeReply(reply, AskedRequest{from, !ifRange.empty()},
                       FileCopy{task->fileLength, task->validators}, &length)) {
        case ReplyMeaning::kPart:
        case ReplyMeaning::kWhole:
            return TakeReplyBody(task, connection, reply, &body);
        case ReplyMeaning::kOtherCopy:
            MarkCopyChanged(task, connection);
            return Conclude(task, connection, Failure{Setback::kOtherCopy, ""});
        default:
            return Conclude(task, connection,
                            Failure{Setback::kUnusableReply,
                                    DescribeUnusableReply(task->source.address.hostPart, reply, from)});
    }
}

// The held segment's end, which a connection taking over part of its rest may move.
int64_t ReadSegmentEnd(TaskState* task, const Segment& segment) {
    std::lock_guard<std::mutex> guard(task->lock);
    return segment.end;
}

// The wait of one receive: short enough to notice soon that another connection has taken over
// the rest, and never past the receive timeout, counted from silentSince.
int SliceReceiveWait(const Settings& settings, Clock::time_point silentSince) {
    return std::min(kTakenCheckMs,
                    MillisecondsUntil(silentSince + std::chrono::milliseconds(settings.receiveTimeout)));
}

// Receives until the held segment is complete (kContinue) or the connection must end; every
// way out stores the bytes still held in the buffer first.
Outcome FillSegment(TaskState* task, Connection* connection) {
    const Settings& settings = task->settings;
    Segment& segment = task->segments[static_cast<size_t>(connection->segment)];
    int64_t end = ReadSegmentEnd(task, segment);
    Clock::time_point silentSince = Clock::now();
    for (;;) {
        const int64_t missing = end - segment.next - static_cast<int64_t>(connection->pendingBytes);
        if (missing <= 0 || task->stop.marked) {
            if (!StorePending(task, connection)) return Outcome::kGaveUp;
            return missing <= 0 ? Outcome::kContinue : Outcome::kEnded;
        }
        // A reply that ends before the segment does (the first piece) is followed by a request
        // for the rest.
        const int64_t replyLeft =
            connection->askedEnd < 0
                ? missing
                : connection->askedEnd - segment.next - static_cast<int64_t>(connection->pendingBytes);
        if (IsStreamOpen(connection->stream) && replyLeft <= 0) {
            if (!StorePending(task, connection)) return Outcome::kGaveUp;
            CloseStream(&connection->stream);
        }
        if (!IsStreamOpen(connection->stream)) {
            const Outcome opened = OpenRanged(task, connection, segment.next, end);
            if (opened != Outcome::kContinue && opened != Outcome::kRetry) return opened;
            end = ReadSegmentEnd(task, segment);
            silentSince = Clock::now();
            continue;
        }
        const auto coming = static_cast<size_t>(std::min(missing, replyLeft));
        const size_t want = std::min(StepLimit(task), coming);
        if (connection->pendingBytes + want > connection->buffer.size() && !StorePending(task, connection)) {
            return Outcome::kGaveUp;
        }
        const Clock::time_point stepStart = Clock::now();
        size_t got = 0;
        // With bytes held, only what a step's short wait brings is taken; then they go to the file.
        ChunkedBody* chunks = connection->chunked ? &connection->chunks : nullptr;
        NetResult result = ReceiveBodyStep(
            &connection->stream, chunks, connection->buffer.data() + connection->pendingBytes, want, coming,
            connection->pendingBytes > 0 ? 0 : SliceReceiveWait(settings, silentSince), task->stop, &got);
        if (result == NetResult::kTimedOut && connection->pendingBytes > 0) {
            if (!StorePending(task, connection)) return Outcome::kGaveUp;
            result = ReceiveBodyStep(&connection->stream, chunks, connection->buffer.data(), want, coming,
                                     SliceReceiveWait(settings, silentSince), task->stop, &got);
        }
        if (result == NetResult::kDone) {
            silentSince = Clock::now();
            connection->receivedSinceRequest += static_cast<int64_t>(got);
            bool putAside = false;
            {
                std::lock_guard<std::mutex> guard(task->lock);
                // Bytes past an end that moved meanwhile belong to the connection that took the rest.
                connection->pendingBytes +=
                    static_cast<size_t>(NoteReceivedLocked(segment, static_cast<int64_t>(got)));
                end = segment.end;
                PushNoteLocked(task, Note{NoteKind::kEvent, kEventDataReceived, ConnectionValue(connection),
                                          static_cast<int64_t>(got), 0});
                putAside = IsSourcePutAsideLocked(task, connection);
            }
            if (putAside) {
                // The rest of the segment comes from another source; the stored bytes are checked,
                // and are noted as its source's before the connection leaves it.
                if (!StorePending(task, connection)) return Outcome::kGaveUp;
                {
                    std::lock_guard<std::mutex> guard(task->lock);
                    LeaveSourceLocked(task, connection);
                }
                CloseStream(&connection->stream);
                continue;
            }
            if (settings.speedLimit > 0) {
                if (!StorePending(task, connection)) return Outcome::kGaveUp;
                if (WaitUnlessStopped(task, stepStart + std::chrono::seconds(1) - Clock::now())) {
                    return Outcome::kEnded;
                }
            }
            continue;
        }
        if (!StorePending(task, connection)) return Outcome::kGaveUp;
        if (result == NetResult::kTimedOut && SliceReceiveWait(settings, silentSince) > 0) {
            end = ReadSegmentEnd(task, segment);
            continue;
        }
        const bool broken = connection->chunked && connection->chunks.state == ChunkedState::kBroken;
        const Outcome next = Conclude(
            task, connection,
            broken ? Failure{Setback::kUnusableReply, "broken chunked framing"}
                   : Failure{ReadNetSetback(result, true),
                             result == NetResult::kTimedOut ? "receive timed out" : "connection lost"});
        if (next != Outcome::kRetry) return next;
        end = ReadSegmentEnd(task, segment);
    }
}

// The bytes per second the connection's last request brought.
int64_t MeasureRate(const Connection* connection) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - connection->requestAt).count();
    return connection->receivedSinceRequest * 1000 / std::max<int64_t>(elapsed, 1);
}

// The rests other connections hold, as PlanTakeOver reads them, and their segments' indexes.
// Caller holds task->lock.
std::vector<HeldRest> CollectHeldRestsLocked(const TaskState* task, std::vector<size_t>* indexes) {
    std::vector<HeldRest> rests;
    const Clock::time_point now = Clock::now();
    for (size_t i = 0; i < task->segments.size(); ++i) {
        const Segment& segment = task->segments[i];
        if (!segment.held || segment.received >= segment.end) continue;
        const int64_t elapsed =
            segment.askedAt == Clock::time_point()
                ? -1
                : std::chrono::duration_cast<std::chrono::milliseconds>(now - segment.askedAt).count();
        rests.push_back(HeldRest{segment.received, segment.end, segment.receivedSinceAsked, elapsed});
        indexes->push_back(i);
    }
    return rests;
}

// A connection done with its segment takes the first one nobody holds, else part of the rest
// another holds (PlanTakeOver), waiting while a holder is yet to be measured; false when nothing
// is left to take. Caller holds task->lock through hold.
bool TakeNextSegmentLocked(TaskState* task, Connection* connection, std::unique_lock<std::mutex>& hold) {
    for (;;) {
        if (task->stop.marked) return false;
        for (size_t i = 0; i < task->segments.size(); ++i) {
            Segment& candidate = task->segments[i];
            if (candidate.held || candidate.next >= candidate.end) continue;
            candidate.held = true;
            connection->segment = static_cast<int>(i);
            PushNoteLocked(task, Note{NoteKind::kEvent, kEventSegmentMovedOn, ConnectionValue(connection),
                                      candidate.next, candidate.end});
            return true;
        }
        std::vector<size_t> indexes;
        const TakeOver plan = PlanTakeOver(CollectHeldRestsLocked(task, &indexes), connection->rate);
        if (plan.kind == TakeKind::kNone) return false;
        if (plan.kind == TakeKind::kWait) {
            const int64_t changes = task->segmentChanges;
            task->wakeSignal.wait_for(hold, std::chrono::milliseconds(plan.waitMs), [task, changes] {
                return task->stop.marked.load() || task->segmentChanges != changes;
            });
            continue;
        }
        // The holder's range is closed where the new one begins.
        Segment& holder = task->segments[indexes[plan.index]];
        task->segments.push_back(
            Segment{plan.from, holder.end, plan.from, true, false, plan.from, Clock::time_point(), 0});
        holder.end = plan.from;
        connection->segment = static_cast<int>(task->segments.size() - 1);
        PushNoteLocked(task, Note{NoteKind::kEvent, kEventSegmentMovedOn, ConnectionValue(connection),
                                  plan.from, task->segments.back().end});
        // A holder left with nothing may be waiting to retry.
        task->wakeSignal.notify_all();
        return true;
    }
}

// Lets go of the connection's segment; its unfinished rest becomes free for a connection done
// with its own, and connections waiting to take over look again. Caller holds task->lock.
void ReleaseSegmentLocked(TaskState* task, Connection* connection) {
    task->segments[static_cast<size_t>(connection->segment)].held = false;
    ++task->segmentChanges;
    task->wakeSignal.notify_all();
}

// Fills segments until none is left to take.
Outcome RunSegments(TaskState* task, Connection* connection) {
    for (;;) {
        const Outcome filled = FillSegment(task, connection);
        if (filled != Outcome::kContinue) return filled;
        CloseStream(&connection->stream);
        if (task->stop.marked) return Outcome::kEnded;
        connection->rate = MeasureRate(connection);
        std::unique_lock<std::mutex> hold(task->lock);
        ReleaseSegmentLocked(task, connection);
        // The next segment goes to the source that serves best then.
        if (connection->source >= 0)
            task->sources[static_cast<size_t>(connection->source)].rate = connection->rate;
        LeaveSourceLocked(task, connection);
        if (!TakeNextSegmentLocked(task, connection, hold)) return Outcome::kEnded;
    }
}

void RunConnection(TaskState* task, Connection* connection) {
    PostEvent(task, kEventConnectionStarted, ConnectionValue(connection), 0, 0);
    Outcome outcome = Outcome::kContinue;
    if (connection->first) {
        outcome = RunFirstRequest(task, connection);
    } else {
        std::lock_guard<std::mutex> guard(task->lock);
        const Segment& segment = task->segments[static_cast<size_t>(connection->segment)];
        PushNoteLocked(task, Note{NoteKind::kEvent, kEventSegmentBegun, ConnectionValue(connection),
                                  segment.next, segment.end});
    }
    if (outcome == Outcome::kContinue) outcome = RunSegments(task, connection);
    CloseStream(&connection->stream);
    std::lock_guard<std::mutex> guard(task->lock);
    int64_t position = 0;
    LeaveSourceLocked(task, connection);
    if (connection->segment >= 0) {
        ReleaseSegmentLocked(task, connection);
        position = task->segments[static_cast<size_t>(connection->segment)].next;
    }
    const int32_t code = outcome == Outcome::kGaveUp ? kEventConnectionGaveUp : kEventConnectionEnded;
    PushNoteLocked(task, Note{NoteKind::kEvent, code, ConnectionValue(connection), position, 0});
    --task->activeConnections;
    task->noteSignal.notify_one();
}

// Control thread: creates a connection and its thread; false when the thread cannot start.
bool StartConnection(TaskState* task, bool first, int segment) {
    auto connection = std::make_unique<Connection>();
    connection->task = task;
    connection->first = first;
    connection->segment = segment;
    connection->buffer.resize(
        std::max({static_cast<size_t>(task->settings.receiveStepSize), kHeaderReadSize, kWriteBatchSize}));
    try {
        connection->thread = std::thread(RunConnection, task, connection.get());
    } catch (const std::system_error&) {
        return false;
    }
    task->connections.push_back(std::move(connection));
    return true;
}

// Control thread: one connection for each segment the first connection reserved.
void StartFurtherConnections(TaskState* task) {
    std::vector<int> reserved;
    {
        std::lock_guard<std::mutex> guard(task->lock);
        for (size_t i = 1; i < task->segments.size(); ++i) {
            if (!task->segments[i].reserved) continue;
            task->segments[i].reserved = false;
            reserved.push_back(static_cast<int>(i));
        }
    }
    for (int segment : reserved) {
        if (!task->stop.marked && StartConnection(task, false, segment)) continue;
        std::lock_guard<std::mutex> guard(task->lock);
        task->segments[static_cast<size_t>(segment)].held = false;
        --task->activeConnections;
        task->noteSignal.notify_one();
    }
}

// The segments cover every byte still missing when the file is created, so the rest is stored
// (for a resumed file, partly by an earlier task).
int64_t CountStoredBytes(const TaskState* task) {
    if (task->segments.empty()) return 0;
    int64_t stored = task->fileLength;
    for (const Segment& segment : task->segments) stored -= segment.end - segment.next;
    return stored;
}

// Control thread: takes the queued notes, at once when one is urgent or the last connection
// has ended, otherwise (data notes only) at the latest after kDataNoteDelay; false when there
// is nothing left to wait for. A quiet queue is left at wakeBy with an empty batch, so that a
// record update falls due even when no data follows. Caller holds the lock.
bool TakeNotesLocked(TaskState* task, std::unique_lock<std::mutex>& hold, Clock::time_point wakeBy,
                     std::vector<Note>* batch) {
    for (;;) {
        if (task->controlPacing) {
            task->noteSignal.wait_for(hold, kDataNoteDelay,
                                      [task] { return task->urgentNote || task->activeConnections == 0; });
        } else if (!task->noteSignal.wait_until(hold, wakeBy, [task] {
                       return !task->notes.empty() || task->activeConnections == 0;
                   })) {
            return true;
        }
        if (!task->notes.empty()) break;
        if (task->activeConnections == 0) return false;
        // Quiet for a whole interval: the next data note wakes the thread again.
        task->controlPacing = false;
    }
    batch->swap(task->notes);
    task->urgentNote = false;
    task->controlPacing = true;
    return true;
}

// With a Metalink: the stored file has its size and its whole hash. Control thread, once every
// connection has been joined.
bool MatchesMetalink(TaskState* task) {
    const Metalink* metalink = task->settings.metalink.get();
    if (metalink == nullptr) return true;
    const bool matches =
        (metalink->size < 0 || metalink->size == task->fileLength) &&
        (!metalink->hasFileHash || HashFileMatches(task->file, task->fileLength, metalink->fileHash));
    if (!matches) Report(task, nullptr, kStatusError, "the file does not match its Metalink size or hash");
    return matches;
}

// The thread's own copy of the pointer (std::thread keeps it until the routine returns) holds
// the task alive.
void RunControl(const std::shared_ptr<TaskState>& task) {
    if (!StartConnection(task.get(), true, -1)) {
        std::lock_guard<std::mutex> guard(task->lock);
        task->activeConnections = 0;
    }
    // Notes taken from the queue but not yet handled when a finish request came.
    std::vector<Note> rest;
    std::vector<Note> batch;
    // A resumable task's record is brought up to date once per kRecordInterval when data was
    // stored since its last update; the thread wakes for it even when no note comes.
    int64_t recordedCount = 0;
    std::unique_lock<std::mutex> hold(task->lock);
    while (rest.empty() &&
           TakeNotesLocked(task.get(), hold,
                           task->allowResume ? task->nextRecordAt : Clock::time_point::max(), &batch)) {
        const int64_t storedCount = task->storedCount;
        hold.unlock();
        for (size_t i = 0; i < batch.size(); ++i) {
            const Note& note = batch[i];
            if (note.kind == NoteKind::kFinish) {
                // Kept in order: they go out after the connections have been joined.
                rest.assign(batch.begin() + static_cast<std::ptrdiff_t>(i), batch.end());
                break;
            }
            if (note.kind == NoteKind::kSpawn) {
                StartFurtherConnections(task.get());
            } else {
                Deliver(task.get(), note);
            }
        }
        batch.clear();
        if (task->allowResume && Clock::now() >= task->nextRecordAt) {
            if (storedCount != recordedCount) UpdateResumeRecord(task.get());
            recordedCount = storedCount;
            task->nextRecordAt = Clock::now() + kRecordInterval;
        }
        hold.lock();
    }
    // Finishing: no connection starts any more; those still running see the stop in their waits.
    MarkNetStop(&task->stop);
    hold.unlock();
    task->wakeSignal.notify_all();
    for (auto& connection : task->connections) {
        if (connection->thread.joinable()) connection->thread.join();
    }
    {
        std::lock_guard<std::mutex> guard(task->lock);
        rest.insert(rest.end(), task->notes.begin(), task->notes.end());
        task->notes.clear();
        task->queueClosed = true;
    }
    for (const Note& note : rest) {
        if (note.kind == NoteKind::kEvent) Deliver(task.get(), note);
    }
    // Every connection has been joined: what follows reads the task alone, but for a destroy
    // that may still update the record (recordLock, lock).
    const bool created = task->file != kNoFile;
    const bool destroyed = task->destroyed;
    const bool stored = created && !destroyed && !task->writeFailed && !task->copyChanged &&
                        CountStoredBytes(task.get()) == task->fileLength;
    // Every byte is there, but the file is not its Metalink's (altered on disk, say): a record
    // would only have the next task fetch nothing and fail again.
    const bool mismatched = stored && !MatchesMetalink(task.get());
    task->complete = stored && !mismatched;
    if (created && task->allowResume) {
        if (!task->complete) UpdateResumeRecord(task.get());
        std::lock_guard<std::mutex> recordGuard(task->recordLock);
        CloseFileHandle(task->file);
        {
            std::lock_guard<std::mutex> guard(task->lock);
            task->file = kNoFile;
        }
        // A complete file needs no record, and one whose copy changed holds no usable bytes.
        const bool discard = task->copyChanged || mismatched;
        if (task->complete || discard) RemoveResumeFiles(task->savePathUsed, discard);
    } else {
        CloseFileHandle(task->file);
        task->file = kNoFile;
    }
    const int64_t value = destroyed ? CountStoredBytes(task.get()) : task->replyLength;
    Deliver(task.get(),
            Note{NoteKind::kEvent, kEventTaskEnded, static_cast<int64_t>(TaskValue(task.get())), value, 0});
    if (std::shared_ptr<Owner> owner = task->owner.lock()) {
        std::lock_guard<std::mutex> guard(owner->lock);
        if (owner->task == task) owner->task.reset();
    }
}

Settings CopySettings(const TaskParam* param) {
    Settings settings{};
    settings.taskFlags = param->taskFlags | kTaskFlagDownload;
    settings.url = CopyWithoutLineEnds(param->url);
    settings.savePath = CopyWithoutLineEnds(param->savePath);
    settings.connectionCount = param->connectionCount;
    settings.speedLimit = param->speedLimit;
    settings.connectTimeout = std::max(param->connectTimeout, 0);
    settings.sendTimeout = std::max(param->sendTimeout, 0);
    settings.receiveTimeout = std::max(param->receiveTimeout, 0);
    settings.stopWait = std::max(param->stopWait, 0);
    settings.receiveStepSize = param->receiveStepSize > 0 ? param->receiveStepSize : kDefaultStepSize;
    settings.statusRoutine = param->statusRoutine;
    settings.eventRoutine = param->eventRoutine;
    settings.proxy = CopyWithoutLineEnds(param->proxy);
    settings.referer = CopyWithoutLineEnds(param->referer);
    if (param->metalink != nullptr) settings.metalink = std::make_shared<const Metalink>(*param->metalink);
    // One address a line.
    const char* at = param->mirrorUrls;
    while (at != nullptr && *at != '\0') {
        const char* lineEnd = std::strchr(at, '\n');
        const std::string line(at, lineEnd == nullptr ? std::strlen(at) : static_cast<size_t>(lineEnd - at));
        const std::string url = CopyWithoutLineEnds(line.c_str());
        if (!url.empty()) settings.mirrors.push_back(url);
        at = lineEnd == nullptr ? nullptr : lineEnd + 1;
    }
    return settings;
}

}  // namespace

struct Download {
    std::shared_ptr<Owner> owner;
};

Download* CreateDownload() {
    auto* download = new Download;
    download->owner = std::make_shared<Owner>();
    return download;
}

void SetDownloadWaits(Download* download, const DownloadWaits* waits) {
    if (download == nullptr || waits == nullptr) return;
    std::lock_guard<std::mutex> guard(download->owner->lock);
    download->owner->waits = *waits;
}

void AllowSecureAddresses(Download* download) {
    if (download == nullptr) return;
    std::lock_guard<std::mutex> guard(download->owner->lock);
    download->owner->allowSecure = true;
}

void AllowResume(Download* download) {
    if (download == nullptr) return;
    std::lock_guard<std::mutex> guard(download->owner->lock);
    download->owner->allowResume = true;
}

bool AddTask(Download* download, const TaskParam* param) {
    if (download == nullptr || param == nullptr) return false;
    auto task = std::make_shared<TaskState>();
    task->settings = CopySettings(param);
    if (!ParseAddress(task->settings.url, &task->firstAddress)) return false;
    // A proxy that cannot be read refuses the task rather than let it go round the proxy.
    task->viaProxy = !task->settings.proxy.empty();
    if (task->viaProxy && !ParseProxyServer(task->settings.proxy, &task->proxy)) return false;
    if (!StartNetwork()) return false;
    std::lock_guard<std::mutex> guard(download->owner->lock);
    if (download->owner->task) return false;
    task->allowSecure = download->owner->allowSecure;
    // The record lies beside a save file the caller names; a folder's file name comes from the reply.
    task->allowResume = download->owner->allowResume && !task->settings.savePath.empty() &&
                        !IsPathSeparator(task->settings.savePath.back());
    // A redirect may lead to https too, so the library is made ready whenever it is allowed.
    const bool secureReady = task->allowSecure && StartTlsLibrary();
    if (task->firstAddress.scheme == AddressScheme::kHttps && !secureReady) return false;
    const Metalink* metalink = task->settings.metalink.get();
    task->identity.url = task->settings.url;
    if (metalink != nullptr && metalink->hasFileHash) {
        task->identity.fileHash = FormatSha256Text(metalink->fileHash);
        task->identity.length = metalink->size;
    }
    task->sources.resize(1);
    task->sources[0].url = task->settings.url;
    task->sources[0].file = MakeFirstSource(task.get());
    for (const std::string& url : task->settings.mirrors) {
        Source mirror;
        mirror.url = url;
        // An address the task cannot fetch is no source.
        if (!ParseAddress(url, &mirror.file.address) || !CanFetch(task.get(), mirror.file.address.scheme))
            continue;
        mirror.file.referer =
            task->settings.referer.empty() ? MakeDefaultReferer(url) : task->settings.referer;
        task->sources.push_back(mirror);
    }
    OpenNetStop(&task->stop);
    task->waits = download->owner->waits;
    task->owner = download->owner;
    task->activeConnections = 1;
    try {
        std::thread(RunControl, task).detach();
    } catch (const std::system_error&) {
        return false;
    }
    download->owner->task = task;
    return true;
}

void DestroyDownload(Download* download) {
    if (download == nullptr) return;
    std::shared_ptr<TaskState> task;
    int32_t stopStep = kShippedWaits.stopStepMs;
    {
        std::lock_guard<std::mutex> guard(download->owner->lock);
        task = std::move(download->owner->task);
        stopStep = std::max(download->owner->waits.stopStepMs, 1);
    }
    if (task) {
        {
            std::lock_guard<std::mutex> guard(task->lock);
            task->destroyed = true;
            MarkNetStop(&task->stop);
        }
        task->wakeSignal.notify_all();
        for (int32_t step = 0; step < task->settings.stopWait / stopStep; ++step) {
            {
                std::lock_guard<std::mutex> guard(task->lock);
                if (task->activeConnections == 0) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(stopStep));
        }
        // The process may end as soon as this returns, before the control thread winds up: the
        // record is brought up to date here, with what the connections stored while stopping.
        if (task->allowResume) UpdateResumeRecord(task.get());
        std::lock_guard<std::mutex> guard(task->lock);
        PushNoteLocked(task.get(), Note{NoteKind::kFinish, 0, 0, 0, 0});
    }
    delete download;
}

bool IsTaskComplete(intptr_t task) {
    if (task == 0) return false;
    // The task travels through the event routine as an integer-sized value.
    return reinterpret_cast<const TaskState*>(task)->complete;  // NOLINT(performance-no-int-to-ptr)
}

void EndTask(intptr_t task) {
    if (task == 0) return;
    // The task travels through the event routine as an integer-sized value.
    auto* state = reinterpret_cast<TaskState*>(task);  // NOLINT(performance-no-int-to-ptr)
    {
        std::lock_guard<std::mutex> guard(state->lock);
        MarkNetStop(&state->stop);
    }
    state->wakeSignal.notify_all();
}
