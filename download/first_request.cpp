// The first connection's request: the first piece of a fresh file or the first missing range of a
// resumed one, asked of the sources in turn, its redirects, and the file it settles: made afresh,
// or reopened from its record, with the segments the other connections take.
#include "download/file_name.h"
#include "download/range_plan.h"
#include "download/task_state.h"

namespace task_engine {
namespace {

// A chain of redirects longer than this is taken as a loop.
constexpr int kMaxRedirects = 10;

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

// The file's copy as the task knows it before any reply: of its Metalink's size where one is given,
// so that every source's first reply is judged against it, and no other length is ever taken.
FileCopy MakeKnownCopy(const TaskState* task) {
    const Metalink* metalink = task->settings.metalink.get();
    FileCopy copy;
    // An empty file has no byte 0 to answer a range with: its first reply is judged as any other.
    if (metalink != nullptr && metalink->size > 0) copy.length = metalink->size;
    return copy;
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

}  // namespace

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

}  // namespace task_engine
