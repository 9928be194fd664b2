// Metalink v4 documents: what a good one says, which ones are refused and why, and the SHA-256
// checks of pieces and of the whole file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "download/metalink.h"
#include "tests/download/event_log.h"
#include "tests/download/test_server.h"

namespace {

// The XML declaration and the opening of a Metalink 4 root in its default namespace. A document
// built from kHead and kTail passes the root and namespace checks, so a failing case fails only on
// what it puts between them.
constexpr char kHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<metalink xmlns=\"urn:ietf:params:xml:ns:metalink\">\n";
constexpr char kTail[] = "</metalink>\n";

// Writes each byte as two lower-case hex digits, high nibble first, so a byte 0xAB adds 'a' then
// 'b'. Tests compare digests as these texts, so a failed comparison prints readable values.
std::string ToHex(const Sha256Digest& digest) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (uint8_t byte : digest) {
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 15];
    }
    return hex;
}

// The SHA-256 of bytes in the lower-case hex that documents carry. Test documents use it to name
// the true hashes of known pieces and files.
std::string HexOf(const std::string& bytes) {
    return ToHex(HashSha256(bytes.data(), bytes.size()));
}

// A document of one file named a.bin with body as its content.
std::string FileDocument(const std::string& body) {
    // body supplies every child of the file element. A case built without kUrl therefore has no
    // url at all, which is how "no url" reaches kNoUsableUrl.
    return std::string(kHead) + "<file name=\"a.bin\">" + body + "</file>\n" + kTail;
}

// One usable http address. Cases repeat it to reach kMaxMetalinkUrls exactly, or to pass it by
// one.
const std::string kUrl = "<url>http://127.0.0.1:47800/a.bin</url>";

// ASCII text as UTF-16 (little-endian, with its byte order mark).
std::string ToUtf16(const std::string& ascii) {
    // The two bytes FF FE are the little-endian byte order mark. Each ASCII character is followed
    // by a zero byte, so "ab" becomes FF FE 61 00 62 00.
    std::string text = "\xff\xfe";
    for (char c : ascii) text += std::string{c, '\0'};
    return text;
}

// The document without its XML declaration, which names UTF-8.
std::string WithoutDeclaration(const std::string& text) {
    // Drops everything before the root. UTF-16 text must not keep a declaration naming UTF-8, and
    // the DOCTYPE cases put their own prolog in its place.
    return text.substr(text.find("<metalink"));
}

std::string Repeat(const std::string& text, size_t count) {
    std::string all;
    for (size_t i = 0; i < count; ++i) all += text;
    return all;
}

// Each hash is 64 'a' digits, so it passes the length and digit checks but matches no real piece.
// Use it where only the number of hashes matters, e.g. 3 hashes for a size of 10 in pieces of 4.
std::string PieceHashes(size_t count) {
    return Repeat("<hash>" + std::string(64, 'a') + "</hash>", count);
}

// The text goes in with its explicit size, not as a C string. This lets the zero bytes of the
// UTF-16 case reach the parser.
MetalinkError Parse(const std::string& text, Metalink* out) {
    return ParseMetalink(text.data(), text.size(), out);
}

// The file "0123456789" in pieces of 4 bytes.
Metalink TenBytesRecord() {
    // "0123456789" in pieces of 4 gives "0123", "4567" and "89". The last hash covers only its 2
    // bytes. EXPECT_EQ is used because ASSERT_EQ cannot appear in a function that returns a value.
    Metalink metalink;
    const std::string body =
        std::string("<size>10</size>") + kUrl + "<pieces length=\"4\" type=\"sha-256\"><hash>" +
        HexOf("0123") + "</hash><hash>" + HexOf("4567") + "</hash><hash>" + HexOf("89") + "</hash></pieces>";
    EXPECT_EQ(Parse(FileDocument(body), &metalink), MetalinkError::kNone);
    return metalink;
}

TEST(Metalink, AGoodDocumentReadsWhole) {
    const std::string whole = "whole file";
    // Tolerance is tested throughout: " 10 " with spaces, a hash wrapped in newlines and an md5
    // hash that is ignored. It also covers a sha-1 piece list with a bad hash that is ignored, a
    // metaurl that is not a source, and a foreign-namespace url.
    const std::string text =
        std::string(kHead) +
        "  <generator>tilvoro publish</generator>\n"
        "  <file name=\"tilvoro-0.2.exe\">\n"
        "    <description>The release</description>\n"
        "    <size> 10 </size>\n"
        "    <hash type=\"md5\">0123</hash>\n"
        "    <hash type=\"sha-256\">\n      " +
        HexOf(whole) +
        "\n    </hash>\n"
        "    <url priority=\"2\" location=\"de\">http://mirror-b.example/r/tilvoro-0.2.exe</url>\n"
        "    <url>https://mirror-c.example/tilvoro-0.2.exe</url>\n"
        "    <url priority=\"1\">\n      http://www.tilvoro.example/tilvoro-0.2.exe\n    </url>\n"
        "    <url priority=\"1\">ftp://ftp.example/tilvoro-0.2.exe</url>\n"
        "    <url priority=\"2\">http://mirror-d.example/tilvoro-0.2.exe</url>\n"
        "    <metaurl mediatype=\"torrent\">http://t.example/a.torrent</metaurl>\n"
        "    <pieces length=\"4\" type=\"sha-1\"><hash>x</hash></pieces>\n"
        "    <pieces length=\"4\" type=\"sha-256\">\n"
        "      <hash>" +
        HexOf("0123") + "</hash>\n      <hash>" + HexOf("4567") + "</hash>\n      <hash>" + HexOf("89") +
        "</hash>\n"
        "    </pieces>\n"
        "    <x:note xmlns:x=\"urn:example\"><x:url>http://elsewhere.example/</x:url></x:note>\n"
        "  </file>\n" +
        kTail;
    Metalink metalink;
    ASSERT_EQ(Parse(text, &metalink), MetalinkError::kNone);
    EXPECT_EQ(metalink.name, "tilvoro-0.2.exe");
    EXPECT_EQ(metalink.size, 10);
    ASSERT_TRUE(metalink.hasFileHash);
    // Only the sha-256 hash becomes the file hash; the md5 entry with the same parent leaves no
    // trace.
    EXPECT_EQ(ToHex(metalink.fileHash), HexOf(whole));
    // By priority, document order among equals; the ftp address and the foreign url are passed over.
    const std::vector<std::vector<std::string>> expected = {
        {"http://www.tilvoro.example/tilvoro-0.2.exe", "1", ""},
        {"http://mirror-b.example/r/tilvoro-0.2.exe", "2", "de"},
        {"http://mirror-d.example/tilvoro-0.2.exe", "2", ""},
        {"https://mirror-c.example/tilvoro-0.2.exe", "999999", ""},
    };
    // Five url elements go in and four sources come out. A url without a priority takes 999999, so
    // the https mirror sorts after every url that gives one.
    ASSERT_EQ(metalink.sources.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(metalink.sources[i].url, expected[i][0]);
        EXPECT_EQ(std::to_string(metalink.sources[i].priority), expected[i][1]);
        EXPECT_EQ(metalink.sources[i].location, expected[i][2]);
    }
    // The length comes from the sha-256 list, not from the earlier sha-1 list that also says 4.
    // Three hashes cover 10 bytes.
    EXPECT_EQ(metalink.pieceLength, 4);
    ASSERT_EQ(metalink.pieceHashes.size(), 3U);
    EXPECT_EQ(ToHex(metalink.pieceHashes[2]), HexOf("89"));
}

// Documents that are valid but say less, or say it in other ways.
TEST(Metalink, OddButUsableDocumentsAreRead) {
    // size is -1 where the document has no size element. pieceLength is 0 where no sha-256 piece
    // list is taken.
    struct Case {
        const char* name;
        std::string text;
        bool fileHash;
        int64_t pieceLength;
        int64_t size;
    };
    const std::string upper = "<hash type=\"SHA-256\">" + std::string(64, 'F') + "</hash>";
    // In the first case 9 md5 hashes would be the wrong count for 10 bytes in pieces of 3. The
    // count is not checked because the list's type is ignored, which leaves pieceLength at 0.
    const Case cases[] = {
        {"unknown hash types only: valid, unverified",
         FileDocument("<size>10</size><hash type=\"sha-1\">abc</hash>" + kUrl +
                      "<pieces length=\"3\" type=\"md5\">" + PieceHashes(9) + "</pieces>"),
         false, 0, 10},
        {"no size and no hash", FileDocument(kUrl), false, 0, -1},
        {"upper-case type and digits", FileDocument(upper + kUrl), true, 0, -1},
        {"as many urls as allowed", FileDocument(Repeat(kUrl, kMaxMetalinkUrls)), false, 0, -1},
        {"an empty file with no pieces",
         FileDocument("<size>0</size>" + kUrl + "<pieces length=\"4\" type=\"sha-256\"></pieces>"), false, 4,
         0},
        {"the last piece whole",
         FileDocument("<size>8</size>" + kUrl + "<pieces length=\"4\" type=\"sha-256\">" + PieceHashes(2) +
                      "</pieces>"),
         false, 4, 8},
        {"the last piece a byte long",
         FileDocument("<size>9</size>" + kUrl + "<pieces length=\"4\" type=\"sha-256\">" + PieceHashes(3) +
                      "</pieces>"),
         false, 4, 9},
        {"a prefixed namespace",
         "<m:metalink xmlns:m=\"urn:ietf:params:xml:ns:metalink\"><m:file "
         "name=\"a\"><m:url>http://h/a</m:url>"
         "</m:file></m:metalink>",
         false, 0, -1},
        {"UTF-16 with its byte order mark", ToUtf16(WithoutDeclaration(FileDocument(kUrl))), false, 0, -1},
    };
    // Every case must parse and leave at least one source, since a document without a usable url
    // is refused.
    for (const Case& c : cases) {
        Metalink metalink;
        ASSERT_EQ(Parse(c.text, &metalink), MetalinkError::kNone) << c.name;
        EXPECT_EQ(metalink.hasFileHash, c.fileHash) << c.name;
        EXPECT_EQ(metalink.pieceLength, c.pieceLength) << c.name;
        EXPECT_EQ(metalink.size, c.size) << c.name;
        EXPECT_FALSE(metalink.sources.empty()) << c.name;
    }
}

TEST(Metalink, FaultyDocumentsAreRefusedWithTheirFault) {
    struct Case {
        const char* name;
        std::string text;
        MetalinkError error;
    };
    const std::string good = FileDocument(kUrl);
    const std::string size10 = "<size>10</size>" + kUrl;
    const std::string sha256Pieces = "<pieces length=\"4\" type=\"sha-256\">";
    // nested is kMaxMetalinkDepth levels deep on its own. Placed inside metalink and file, it
    // passes the depth bound by two levels, so "too deep" is refused as kTooLarge rather than as
    // bad XML.
    const std::string nested = Repeat("<x>", kMaxMetalinkDepth) + Repeat("</x>", kMaxMetalinkDepth);
    // The size cases differ in how they are refused. 1125899906842625 is 2^50 + 1 and is a bad
    // size, while 40 digits is refused as too large. For a size of 10 in pieces of 4, three hashes
    // are needed, so two or four hashes is a count mismatch. A location of 17 letters is refused,
    // while "de" above is kept.
    const Case cases[] = {
        {"empty", "", MetalinkError::kBadXml},
        {"not XML", "just text", MetalinkError::kBadXml},
        {"cut short", good.substr(0, good.size() / 2), MetalinkError::kBadXml},
        {"unclosed element", FileDocument("<url>http://h/a"), MetalinkError::kBadXml},
        {"entities declared",
         "<?xml version=\"1.0\"?><!DOCTYPE metalink [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b "
         "\"&a;&a;&a;&a;\">]>" +
             WithoutDeclaration(good),
         MetalinkError::kBadXml},
        {"a document type, even without declarations", "<!DOCTYPE metalink>" + WithoutDeclaration(good),
         MetalinkError::kBadXml},
        {"markup inside a url", FileDocument("<url>http://h/<b/>a</url>"), MetalinkError::kBadXml},
        {"Metalink 3",
         "<metalink version=\"3.0\" xmlns=\"http://www.metalinker.org/\"><files><file name=\"a\"><resources>"
         "<url type=\"http\">http://h/a</url></resources></file></files></metalink>",
         MetalinkError::kNotMetalink4},
        {"no namespace", "<metalink><file name=\"a\"><url>http://h/a</url></file></metalink>",
         MetalinkError::kNotMetalink4},
        {"another root",
         "<file xmlns=\"urn:ietf:params:xml:ns:metalink\" name=\"a\"><url>http://h/a</url></file>",
         MetalinkError::kNotMetalink4},
        {"no file", std::string(kHead) + "<generator>g</generator>" + kTail, MetalinkError::kNoFileEntry},
        {"two files",
         std::string(kHead) + "<file name=\"a\">" + kUrl + "</file><file name=\"b\">" + kUrl + "</file>" +
             kTail,
         MetalinkError::kSeveralFiles},
        {"file without name", std::string(kHead) + "<file>" + kUrl + "</file>" + kTail,
         MetalinkError::kBadName},
        {"empty name", std::string(kHead) + "<file name=\"\">" + kUrl + "</file>" + kTail,
         MetalinkError::kBadName},
        {"size with a letter", FileDocument("<size>12a</size>" + kUrl), MetalinkError::kBadSize},
        {"negative size", FileDocument("<size>-1</size>" + kUrl), MetalinkError::kBadSize},
        {"empty size", FileDocument("<size></size>" + kUrl), MetalinkError::kBadSize},
        {"size past 2^50", FileDocument("<size>1125899906842625</size>" + kUrl), MetalinkError::kBadSize},
        {"size of 40 digits", FileDocument("<size>" + std::string(40, '1') + "</size>" + kUrl),
         MetalinkError::kTooLarge},
        {"two sizes", FileDocument("<size>1</size><size>1</size>" + kUrl), MetalinkError::kRepeated},
        {"two sha-256 hashes",
         FileDocument(Repeat("<hash type=\"sha-256\">" + std::string(64, 'a') + "</hash>", 2) + kUrl),
         MetalinkError::kRepeated},
        {"hash of 63 digits",
         FileDocument("<hash type=\"sha-256\">" + std::string(63, 'a') + "</hash>" + kUrl),
         MetalinkError::kBadHash},
        {"hash of 65 digits",
         FileDocument("<hash type=\"sha-256\">" + std::string(65, 'a') + "</hash>" + kUrl),
         MetalinkError::kBadHash},
        {"hash with a non-digit",
         FileDocument("<hash type=\"sha-256\">" + std::string(63, 'a') + "g</hash>" + kUrl),
         MetalinkError::kBadHash},
        {"hash of a megabyte",
         FileDocument("<hash type=\"sha-256\">" + std::string(1 << 20, 'a') + "</hash>" + kUrl),
         MetalinkError::kBadHash},
        {"priority 0", FileDocument("<url priority=\"0\">http://h/a</url>"), MetalinkError::kBadPriority},
        {"priority 1000000", FileDocument("<url priority=\"1000000\">http://h/a</url>"),
         MetalinkError::kBadPriority},
        {"priority not a number", FileDocument("<url priority=\"high\">http://h/a</url>"),
         MetalinkError::kBadPriority},
        {"one url too many", FileDocument(Repeat(kUrl, kMaxMetalinkUrls + 1)), MetalinkError::kTooManyUrls},
        {"unusable urls count too", FileDocument(Repeat("<url>ftp://h/a</url>", kMaxMetalinkUrls) + kUrl),
         MetalinkError::kTooManyUrls},
        {"no url", FileDocument("<size>1</size>"), MetalinkError::kNoUsableUrl},
        {"ftp only", FileDocument("<url>ftp://h/a</url>"), MetalinkError::kNoUsableUrl},
        {"an address the service refuses", FileDocument("<url>http://h</url><url>http://:80/a</url>"),
         MetalinkError::kNoUsableUrl},
        {"url too long", FileDocument("<url>http://h/" + std::string(kMaxMetalinkUrlLength, 'a') + "</url>"),
         MetalinkError::kTooLarge},
        {"name too long",
         std::string(kHead) + "<file name=\"" + std::string(kMaxMetalinkNameLength + 1, 'a') + "\">" + kUrl +
             "</file>" + kTail,
         MetalinkError::kTooLarge},
        {"location too long", FileDocument("<url location=\"" + std::string(17, 'a') + "\">http://h/a</url>"),
         MetalinkError::kTooLarge},
        {"too deep", FileDocument(kUrl + nested), MetalinkError::kTooLarge},
        {"over the size bound", good + std::string(kMaxMetalinkSize, ' '), MetalinkError::kTooLarge},
        {"piece length 0",
         FileDocument(size10 + "<pieces length=\"0\" type=\"sha-256\">" + PieceHashes(3) + "</pieces>"),
         MetalinkError::kBadPieceLength},
        {"no piece length", FileDocument(size10 + "<pieces type=\"sha-256\">" + PieceHashes(3) + "</pieces>"),
         MetalinkError::kBadPieceLength},
        {"piece length not a number",
         FileDocument(size10 + "<pieces length=\"4k\" type=\"sha-256\">" + PieceHashes(3) + "</pieces>"),
         MetalinkError::kBadPieceLength},
        {"a piece short", FileDocument(size10 + sha256Pieces + PieceHashes(2) + "</pieces>"),
         MetalinkError::kPieceCountMismatch},
        {"a piece over", FileDocument(size10 + sha256Pieces + PieceHashes(4) + "</pieces>"),
         MetalinkError::kPieceCountMismatch},
        {"pieces without a size", FileDocument(kUrl + sha256Pieces + PieceHashes(3) + "</pieces>"),
         MetalinkError::kPieceCountMismatch},
        {"a bad piece hash",
         FileDocument(size10 + sha256Pieces + PieceHashes(2) + "<hash>xyz</hash></pieces>"),
         MetalinkError::kBadHash},
        {"two sha-256 piece lists",
         FileDocument(size10 + Repeat(sha256Pieces + PieceHashes(3) + "</pieces>", 2)),
         MetalinkError::kRepeated},
        {"one piece hash too many",
         FileDocument("<size>" + std::to_string(kMaxMetalinkPieces + 1) + "</size>" + kUrl +
                      "<pieces length=\"1\" type=\"sha-256\">" + PieceHashes(kMaxMetalinkPieces + 1) +
                      "</pieces>"),
         MetalinkError::kTooManyPieces},
        {"too many hashes of an ignored type",
         FileDocument(kUrl + "<pieces length=\"1\" type=\"sha-1\">" +
                      Repeat("<hash>a</hash>", kMaxMetalinkPieces + 1) + "</pieces>"),
         MetalinkError::kTooManyPieces},
    };
    // Parse runs a second time only to name the fault it returned, so a failure reads as the case
    // name plus DescribeMetalinkError's text.
    for (const Case& c : cases) {
        Metalink metalink;
        EXPECT_EQ(Parse(c.text, &metalink), c.error)
            << c.name << ": " << DescribeMetalinkError(Parse(c.text, &metalink));
    }
}

TEST(Metalink, PiecesAreCountedAndPlaced) {
    // Each row is a file length, a piece length and the expected count. Counting rounds up: 9
    // bytes in pieces of 4 is 4 + 4 + 1, so 3 pieces, and 0 bytes is no piece.
    const int64_t counts[][3] = {{0, 4, 0}, {1, 4, 1}, {4, 4, 1},  {5, 4, 2},
                                 {8, 4, 2}, {9, 4, 3}, {10, 1, 10}};
    for (const auto& row : counts) EXPECT_EQ(CountPieces(row[0], row[1]), row[2]) << row[0] << "/" << row[1];
    const Metalink metalink = TenBytesRecord();
    // The ranges are half-open, from inclusive and to exclusive. The last piece ends at the file's
    // size, 10, not at 3 × 4 = 12.
    const int64_t ranges[][2] = {{0, 4}, {4, 8}, {8, 10}};
    for (int64_t index = 0; index < 3; ++index) {
        const ByteRange range = FindPieceRange(metalink, index);
        EXPECT_EQ(range.from, ranges[index][0]);
        EXPECT_EQ(range.to, ranges[index][1]);
    }
}

TEST(Metalink, APieceChecksOnlyAsItsOwnBytes) {
    const Metalink metalink = TenBytesRecord();
    struct Case {
        const char* name;
        int64_t index;
        std::string bytes;
        bool good;
    };
    // A piece passes only when both its bytes and their count match its own range. So "456", one
    // byte short, and "890", one byte over, fail as a changed byte does. Indexes outside 0 to 2
    // never pass.
    const Case cases[] = {
        {"first", 0, "0123", true},
        {"last, shorter", 2, "89", true},
        {"one byte changed", 1, "4557", false},
        {"another piece's bytes", 1, "0123", false},
        {"a byte short", 1, "456", false},
        {"a byte over", 2, "890", false},
        {"past the last piece", 3, "", false},
        {"before the first", -1, "0123", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CheckPiece(metalink, c.index, c.bytes.data(), c.bytes.size()), c.good) << c.name;
    }
    // Without a piece list, no piece checks, so data that carries no hash is never taken as
    // verified.
    Metalink unhashed = metalink;
    unhashed.pieceLength = 0;
    unhashed.pieceHashes.clear();
    EXPECT_FALSE(CheckPiece(unhashed, 0, "0123", 4));
}

// FIPS 180-2's example, whole and in parts.
TEST(Metalink, Sha256MatchesTheStandardsExample) {
    // "abc" is hashed whole, then streamed as "a", nothing and "bc". Both must give this digest,
    // so an empty add must leave the stream's state as it was.
    const std::string expected = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    EXPECT_EQ(HexOf("abc"), expected);
    Sha256Stream stream;
    StartSha256(&stream);
    AddToSha256(&stream, "a", 1);
    AddToSha256(&stream, "", 0);
    AddToSha256(&stream, "bc", 2);
    EXPECT_EQ(ToHex(FinishSha256(&stream)), expected);
    Sha256Digest digest{};
    // Bytes i × 9 wrap past 255: i = 31 gives 279, stored as 23. FormatSha256Text must agree with
    // ToHex over values below and above 0x80.
    for (size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<uint8_t>(i * 9);
    EXPECT_EQ(FormatSha256Text(digest), ToHex(digest));
}

// A stored file read back in blocks, the last one short: it matches its own hash only, over the
// length asked; a file shorter than that does not.
TEST(Metalink, AStoredFileIsCheckedAgainstTheWholeHash) {
    TempFolder folder;
    // 600000 + 7 bytes, so the last block read back is short, as the test's comment says.
    const std::string content = MakeContent(600000 + 7, 12);
    const std::string path = folder.FileText("f.bin");
    WriteWholeFile(path, content);
    FileHandle file = kNoFile;
    ASSERT_TRUE(OpenFileAtLength(path.c_str(), static_cast<int64_t>(content.size()), &file));
    const auto length = static_cast<int64_t>(content.size());
    EXPECT_TRUE(HashFileMatches(file, length, HashSha256(content.data(), content.size())));
    // Asked for 1000 bytes, only those bytes are hashed. The rest of the file does not spoil a
    // match against the hash of its first 1000 bytes.
    EXPECT_TRUE(HashFileMatches(file, 1000, HashSha256(content.data(), 1000)));
    std::string changed = content;
    // Every bit of one byte is flipped. The hash of the changed text must then fail against the
    // unchanged file.
    changed[500000] = static_cast<char>(~changed[500000]);
    EXPECT_FALSE(HashFileMatches(file, length, HashSha256(changed.data(), changed.size())));
    // One byte more than the file holds fails even with the file's true hash, so a short file
    // never matches.
    EXPECT_FALSE(HashFileMatches(file, length + 1, HashSha256(content.data(), content.size())));
    // Closes the handle that OpenFileAtLength opened; every check above reads through it.
    CloseFileHandle(file);
}

}  // namespace
