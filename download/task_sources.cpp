// Which of the file's addresses each connection asks: joining a source, leaving it, putting it
// aside.
#include "download/task_state.h"

namespace task_engine {
namespace {

// Picks the source for the connection's next request (ChooseSource); false when none takes one:
// *anyLeft then says whether some source is only busy. Caller holds task->lock.
bool JoinSourceLocked(TaskState* task, Connection* connection, bool* anyLeft) {
    // views line up with task->sources one for one, so the index ChooseSource returns is a sources
    // index.
    std::vector<SourceView> views;
    *anyLeft = false;
    for (const Source& source : task->sources) {
        views.push_back(SourceView{source.usable, source.busy, source.connections, source.rate});
        *anyLeft = *anyLeft || source.usable;
    }
    const int index = ChooseSource(views);
    if (index < 0) return false;
    connection->source = index;
    // Counted under the lock; LeaveSourceLocked takes the count back.
    ++task->sources[static_cast<size_t>(index)].connections;
    return true;
}

}  // namespace

RequestOptions MakeRequestOptions(const FileSource& source, int64_t rangeStart, int64_t rangeEnd,
                                  const std::string& ifRange) {
    RequestOptions options;
    options.referer = source.referer;
    options.rangeStart = rangeStart;
    // rangeEnd is exclusive and rangeLast inclusive: rangeEnd 1000 gives rangeLast 999, and 0 or
    // -1 gives -1, an open range.
    options.rangeLast = rangeEnd > 0 ? rangeEnd - 1 : -1;
    options.ifRange = ifRange;
    options.cookie = source.cookie;
    return options;
}

FileSource MakeFirstSource(const TaskState* task) {
    FileSource source;
    source.address = task->firstAddress;
    // The task's own referer wins; only without one is a referer made from the address.
    source.referer =
        task->settings.referer.empty() ? MakeDefaultReferer(source.address.text) : task->settings.referer;
    return source;
}

void LeaveSourceLocked(TaskState* task, Connection* connection) {
    // A connection with no source (-1) leaves nothing, so a second call does nothing.
    if (connection->source < 0) return;
    Source& source = task->sources[static_cast<size_t>(connection->source)];
    --source.connections;
    // Any leaving connection frees a busy source.
    source.busy = false;
    connection->source = -1;
}

Outcome JoinNextSource(TaskState* task, Connection* connection) {
    std::unique_lock<std::mutex> hold(task->lock);
    bool anyLeft = false;
    if (JoinSourceLocked(task, connection, &anyLeft)) return Outcome::kContinue;
    // No usable source is left at all.
    if (!anyLeft) return Outcome::kGaveUp;
    // Every source is freed before the connection waits and retries through Conclude, and the lock
    // is released before that call.
    for (Source& source : task->sources) source.busy = false;
    hold.unlock();
    return Conclude(task, connection, Failure{Setback::kNetworkFailure, "every source is busy"});
}

bool HasOtherSourceLocked(const TaskState* task, const Connection* connection) {
    for (size_t i = 0; i < task->sources.size(); ++i) {
        // Only usable sources count, and the connection's own never does.
        if (task->sources[i].usable && static_cast<int>(i) != connection->source) return true;
    }
    return false;
}

bool IsSourcePutAsideLocked(const TaskState* task, const Connection* connection) {
    // A connection with no source (-1) is never on a put-aside source.
    return connection->source >= 0 && !task->sources[static_cast<size_t>(connection->source)].usable;
}

void SetSourceAsideLocked(TaskState* task, Connection* connection, SourceReply verdict) {
    // The reference is taken first, since LeaveSourceLocked sets connection->source to -1; the
    // connection must hold a source.
    Source& source = task->sources[static_cast<size_t>(connection->source)];
    LeaveSourceLocked(task, connection);
    // Set after LeaveSourceLocked, which clears busy: a busy verdict leaves the source busy and
    // usable, any other leaves it unusable and not busy.
    source.busy = verdict == SourceReply::kBusy;
    source.usable = verdict == SourceReply::kBusy;
}

void ReportSourceAside(TaskState* task, Connection* connection, const std::string& host,
                       const std::string& why, SourceReply verdict) {
    const char* step = verdict == SourceReply::kBusy ? " is busy" : " is put aside";
    // With why empty the text is host plus the step ("host is busy"); otherwise why is followed by
    // "; the source is busy" or "put aside".
    Report(task, connection, kStatusError, why.empty() ? host + step : why + "; the source" + step);
}

std::string DescribeSetAside(const std::string& host, const ReplyHeader& reply, int64_t from,
                             ReplyMeaning meaning) {
    return meaning == ReplyMeaning::kOtherCopy ? host + " sent another copy of the file"
                                               : DescribeUnusableReply(host, reply, from);
}

}  // namespace task_engine
