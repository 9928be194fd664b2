// The task engine: one control thread per task delivers the events; connection threads fetch
// the segments and write them at their positions in the save file. The first connection's
// request, which settles the file, is first_request.cpp's; the choice of sources task_sources.cpp's.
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

#include "download/file_name.h"
#include "download/range_plan.h"
#include "download/receive_step.h"
#include "download/task_state.h"
#include "download/time_stamp.h"

namespace task_engine {
namespace {

constexpr DownloadWaits kShippedWaits = {5000, 20, 999};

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

// The task's copy of a record text: CR and LF dropped, null read as empty.
std::string CopyWithoutLineEnds(const char* text) {
    std::string copy;
    if (text == nullptr) return copy;
    for (const char* at = text; *at != '\0'; ++at) {
        if (*at != '\r' && *at != '\n') copy += *at;
    }
    return copy;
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

// How status texts name the task's proxy.
std::string NameProxy(const TaskState* task) {
    return "proxy " + task->proxy.host + ":" + std::to_string(task->proxy.port);
}

bool Fail(Failure* failure, Setback setback, const std::string& why) {
    *failure = Failure{setback, why};
    return false;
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

// A resumable task asks for its ranges on condition of its copy's validators, unless the file is
// named by its hash.
bool AsksOnCondition(const TaskState* task) {
    return task->keepsRecord && !IsNamedByHash(task);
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

}  // namespace

// Shared with first_request.cpp and task_sources.cpp.

// The part of a Download object that its task's control thread may still reach.
struct Owner {
    std::mutex lock;  // guards task: the owner's caller and the control thread at its end
    std::shared_ptr<TaskState> task;
    DownloadWaits waits = kShippedWaits;  // caller's thread only
    bool allowSecure = false;             // caller's thread only
    bool allowResume = false;             // caller's thread only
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

bool CanFetch(const TaskState* task, AddressScheme scheme) {
    return scheme == AddressScheme::kHttp || (scheme == AddressScheme::kHttps && task->allowSecure);
}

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

bool IsNamedByHash(const TaskState* task) {
    return !task->identity.fileHash.empty();
}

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

namespace {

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
}  // namespace task_engine

// The service's calls are the engine's own entries.
using namespace task_engine;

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
