/*
 * Parses HTTP dates and reads a reply's or a resume record's entity tag and Last-Modified into
 * CopyValidators, which then build If-Range and judge later replies. ParseHttpDate tries each form
 * through MatchDateForm, which fills DateFields one digit at a time, and converts the fields with
 * CountDays. ReadCopyValidators uses the parsed Last-Modified and Date to decide whether the date
 * is strong. MakeIfRange and SharesStrongValidator accept only strong validators, while
 * ContradictsCopy reacts to any validator that differs.
 */
#include "download/copy_check.h"

#include <cstddef>

#include "shell/text.h"

namespace {
// The forms of a date. Lower-case letters are fields (a the day's name, d day, bbb month, y year,
// h hour, m minute, s second); every other byte stands for itself.
const char* const kDateForms[] = {
    "a, dd bbb yyyy hh:mm:ss GMT",  // IMF-fixdate
    "a, dd-bbb-yy hh:mm:ss GMT",    // RFC 850
    "a bbb dd hh:mm:ss yyyy",       // asctime, the day padded with a space
};
// Three letters a month; a month's index times three finds its name.
const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
// Seconds by which Date must follow Last-Modified for the date to count as strong.
constexpr int64_t kStrongDateMargin = 60;

bool IsLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

struct DateFields {
    int day = 0;
    int month = 0;
    int year = 0;
    // Counted so that a two-digit year can be widened to four.
    int yearDigits = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

int* FindField(DateFields* fields, char letter) {
    switch (letter) {
        case 'd':
            return &fields->day;
        case 'y':
            return &fields->year;
        case 'h':
            return &fields->hour;
        case 'm':
            return &fields->minute;
        case 's':
            return &fields->second;
        default:
            return nullptr;
    }
}

// Walks form and text together: "a" takes a run of letters, "bbb" three, each digit letter exactly
// one byte, so "dd" reading "06" yields day 6; any trailing text fails the form.
bool MatchDateForm(const std::string& text, const char* form, DateFields* fields) {
    size_t at = 0;
    for (const char* p = form; *p != '\0'; ++p) {
        if (*p == 'a') {
            const size_t start = at;
            while (at < text.size() && IsLetter(text[at])) ++at;
            if (at == start) return false;
        } else if (*p == 'b') {
            if (at + 3 > text.size()) return false;
            const std::string name = text.substr(at, 3);
            for (int month = 0; month < 12; ++month) {
                // Compared with case kept: "nov" matches no month and fails the form.
                if (name.compare(0, 3, kMonths + static_cast<std::ptrdiff_t>(month) * 3, 3) == 0)
                    fields->month = month + 1;
            }
            if (fields->month == 0) return false;
            at += 3;
            // Skips the other two "b"s of the month field.
            p += 2;
        } else if (int* field = FindField(fields, *p)) {
            if (at >= text.size()) return false;
            // A day of one digit may be padded with a space.
            const bool pad = *p == 'd' && p[1] == 'd' && text[at] == ' ';
            if (!pad && !IsDigit(text[at])) return false;
            if (!pad) *field = *field * 10 + (text[at] - '0');
            if (*p == 'y') ++fields->yearDigits;
            ++at;
        } else if (at >= text.size() || text[at++] != *p) {
            return false;
        }
    }
    return at == text.size();
}

// Days from 1970-01-01 to the date of the proleptic Gregorian calendar.
int64_t CountDays(int64_t year, int64_t month, int64_t day) {
    // Years are counted from March so the leap day falls last; 1970-01-01 traces to 719468 days
    // into the era count, minus 719468, which is 0.
    year -= month <= 2 ? 1 : 0;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}
}  // namespace

bool ParseHttpDate(const std::string& text, int64_t* seconds) {
    for (const char* form : kDateForms) {
        DateFields fields;
        if (!MatchDateForm(text, form, &fields)) continue;
        // A year of 50 becomes 2050, one of 99 becomes 1999.
        if (fields.yearDigits == 2) fields.year += fields.year < 70 ? 2000 : 1900;
        // The month is already 1..12 from the name table; a second of 60 is allowed.
        if (fields.day < 1 || fields.day > 31 || fields.hour > 23 || fields.minute > 59 || fields.second > 60)
            return false;
        *seconds = CountDays(fields.year, fields.month, fields.day) * 86400 + int64_t{fields.hour} * 3600 +
                   int64_t{fields.minute} * 60 + fields.second;
        return true;
    }
    return false;
}

CopyValidators ReadCopyValidators(const ReplyHeader& reply) {
    CopyValidators validators;
    validators.etag = reply.etag;
    if (IsUsableDate(reply.lastModified)) validators.lastModified = reply.lastModified;
    int64_t modified = 0;
    int64_t sent = 0;
    // Example: Date 100 seconds after Last-Modified makes the date strong, 30 seconds does not;
    // any entity tag rules it out.
    validators.strongDate = reply.etag.empty() && !validators.lastModified.empty() &&
                            ParseHttpDate(reply.lastModified, &modified) &&
                            ParseHttpDate(reply.date, &sent) && sent - modified >= kStrongDateMargin;
    return validators;
}

CopyValidators ReadRecordValidators(const ResumeRecord& record) {
    // The date counts as strong whenever the record holds no entity tag.
    return CopyValidators{record.etag, record.lastModified, record.etag.empty()};
}

std::string MakeIfRange(const CopyValidators& validators) {
    if (IsStrongEtag(validators.etag)) return validators.etag;
    // A weak entity tag yields nothing here, even with a strong date, since a tag is present.
    return validators.etag.empty() && validators.strongDate ? validators.lastModified : std::string();
}

bool ContradictsCopy(const ReplyHeader& reply, const CopyValidators& validators) {
    // When both have an entity tag, the tags alone decide; dates are compared only otherwise.
    if (!reply.etag.empty() && !validators.etag.empty()) return reply.etag != validators.etag;
    return !reply.lastModified.empty() && !validators.lastModified.empty() &&
           reply.lastModified != validators.lastModified;
}

bool SharesStrongValidator(const ReplyHeader& reply, const CopyValidators& validators) {
    if (IsStrongEtag(validators.etag)) return reply.etag == validators.etag;
    return validators.etag.empty() && validators.strongDate && reply.etag.empty() &&
           reply.lastModified == validators.lastModified;
}
