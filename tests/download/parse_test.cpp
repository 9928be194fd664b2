// The service's text rules: addresses, reply headers, request bytes and save names.
#include <gtest/gtest.h>

#include <string>

#include "download/address.h"
#include "download/chunked_body.h"
#include "download/file_name.h"
#include "download/reply.h"
#include "download/request.h"

namespace {

// One row of the ParseAddress table. hostPart keeps a port as written, hostName drops it, and port
// falls back to the scheme's default when none is written. For refused rows the loop stops after
// the acceptance check, so their other fields are never compared.
struct AddressCase {
    const char* text;
    const char* hostPart;
    const char* hostName;
    const char* path;
    int port;
    bool accepted;
};

const AddressCase kAddressCases[] = {
    {"http://www.example.com/a/b.exe", "www.example.com", "www.example.com", "/a/b.exe", 80, true},
    {"HTTP://Host:8080/x", "Host:8080", "Host", "/x", 8080, true},
    {"ftp://files.example/pub/", "files.example", "files.example", "/pub/", 21, true},
    {"mms://m.example/s", "m.example", "m.example", "/s", 1755, true},
    {"MmsT://m.example/s", "m.example", "m.example", "/s", 1755, true},
    {"rtsp://r.example/live", "r.example", "r.example", "/live", 554, true},
    {"http://h/", "h", "h", "/", 80, true},
    {"https://h", "", "", "", 0, false},
    {"https://h/x", "h", "h", "/x", 443, true},
    {"HTTPS://h:8443/x?a=1", "h:8443", "h", "/x?a=1", 8443, true},
    {"", "", "", "", 0, false},
    {"http://host", "", "", "", 0, false},
    {"http:/host/x", "", "", "", 0, false},
    {"http:///x", "", "", "", 0, false},
    {"http://:80/x", "", "", "", 0, false},
    {"http://h:/x", "", "", "", 0, false},
    {"http://h:0/x", "", "", "", 0, false},
    {"http://h:65536/x", "", "", "", 0, false},
    {"http://h:8a/x", "", "", "", 0, false},
    {"gopher://h/x", "", "", "", 0, false},
    {"http://h/a\x01b", "", "", "", 0, false},
    {"http://h/a\x7f", "", "", "", 0, false},
    {"http://h\tx/a", "", "", "", 0, false},
    {"http://h x/a", "", "", "", 0, false},
    {"http://h/a\tb", "h", "h", "/a\tb", 80, true},
    // The host ends at "?" or "#", and no "/" follows it.
    {"http://h2?x=/y", "", "", "", 0, false},
    {"http://h2#x/y", "", "", "", 0, false},
    {"http://h2:81?x=/y", "", "", "", 0, false},
};

// The parsed text must equal the input byte for byte, upper-case scheme included. ASSERT ends the
// loop at the first row whose acceptance disagrees.
TEST(DownloadAddress, ParsesOrRefuses) {
    for (const AddressCase& c : kAddressCases) {
        Address address;
        ASSERT_EQ(ParseAddress(c.text, &address), c.accepted) << c.text;
        if (!c.accepted) continue;
        EXPECT_EQ(address.text, c.text);
        EXPECT_EQ(address.hostPart, c.hostPart) << c.text;
        EXPECT_EQ(address.hostName, c.hostName) << c.text;
        EXPECT_EQ(address.port, c.port) << c.text;
        EXPECT_EQ(address.path, c.path) << c.text;
    }
}

// ResolveLocation turns a Location value into a full address relative to the current one. The
// result's text is compared only for accepted cases.
TEST(DownloadAddress, ResolvesRedirectTargets) {
    struct Case {
        const char* current;
        std::string location;
        bool accepted;
        std::string result;
    };
    const char plain[] = "http://h:8080/dir/sub/file.bin?q=a/b";
    // No port is written here, so results built from this address carry none. A scheme-relative
    // "//cdn.example/x" takes https from it.
    const char secure[] = "https://h/dir/file.bin?q=a/b";
    // A signed query of hosting that redirects, kept byte for byte.
    const std::string query = "?X-Sig=" + std::string(300, 'A') + "%2F%3D&Expires=1700000000&id=a%20b";
    // Traced example: "../../../a/./b/../c.bin?q=../x" climbs no higher than "/". It drops "." and
    // "b/..", giving "/a/c.bin", and leaves the query untouched. Blanks around the value are
    // trimmed, a "#" ends the target, and a CR or an unknown scheme is refused. An https-to-http
    // target is accepted at this level.
    const Case cases[] = {
        {plain, "http://other:81/new/file.bin", true, "http://other:81/new/file.bin"},
        {plain, "/root.bin", true, "http://h:8080/root.bin"},
        {plain, "sibling.bin", true, "http://h:8080/dir/sub/sibling.bin"},
        {plain, "  ../up.bin ", true, "http://h:8080/dir/up.bin"},
        {plain, "../../../a/./b/../c.bin?q=../x", true, "http://h:8080/a/c.bin?q=../x"},
        {plain, "/dl?next=https://cdn.example/f.exe", true,
         "http://h:8080/dl?next=https://cdn.example/f.exe"},
        {plain, "//cdn.example/f.exe?u=http://x", true, "http://cdn.example/f.exe?u=http://x"},
        {plain, "f.exe?src=ftp://x", true, "http://h:8080/dir/sub/f.exe?src=ftp://x"},
        {plain, "/x.bin#part?not=query", true, "http://h:8080/x.bin"},
        {plain, "mailto:someone@example", false, ""},
        {plain, "/new\rX-Injected: yes", false, ""},
        {plain, "//third/x", true, "http://third/x"},
        {plain, "ftp://f/x", true, "ftp://f/x"},
        {plain, "", false, ""},
        {plain, "https://s/x", true, "https://s/x"},
        {plain, "HTTPS://cdn.example:8443/f.bin" + query, true, "HTTPS://cdn.example:8443/f.bin" + query},
        {secure, "/root.bin" + query, true, "https://h/root.bin" + query},
        {secure, "sibling.bin", true, "https://h/dir/sibling.bin"},
        {secure, "//cdn.example/x", true, "https://cdn.example/x"},
        {secure, "https://cdn.example/f.bin" + query, true, "https://cdn.example/f.bin" + query},
        {secure, "http://plain/x", true, "http://plain/x"},
        // Only a query: the path stays, the query is replaced.
        {"http://h/dir/file.exe?sig=a", "?sig=b", true, "http://h/dir/file.exe?sig=b"},
        {"http://h/dir/file.exe", "?sig=b", true, "http://h/dir/file.exe?sig=b"},
        {plain, "?", true, "http://h:8080/dir/sub/file.bin?"},
        // A query or the end right after the host ends it, and the path is "/".
        {plain, "http://h2?x=/y", true, "http://h2/?x=/y"},
        {plain, "http://h2#x/y", true, "http://h2/"},
        {plain, "http://h2:81", true, "http://h2:81/"},
        {plain, "//h3?x=/y", true, "http://h3/?x=/y"},
        {secure, "//h3?x=/y", true, "https://h3/?x=/y"},
    };
    // Every current address must parse first. Otherwise the resolve result would say nothing.
    for (const Case& c : cases) {
        Address current;
        ASSERT_TRUE(ParseAddress(c.current, &current));
        Address next;
        ASSERT_EQ(ResolveLocation(current, c.location, &next), c.accepted) << c.location;
        if (c.accepted) {
            EXPECT_EQ(next.text, c.result) << c.location;
        }
    }
}

// MakeRequestPath percent-encodes blanks and tabs. MakeDefaultReferer drops the last path segment,
// and with it the lone "/" when only one segment was there.
TEST(DownloadAddress, RequestPathAndReferer) {
    EXPECT_EQ(MakeRequestPath("/a b/c d.exe"), "/a%20b/c%20d.exe");
    EXPECT_EQ(MakeRequestPath("/a\tb"), "/a%09b");
    const std::string longPath = "/" + std::string(600, ' ');
    const std::string cut = MakeRequestPath(longPath);
    // Worked numbers: "/" plus 600 blanks would encode to 1 + 600 × 3 = 1801 bytes, and the result
    // is cut to 1023.
    EXPECT_EQ(cut.size(), 1023u);
    EXPECT_EQ(cut.substr(0, 4), "/%20");
    EXPECT_EQ(MakeDefaultReferer("http://h/a/b.exe"), "http://h/a");
    EXPECT_EQ(MakeDefaultReferer("http://h/b.exe"), "http://h");
}

// BuildRequest writes a fixed header order. The request line carries the encoded path, and the
// Referer is copied as given, blank and all. Every request ends with "Connection: close" and a
// blank line.
TEST(DownloadRequest, BytesOfEachKind) {
    Address address;
    ASSERT_TRUE(ParseAddress("http://h:81/up date/x.exe", &address));
    RequestOptions whole;
    whole.referer = "http://h:81/up date";
    EXPECT_EQ(BuildRequest(address, whole),
              "GET /up%20date/x.exe HTTP/1.1\r\nHost: h:81\r\nAccept: */*\r\nReferer: http://h:81/up date\r\n"
              "User-Agent: Mozilla/4.0 (compatible; MSIE 5.00; Windows 98)\r\nPragma: no-cache\r\n"
              "Cache-Control: no-cache\r\nConnection: close\r\n\r\n");
    RequestOptions ranged = whole;
    // A start alone asks for an open range to the end, "bytes=123456-".
    ranged.rangeStart = 123456;
    EXPECT_NE(
        BuildRequest(address, ranged).find("Windows 98)\r\nRange: bytes=123456-\r\nPragma: no-cache\r\n"),
        std::string::npos);
    // If-Range goes directly after Range, with the validator copied as given, quotes included.
    ranged.ifRange = "\"v1\"";
    EXPECT_NE(BuildRequest(address, ranged)
                  .find("\r\nRange: bytes=123456-\r\nIf-Range: \"v1\"\r\nPragma: no-cache\r\n"),
              std::string::npos);
    RequestOptions closed = ranged;
    // rangeLast is inclusive and closes the range: 123456 through 199999.
    closed.rangeLast = 199999;
    EXPECT_NE(BuildRequest(address, closed).find("\r\nRange: bytes=123456-199999\r\nIf-Range: \"v1\"\r\n"),
              std::string::npos);
    // If-Range belongs to a range only.
    RequestOptions conditionalWhole = whole;
    conditionalWhole.ifRange = "\"v1\"";
    // An If-Range without a range start adds nothing, so the bytes match the plain whole-file
    // request exactly.
    EXPECT_EQ(BuildRequest(address, conditionalWhole), BuildRequest(address, whole));
    Address secure;
    ASSERT_TRUE(ParseAddress("https://h/x.exe", &secure));
    // Host follows the address as written. With no port written it is "h", and with ":443" written
    // it keeps "h:443" even though that is the default.
    EXPECT_NE(BuildRequest(secure, whole).find("\r\nHost: h\r\n"), std::string::npos);
    ASSERT_TRUE(ParseAddress("https://h:443/x.exe", &secure));
    EXPECT_NE(BuildRequest(secure, whole).find("\r\nHost: h:443\r\n"), std::string::npos);
    RequestOptions withCookie = whole;
    // A cookie is sent as one Cookie line after the User-Agent line.
    withCookie.cookie = "id=7";
    EXPECT_NE(BuildRequest(address, withCookie).find("Windows 98)\r\nCookie: id=7\r\nPragma: no-cache\r\n"),
              std::string::npos);
}

// contentLength is -1 in every row whose lengthState is not kValid.
struct ReplyCase {
    const char* text;
    bool parsed;
    int status;
    ReplyLength length;
    int64_t contentLength;
};

// Header names match in any case, and blanks around the value are trimmed. The largest accepted
// length is 2147483647; 2147483648 and anything longer are kTooLarge rather than kInvalid. Two
// Content-Length lines with different values are kInvalid. A status must be exactly three digits
// after an "HTTP/" version, and an empty header does not parse.
const ReplyCase kReplyCases[] = {
    {"HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n", true, 200, ReplyLength::kValid, 1234},
    {"HTTP/1.0 200 OK\r\nContent-length:  77 \r\n\r\n", true, 200, ReplyLength::kValid, 77},
    {"HTTP/1.1 200 OK\r\nServer: x\r\n\r\n", true, 200, ReplyLength::kAbsent, -1},
    {"HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n", true, 200, ReplyLength::kInvalid, -1},
    {"HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\n", true, 200, ReplyLength::kInvalid, -1},
    {"HTTP/1.1 200 OK\r\nContent-Length: \r\n\r\n", true, 200, ReplyLength::kInvalid, -1},
    {"HTTP/1.1 200 OK\r\nContent-Length: 2147483648\r\n\r\n", true, 200, ReplyLength::kTooLarge, -1},
    {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n", true, 200, ReplyLength::kTooLarge,
     -1},
    {"HTTP/1.1 200 OK\r\nContent-Length: 2147483647\r\n\r\n", true, 200, ReplyLength::kValid, 2147483647},
    {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", true, 200, ReplyLength::kInvalid,
     -1},
    {"HTTP/1.1 404 Not Found\r\n\r\n", true, 404, ReplyLength::kAbsent, -1},
    {"HTTP/1.1 302\r\nLocation: /x\r\n\r\n", true, 302, ReplyLength::kAbsent, -1},
    {"HTTP/1.1 20 OK\r\n\r\n", false, 0, ReplyLength::kAbsent, -1},
    {"HTTP/1.1 2000 OK\r\n\r\n", false, 0, ReplyLength::kAbsent, -1},
    {"ICY 200 OK\r\n\r\n", false, 0, ReplyLength::kAbsent, -1},
    {"", false, 0, ReplyLength::kAbsent, -1},
};

TEST(DownloadReply, StatusAndLength) {
    for (const ReplyCase& c : kReplyCases) {
        ReplyHeader reply;
        const std::string text = c.text;
        ASSERT_EQ(ParseReplyHeader(text.data(), text.size(), &reply), c.parsed) << c.text;
        if (!c.parsed) continue;
        EXPECT_EQ(reply.status, c.status) << c.text;
        EXPECT_EQ(reply.lengthState, c.length) << c.text;
        EXPECT_EQ(reply.contentLength, c.contentLength) << c.text;
        // None of these rows has a Transfer-Encoding line, so every parsed one must report no
        // coding.
        EXPECT_EQ(reply.coding, ReplyCoding::kNone) << c.text;
    }
}

// A transfer coding overrides Content-Length, whose length then says nothing of the body; only
// chunked alone can be read, and not from HTTP/1.0.
TEST(DownloadReply, TransferCodings) {
    // Expected coding for one header text. In every case the length must read as absent.
    struct Case {
        const char* text;
        ReplyCoding coding;
    };
    // Only a single "chunked" gives kChunked, in any case, with blanks or empty list items around
    // it, and only from HTTP/1.1. Another coding, a repeat, a parameter, an empty value, a second
    // Transfer-Encoding line or HTTP/1.0 gives kUnsupported.
    const Case cases[] = {
        {"HTTP/1.1 206 Partial\r\nTransfer-Encoding: chunked\r\nContent-Range: bytes 0-9/10\r\n\r\n",
         ReplyCoding::kChunked},
        {"HTTP/1.1 200 OK\r\nContent-Length: 1234\r\nTransfer-Encoding: chunked\r\n\r\n",
         ReplyCoding::kChunked},
        {"HTTP/1.1 200 OK\r\ntransfer-encoding:  Chunked \r\n\r\n", ReplyCoding::kChunked},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: ,chunked,\r\n\r\n", ReplyCoding::kChunked},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\nContent-Length: 5\r\n\r\n",
         ReplyCoding::kUnsupported},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n",
         ReplyCoding::kUnsupported},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", ReplyCoding::kUnsupported},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked;q=1\r\n\r\n", ReplyCoding::kUnsupported},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding:\r\nContent-Length: 5\r\n\r\n", ReplyCoding::kUnsupported},
        {"HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
         ReplyCoding::kUnsupported},
    };
    // Even when Content-Length is present its value must be discarded: kAbsent and -1 for every
    // row.
    for (const Case& c : cases) {
        ReplyHeader reply;
        const std::string text = c.text;
        ASSERT_TRUE(ParseReplyHeader(text.data(), text.size(), &reply)) << c.text;
        EXPECT_EQ(reply.coding, c.coding) << c.text;
        EXPECT_EQ(reply.lengthState, ReplyLength::kAbsent) << c.text;
        EXPECT_EQ(reply.contentLength, -1) << c.text;
    }
}

// A chunked body gives the same bytes and the same end however it is cut into receives.
TEST(DownloadChunkedBody, TakesOutTheFramingInAnyPieces) {
    // framed is the wire bytes, body the bytes the decoder must hand back, and state where the
    // decoder stops. kData and kSize mean it is waiting inside a chunk or a size line.
    struct Case {
        const char* name;
        std::string framed;
        std::string body;
        ChunkedState state;
    };
    // Bytes after the zero-size chunk are never delivered. The decoder also breaks on a sign, a
    // missing size, too much data, a size over 63 bits, or a 5000-byte size line.
    const Case cases[] = {
        {"two chunks", "a\r\n0123456789\r\n3\r\nabc\r\n0\r\n\r\n", "0123456789abc", ChunkedState::kEnded},
        {"extensions and trailers", "5;name=\"v;x\"\r\nhello\r\n0;last\r\nTrailer: 1\r\n\r\nafter", "hello",
         ChunkedState::kEnded},
        {"upper-case hexadecimal, leading zeros", "000A\r\n0123456789\r\n0000\r\n", "0123456789",
         ChunkedState::kEnded},
        {"bare line feeds", "3\nabc\n0\n", "abc", ChunkedState::kEnded},
        {"blank before an extension", "3 ;ext\r\nabc\r\n0\r\n\r\n", "abc", ChunkedState::kEnded},
        {"framing bytes in the data", "6\r\n\r\n0\r\n\r\r\n0\r\n\r\n", "\r\n0\r\n\r", ChunkedState::kEnded},
        {"cut inside a chunk", "5\r\nhel", "hel", ChunkedState::kData},
        {"cut before a size line ends", "5\r\nhello\r\n1", "hello", ChunkedState::kSize},
        {"not hexadecimal", "g\r\nabc\r\n", "", ChunkedState::kBroken},
        {"a sign", "-1\r\nabc\r\n", "", ChunkedState::kBroken},
        {"no size", "\r\nabc\r\n", "", ChunkedState::kBroken},
        {"an extension without a size", ";x\r\nabc\r\n", "", ChunkedState::kBroken},
        {"more data than the size", "3\r\nabcd\r\n0\r\n\r\n", "abc", ChunkedState::kBroken},
        {"a size beyond 63 bits", "10000000000000000\r\nabc", "", ChunkedState::kBroken},
        {"an endless size line", "1;" + std::string(5000, 'x') + "\r\na\r\n", "", ChunkedState::kBroken},
        {"nothing after the last chunk is read", "0\r\n\r\n5\r\nhello\r\n", "", ChunkedState::kEnded},
    };
    for (const Case& c : cases) {
        // Whole, then cut in two at every place, then byte by byte.
        for (size_t cut = 0; cut <= c.framed.size() + 1; ++cut) {
            const bool byteByByte = cut == c.framed.size() + 1;
            ChunkedBody body;
            std::string decoded;
            size_t at = 0;
            while (at < c.framed.size()) {
                // Traced for cut 3 on a 10-byte text: the first piece is 3 bytes and the second is
                // the remaining 7.
                const size_t size = byteByByte ? 1 : (at < cut ? cut - at : c.framed.size() - at);
                std::string piece = c.framed.substr(at, size);
                at += piece.size();
                size_t got = 0;
                // The decoder writes the body bytes to the front of the same buffer and reports
                // their count in got. That is why only the first got bytes are appended.
                DecodeChunked(&body, &piece[0], piece.size(), &got);
                // Framing can only be removed, never added, so got can never exceed the piece
                // size.
                ASSERT_LE(got, piece.size());
                decoded += piece.substr(0, got);
            }
            EXPECT_EQ(decoded, c.body) << c.name << ", cut at " << cut;
            EXPECT_EQ(body.state, c.state) << c.name << ", cut at " << cut;
        }
    }
}

// Only the first Set-Cookie counts, and only its name=value before ";". Location is trimmed of
// blanks, and a quoted disposition name loses its quotes and keeps its inner blank.
TEST(DownloadReply, RedirectCookieRangeAndName) {
    const std::string text =
        "HTTP/1.1 206 Partial\r\nSet-Cookie: id=42; path=/\r\nSet-Cookie: other=1\r\nLocation:  http://x/y "
        "\r\n"
        "Content-Range: bytes 500-999/1000\r\nContent-Disposition: attachment; filename=\"new "
        "file.exe\"\r\n\r\n";
    ReplyHeader reply;
    ASSERT_TRUE(ParseReplyHeader(text.data(), text.size(), &reply));
    EXPECT_EQ(reply.cookie, "id=42");
    EXPECT_TRUE(reply.hasLocation);
    EXPECT_EQ(reply.location, "http://x/y");
    EXPECT_TRUE(reply.hasRangeStart);
    EXPECT_EQ(reply.rangeStart, 500);
    EXPECT_EQ(reply.dispositionName, "new file.exe");

    // The same reply is parsed again, so fields from the first parse, such as the range start,
    // must be reset. An unquoted name ends at ";", and the parameter name matches in any case.
    const std::string bare =
        "HTTP/1.1 200 OK\r\nContent-Disposition: inline; FILENAME=plain.bin; x=y\r\n\r\n";
    ASSERT_TRUE(ParseReplyHeader(bare.data(), bare.size(), &reply));
    EXPECT_EQ(reply.dispositionName, "plain.bin");
    EXPECT_FALSE(reply.hasRangeStart);
}

// Content-Range is read only whole and consistent: a range the service cannot check is none.
TEST(DownloadReply, ContentRangeWithItsTotal) {
    // start, last and total -1: none read.
    struct Case {
        // For each Content-Range value, -1 means the field must not be read at all.
        const char* value;
        int64_t start;
        int64_t last;
        int64_t total;
    };
    // A range counts only if it is whole and consistent. The last byte must be at least the start,
    // and a total must exceed the last byte. A "*" total keeps start and last but reports no
    // total. Trailing bytes, a missing part or a unit other than bytes (in any case) leave all
    // three unread.
    const Case cases[] = {
        {"bytes 500-999/1000", 500, 999, 1000}, {"BYTES 0-0/1", 0, 0, 1},
        {"bytes 500-999/*", 500, 999, -1},      {"bytes 0-20479/300007", 0, 20479, 300007},
        {"bytes 500-999/999", -1, -1, -1},      {"bytes 500-499/1000", -1, -1, -1},
        {"bytes 500-/1000", -1, -1, -1},        {"bytes 500-999", -1, -1, -1},
        {"bytes */1000", -1, -1, -1},           {"bytes -5-999/1000", -1, -1, -1},
        {"bytes 5-9/1000x", -1, -1, -1},        {"items 0-9/10", -1, -1, -1},
    };
    // Two range lines, even equal ones, name no range the service could rely on.
    const std::string twice =
        "HTTP/1.1 206 Partial\r\nContent-Range: bytes 1-2/3\r\nContent-Range: bytes 1-2/3\r\n\r\n";
    // Two Content-Range lines, even identical ones, leave both flags unset.
    ReplyHeader doubled;
    ASSERT_TRUE(ParseReplyHeader(twice.data(), twice.size(), &doubled));
    EXPECT_FALSE(doubled.hasRangeStart);
    EXPECT_FALSE(doubled.hasRangeTotal);
    for (const Case& c : cases) {
        const std::string text =
            std::string("HTTP/1.1 206 Partial\r\nContent-Range: ") + c.value + "\r\n\r\n";
        ReplyHeader reply;
        ASSERT_TRUE(ParseReplyHeader(text.data(), text.size(), &reply)) << c.value;
        // The has-flags must agree with the values: set exactly when the table gives 0 or more.
        EXPECT_EQ(reply.hasRangeStart, c.start >= 0) << c.value;
        EXPECT_EQ(reply.rangeStart, c.start) << c.value;
        EXPECT_EQ(reply.rangeLast, c.last) << c.value;
        EXPECT_EQ(reply.hasRangeTotal, c.total >= 0) << c.value;
        EXPECT_EQ(reply.rangeTotal, c.total) << c.value;
    }
}

TEST(DownloadReply, ValidatorsAndTheirDisagreements) {
    struct Case {
        const char* lines;
        const char* etag;
        const char* lastModified;
    };
    // Blanks are trimmed, and a weak "W/" tag is kept whole. Repeating the same ETag keeps it, but
    // any disagreement clears it, even when the first and last lines match. A value with a control
    // byte counts as a disagreement, and an empty value reads as none.
    const Case cases[] = {
        {"ETag: \"abc\"\r\nLast-Modified: Sat, 12 Dec 2026 10:00:00 GMT\r\n", "\"abc\"",
         "Sat, 12 Dec 2026 10:00:00 GMT"},
        {"etag:   W/\"abc\"  \r\n", "W/\"abc\"", ""},
        {"ETag: \"a\"\r\nETag: \"a\"\r\n", "\"a\"", ""},
        {"ETag: \"a\"\r\nETag: \"b\"\r\nETag: \"a\"\r\n", "", ""},
        {"Last-Modified: x\r\nLast-Modified: y\r\n", "", ""},
        {"ETag:\r\n", "", ""},
        {"ETag: \"a\rb\"\r\nETag: \"a\"\r\n", "", ""},
    };
    for (const Case& c : cases) {
        const std::string text = std::string("HTTP/1.1 200 OK\r\n") + c.lines + "\r\n";
        ReplyHeader reply;
        ASSERT_TRUE(ParseReplyHeader(text.data(), text.size(), &reply)) << c.lines;
        EXPECT_EQ(reply.etag, c.etag) << c.lines;
        EXPECT_EQ(reply.lastModified, c.lastModified) << c.lines;
    }
}

// Location goes into the next request line, while a cookie goes into a Cookie header. The two are
// held to different rules.
TEST(DownloadReply, ControlBytesInValuesThatGoIntoRequests) {
    struct Case {
        std::string lines;
        bool parsed;
        std::string cookie;
    };
    // A CR, NUL, 0x01 or DEL in Location refuses the whole header, while a tab passes. A control
    // byte in a cookie's name=value drops only that cookie, so a later one is taken. Control bytes
    // after ";" do not matter, since attributes are discarded. The NUL row is built with an
    // explicit length of 18 so the byte survives.
    const Case cases[] = {
        {"Location: /new\rX-Injected: yes\r\n", false, ""},
        {std::string("Location: /new\0x\r\n", 18), false, ""},
        {"Location: /a\x01b\r\n", false, ""},
        {"Location: /a\x7f\r\n", false, ""},
        {"Location: /a\tb\r\n", true, ""},
        {"Set-Cookie: a=b\rX-Evil: 1; path=/\r\n", true, ""},
        {"Set-Cookie: a=\x1f; path=/\r\nSet-Cookie: c=d\r\n", true, "c=d"},
        {"Set-Cookie: a=b; path=/\x01\r\n", true, "a=b"},
        {"Set-Cookie: a=b\tc\r\n", true, "a=b\tc"},
    };
    for (const Case& c : cases) {
        const std::string text = "HTTP/1.1 302 Found\r\n" + c.lines + "\r\n";
        ReplyHeader reply;
        ASSERT_EQ(ParseReplyHeader(text.data(), text.size(), &reply), c.parsed) << c.lines;
        if (c.parsed) {
            EXPECT_EQ(reply.cookie, c.cookie) << c.lines;
        }
    }
}

// FindHeaderEnd returns the offset just past the blank line, or 0 when none is found. Worked
// numbers: 17 + 6 + 2 = 25, which is 29 − 4. Cutting 6 bytes leaves 23, before the last line
// break, which gives 0. Bare line feeds count too: 16 + 5 + 1 = 22.
TEST(DownloadReply, FindsTheEndOfTheHeader) {
    const std::string text = "HTTP/1.1 200 OK\r\nA: b\r\n\r\nBODY";
    EXPECT_EQ(FindHeaderEnd(text.data(), text.size()), text.size() - 4);
    EXPECT_EQ(FindHeaderEnd(text.data(), text.size() - 6), 0u);
    const std::string bare = "HTTP/1.0 200 OK\nA: b\n\nX";
    EXPECT_EQ(FindHeaderEnd(bare.data(), bare.size()), bare.size() - 1);
}

// The name is the last part after any "/", "\" or drive colon. A name of ".." falls back to the
// request path's last segment. Characters such as quote, "|" and "?" become "_". An empty result
// means neither source gave a name.
TEST(DownloadFileName, NamesStayInsideTheFolder) {
    struct Case {
        const char* disposition;
        const char* requestPath;
        const char* name;
    };
    const Case cases[] = {
        {"", "/dir/DAVAVI5.exe.tmp", "DAVAVI5.exe.tmp"},
        {"setup.exe", "/dir/x", "setup.exe"},
        {"../../evil.exe", "/x", "evil.exe"},
        {"..\\..\\evil.exe", "/x", "evil.exe"},
        {"C:\\Windows\\evil.exe", "/x", "evil.exe"},
        {"C:evil.exe", "/x", "evil.exe"},
        {"/etc/passwd", "/x", "passwd"},
        {"..", "/dir/fallback.bin", "fallback.bin"},
        {"a\"b|c?.exe", "/x", "a_b_c_.exe"},
        {"", "/dir/", ""},
        {"", "/dir/..", ""},
        {"..", "/", ""},
        {"", "/get?f=a.exe", "get_f=a.exe"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ChooseFileName(c.disposition, c.requestPath), c.name)
            << c.disposition << " " << c.requestPath;
    }
}

// MakeRenamedPath puts "(1)" before the first dot of the last path part only, and dots in folder
// names are ignored. A "(n)" already there is raised by one, up to 99. After "(99)" it refuses,
// and "(123)" gets "(1)" added after it instead.
TEST(DownloadFileName, RenamesBeforeTheFirstDot) {
    struct Case {
        const char* path;
        bool renamed;
        const char* result;
    };
    const Case cases[] = {
        {"C:\\run\\DAVAVI5.exe.tmp", true, "C:\\run\\DAVAVI5(1).exe.tmp"},
        {"C:\\run\\DAVAVI5(1).exe.tmp", true, "C:\\run\\DAVAVI5(2).exe.tmp"},
        {"C:\\run\\DAVAVI5(9).exe.tmp", true, "C:\\run\\DAVAVI5(10).exe.tmp"},
        {"C:\\run\\DAVAVI5(98).exe.tmp", true, "C:\\run\\DAVAVI5(99).exe.tmp"},
        {"C:\\run\\DAVAVI5(99).exe.tmp", false, ""},
        {"C:\\run\\DAVAVI5(123).exe", true, "C:\\run\\DAVAVI5(123)(1).exe"},
        {"C:\\run.d\\noext", true, "C:\\run.d\\noext(1)"},
        {"/tmp/a.b/file.bin", true, "/tmp/a.b/file(1).bin"},
        {"C:\\(5)\\x.bin", true, "C:\\(5)\\x(1).bin"},
    };
    for (const Case& c : cases) {
        std::string renamed;
        ASSERT_EQ(MakeRenamedPath(c.path, &renamed), c.renamed) << c.path;
        if (c.renamed) {
            EXPECT_EQ(renamed, c.result) << c.path;
        }
    }
    std::string renamed;
    // A 254-character name grows by the three bytes of "(1)" to 257, but a 257-character name is
    // refused.
    EXPECT_TRUE(MakeRenamedPath(std::string(252, 'a') + ".x", &renamed));
    EXPECT_EQ(renamed.size(), 257u);
    EXPECT_FALSE(MakeRenamedPath(std::string(255, 'a') + ".x", &renamed));
}

}  // namespace
