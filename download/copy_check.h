// Which server copy a reply comes from, told by its validators as RFC 9110 uses them (8.8, 13.1.5,
// 15.3.7.3): the copy whose bytes a task's file holds, the If-Range that asks for more of it, and
// what a later reply's validators say about it.
#pragma once

#include <cstdint>
#include <string>

#include "download/reply.h"
#include "download/resume_record.h"

// The validators of the copy whose bytes the file holds, as its first reply sent them.
struct CopyValidators {
    std::string etag;          // weak or strong, quotes included; empty: none
    std::string lastModified;  // empty: none, or none the resume record could carry
    // lastModified is a strong validator (8.8.2.2): the copy has no entity tag at all, and the
    // date lies at least a minute before the reply's Date. Otherwise the copy may have changed
    // within the second the date names.
    bool strongDate = false;
};

// Seconds since 1970 of an HTTP-date (5.6.7): IMF-fixdate, or either obsolete form (a two-digit
// year below 70 is 20YY); false for anything else.
bool ParseHttpDate(const std::string& text, int64_t* seconds);
// The reply's validators: the ones of the copy it comes from.
CopyValidators ReadCopyValidators(const ReplyHeader& reply);
// The validators of the copy a resume record describes: a record is kept only for a copy with a
// strong validator, its entity tag, else its date.
CopyValidators ReadRecordValidators(const ResumeRecord& record);
// What an If-Range line names (13.1.5): the strong entity tag, else, for a copy without any entity
// tag, the strong date; empty when the copy has neither, which makes its parts impossible to ask
// for on condition, so it cannot be resumed.
std::string MakeIfRange(const CopyValidators& validators);
// The reply names another copy: an entity tag that differs from the copy's, or, where they do not
// both have one, a date that differs. A validator the reply leaves out proves nothing: a server
// answering a range need not repeat them.
bool ContradictsCopy(const ReplyHeader& reply, const CopyValidators& validators);
// The reply carries the copy's own strong validator (its strong entity tag, or its strong date and
// no entity tag), so it is that copy.
bool SharesStrongValidator(const ReplyHeader& reply, const CopyValidators& validators);
