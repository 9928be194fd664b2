/*
 * Parses the header block of an HTTP reply into a ReplyHeader. FindHeaderEnd locates the blank
 * line that ends the block. ParseReplyHeader then walks the block line by line, reads the status
 * from the first line, and hands each known header to a reader. Each reader folds repeats and
 * disagreements into a state the caller can see: an invalid length, a cleared validator or a
 * dropped range. The Transfer-Encoding is decided only after the last line, because it overrides
 * any Content-Length. Parsing fills a local copy and writes *out only on success.
 */
#include "download/reply.h"

#include <algorithm>
#include <cstring>

#include "shell/text.h"

namespace {
// A decimal number made only of digits; false on anything else or beyond 18 digits.
bool ParseDecimal(const std::string& text, int64_t* value) {
    // Allowing at most 18 digits keeps result below 10^18, inside int64_t, so the loop cannot
    // overflow. Signs, blanks and an empty text are rejected.
    if (text.empty() || text.size() > 18) return false;
    int64_t result = 0;
    for (char c : text) {
        if (!IsDigit(c)) return false;
        result = result * 10 + (c - '0');
    }
    *value = result;
    return true;
}

void ReadContentLength(const std::string& value, ReplyHeader* reply) {
    int64_t length = 0;
    ReplyLength state = ReplyLength::kValid;
    if (!ParseDecimal(value, &length)) {
        // A long run of digits is a real but unusable length; anything else is garbage.
        bool allDigits = !value.empty();
        for (char c : value) allDigits = allDigits && IsDigit(c);
        // A 19-digit value becomes kTooLarge, while "12a" or "-5" becomes kInvalid.
        state = allDigits ? ReplyLength::kTooLarge : ReplyLength::kInvalid;
    } else if (length > kMaxFileLength) {
        state = ReplyLength::kTooLarge;
    }
    // Two lengths that disagree make the body length unknowable.
    if (reply->lengthState == ReplyLength::kValid && state == ReplyLength::kValid &&
        reply->contentLength != length) {
        state = ReplyLength::kInvalid;
    }
    // Once the state is kInvalid or kTooLarge, no later line changes it; only an absent or valid
    // state is overwritten.
    if (reply->lengthState != ReplyLength::kAbsent && reply->lengthState != ReplyLength::kValid) return;
    reply->lengthState = state;
    reply->contentLength = state == ReplyLength::kValid ? length : -1;
}

void ReadContentRange(const std::string& value, ReplyHeader* reply) {
    if (!EqualsIgnoringCase(value.substr(0, 5), "bytes")) return;
    const std::string rest = TrimText(value.substr(5), TrimRule::kHeaderBlanks);
    const size_t dash = rest.find('-');
    const size_t slash = rest.find('/');
    if (dash == std::string::npos || slash == std::string::npos || slash < dash) return;
    int64_t start = 0;
    int64_t last = 0;
    if (!ParseDecimal(rest.substr(0, dash), &start) ||
        !ParseDecimal(rest.substr(dash + 1, slash - dash - 1), &last) || last < start) {
        return;
    }
    const std::string totalText = rest.substr(slash + 1);
    int64_t total = -1;
    // A known total must exceed last, so "bytes 0-99/100" is taken and "bytes 0-100/100" is not.
    // With "*", total stays -1 and hasRangeTotal is false.
    if (totalText != "*" && (!ParseDecimal(totalText, &total) || last >= total)) return;
    reply->hasRangeStart = true;
    reply->rangeStart = start;
    reply->rangeLast = last;
    reply->hasRangeTotal = total >= 0;
    reply->rangeTotal = total;
}

// A validator line: the first value stands; a second line with another value, or one holding a
// control byte, leaves none, since the copy it names is unknowable.
void ReadValidator(const std::string& value, std::string* field, bool* conflicting) {
    // After a conflict, the field stays empty for the rest of the header, even if later lines
    // repeat the first value.
    if (*conflicting) return;
    // Unlike HasControlBytes, a tab counts as a control byte here.
    const bool plain = std::none_of(value.begin(), value.end(),
                                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
    if (!plain || (!field->empty() && *field != value)) {
        field->clear();
        *conflicting = true;
    } else {
        *field = value;
    }
}

void ReadDisposition(const std::string& value, ReplyHeader* reply) {
    const std::string key = "filename=";
    size_t at = std::string::npos;
    // Finds the first case-blind "filename=" anywhere in the value; "filename*=" does not match
    // because of the star.
    for (size_t i = 0; i + key.size() <= value.size(); ++i) {
        if (EqualsIgnoringCase(value.substr(i, key.size()), key)) {
            at = i;
            break;
        }
    }
    if (at == std::string::npos) return;
    std::string rest = value.substr(at + key.size());
    if (!rest.empty() && rest[0] == '"') {
        // A quoted name runs to the next quote, or to the end of the value when the quote never
        // closes. An unquoted name runs to the next ";" and is trimmed.
        const size_t close = rest.find('"', 1);
        reply->dispositionName = rest.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    } else {
        reply->dispositionName = TrimText(rest.substr(0, rest.find(';')), TrimRule::kHeaderBlanks);
    }
}

// The transfer codings of every Transfer-Encoding line, in order: only chunked alone can be read,
// and not in an HTTP/1.0 reply, whose framing RFC 9112 6.1 then calls faulty.
ReplyCoding ReadCoding(const std::string& codings, bool http10) {
    std::string only;
    int count = 0;
    size_t from = 0;
    // codings starts with a comma, so its first piece is empty and skipped. For ",chunked" the
    // pieces are "" and "chunked", giving count 1 and so kChunked unless the reply is HTTP/1.0.
    // ",gzip, chunked" counts 2 and is unsupported.
    while (from <= codings.size()) {
        const size_t comma = std::min(codings.find(',', from), codings.size());
        const std::string coding = TrimText(codings.substr(from, comma - from), TrimRule::kHeaderBlanks);
        if (!coding.empty()) {
            only = coding;
            ++count;
        }
        from = comma + 1;
    }
    return count == 1 && !http10 && EqualsIgnoringCase(only, "chunked") ? ReplyCoding::kChunked
                                                                        : ReplyCoding::kUnsupported;
}

bool ParseStatusLine(const std::string& line, int* status) {
    if (line.compare(0, 5, "HTTP/") != 0) return false;
    const size_t space = line.find(' ');
    // At least three bytes must follow the first space. The byte after the code may be the
    // string's terminator, a space or a carriage return, so "HTTP/1.1 200" and "HTTP/1.1 200 OK"
    // both give 200.
    if (space == std::string::npos || line.size() < space + 4) return false;
    const char* code = line.c_str() + space + 1;
    if (!IsDigit(code[0]) || !IsDigit(code[1]) || !IsDigit(code[2])) return false;
    if (code[3] != '\0' && code[3] != ' ' && code[3] != '\r') return false;
    *status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
    return true;
}
}  // namespace

bool HasControlBytes(const std::string& value) {
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        // A tab is allowed; other bytes below 0x20, and DEL, are flagged.
        if ((byte < 0x20 && c != '\t') || byte == 0x7F) return true;
    }
    return false;
}

size_t FindHeaderEnd(const char* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        if (data[i] != '\n') continue;
        // The block ends at the first blank line, written LF LF or LF CR LF, and the result is the
        // offset just past it. A real end is at least 2, so 0 means no end yet in the bytes given.
        if (i + 1 < size && data[i + 1] == '\n') return i + 2;
        if (i + 2 < size && data[i + 1] == '\r' && data[i + 2] == '\n') return i + 3;
    }
    return 0;
}

bool ParseReplyHeader(const char* data, size_t size, ReplyHeader* out) {
    ReplyHeader reply;
    bool etagConflict = false;
    bool modifiedConflict = false;
    bool dateConflict = false;
    bool rangeSeen = false;
    bool codingSeen = false;
    std::string codings;
    bool http10 = false;
    size_t position = 0;
    bool first = true;
    // A final line without a newline is still read, up to size.
    while (position < size) {
        const char* lineEnd = static_cast<const char*>(std::memchr(data + position, '\n', size - position));
        const size_t end = lineEnd == nullptr ? size : static_cast<size_t>(lineEnd - data);
        std::string line(data + position, end - position);
        position = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (first) {
            // A bad status line fails the whole parse; HTTP/1.0 is remembered for the coding
            // decision.
            if (!ParseStatusLine(line, &reply.status)) return false;
            http10 = line.compare(0, 9, "HTTP/1.0 ") == 0;
            first = false;
            continue;
        }
        if (line.empty()) break;
        const size_t colon = line.find(':');
        // Lines without a colon are skipped. The name is compared untrimmed and with its colon.
        if (colon == std::string::npos) continue;
        const std::string name = line.substr(0, colon + 1);
        const std::string value = TrimText(line.substr(colon + 1), TrimRule::kHeaderBlanks);
        if (EqualsIgnoringCase(name, "Content-Length:")) {
            ReadContentLength(value, &reply);
        } else if (EqualsIgnoringCase(name, "Content-Range:")) {
            // A second range line leaves the reply's range unknowable.
            if (rangeSeen) {
                // A third or later line also lands here, because rangeSeen is never reset.
                reply.hasRangeStart = reply.hasRangeTotal = false;
                reply.rangeStart = reply.rangeLast = reply.rangeTotal = -1;
            } else {
                ReadContentRange(value, &reply);
            }
            rangeSeen = true;
        } else if (EqualsIgnoringCase(name, "Location:") && !reply.hasLocation) {
            // Only the first Location counts, and control bytes in it reject the whole reply
            // rather than just the line.
            if (HasControlBytes(value)) return false;
            reply.hasLocation = true;
            reply.location = value;
        } else if (EqualsIgnoringCase(name, "Set-Cookie:") && reply.cookie.empty()) {
            // Only the first Set-Cookie's name=value pair is kept, with its attributes cut off at
            // the first ";". One with control bytes is dropped, and a later one may take its
            // place.
            const std::string cookie = value.substr(0, value.find(';'));
            if (!HasControlBytes(cookie)) reply.cookie = cookie;
        } else if (EqualsIgnoringCase(name, "Content-Disposition:")) {
            ReadDisposition(value, &reply);
        } else if (EqualsIgnoringCase(name, "ETag:") && !value.empty()) {
            ReadValidator(value, &reply.etag, &etagConflict);
        } else if (EqualsIgnoringCase(name, "Last-Modified:") && !value.empty()) {
            ReadValidator(value, &reply.lastModified, &modifiedConflict);
        } else if (EqualsIgnoringCase(name, "Date:") && !value.empty()) {
            ReadValidator(value, &reply.date, &dateConflict);
        } else if (EqualsIgnoringCase(name, "Transfer-Encoding:")) {
            // Every Transfer-Encoding line is appended behind a comma, so repeated lines read as
            // one comma list, in order.
            codings += "," + value;
            codingSeen = true;
        }
    }
    // Empty input never reaches a status line, so it fails.
    if (first) return false;
    if (codingSeen) {
        reply.coding = ReadCoding(codings, http10);
        // Any Transfer-Encoding voids the Content-Length, whatever coding results.
        reply.lengthState = ReplyLength::kAbsent;
        reply.contentLength = -1;
    }
    *out = reply;
    return true;
}
