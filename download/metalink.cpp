// The Metalink v4 reader: expat's events fill a Metalink record, each element's text collected
// only where the record needs it and within its bound.
#include "download/metalink.h"

#include <expat.h>

#include <algorithm>
#include <cstring>

#include "download/address.h"

namespace {

// Expat joins an element's namespace and local name with this byte.
constexpr char kNameSeparator = ' ';
// FindMetalinkName takes an element as the format's own only when expat's joined name is exactly
// this text, then kNameSeparator, then the local name.
constexpr char kMetalinkNamespace[] = "urn:ietf:params:xml:ns:metalink";
// The longest size, priority or piece length read: more digits than any 64-bit count has.
constexpr size_t kMaxNumberLength = 32;
// Longer than a SHA-256 hash in hexadecimal, so that any longer text is refused as a bad hash.
constexpr size_t kMaxHashLength = 2 * crypto_hash_sha256_BYTES + 64;
// Sizes and piece lengths past this are not files the service fetches (and keep sums exact).
constexpr int64_t kMaxFileSize = int64_t{1} << 50;

// The elements the reader acts on; everything else (other namespaces, the format's descriptive
// elements, hash types other than SHA-256) is passed over with its content.
enum class Element { kOther, kMetalink, kFile, kSize, kFileHash, kUrl, kPieces, kPieceHash };

// Parse state shared by the expat handlers through the parser's user data, one per ParseMetalink
// call; the handlers write the result straight into out as elements close.
struct Reader {
    XML_Parser parser = nullptr;
    Metalink* out = nullptr;
    // Only the first fault is kept, and once it is set every handler returns at once, so nothing
    // is added to out after it.
    MetalinkError error = MetalinkError::kNone;
    std::vector<Element> open;  // the elements entered and not yet left, the innermost last
    // Counts file elements so that a second one can be refused as kSeveralFiles.
    int fileCount = 0;
    // Counts every url element in the Metalink namespace under file, including those KeepUrl later
    // passes over for their scheme, so the kMaxMetalinkUrls bound applies to all of them.
    size_t urlCount = 0;
    // The element whose text is collected (kOther: none), the text and its bound.
    Element collecting = Element::kOther;
    std::string text;
    // The most bytes OnText appends for the element being collected; set by Collect for each
    // element.
    size_t textLimit = 0;
    // What the url being collected announced in its attributes.
    int32_t priority = kLowestMetalinkPriority;
    std::string location;
    // The pieces element being read: whether its hashes are SHA-256 ones, and how many it held.
    bool sha256Pieces = false;
    size_t pieceCount = 0;
};

// Keeps an earlier fault over a later one and stops expat without letting it resume, so the
// XML_Parse in ParseMetalink returns early.
void Fail(Reader* reader, MetalinkError error) {
    if (reader->error == MetalinkError::kNone) reader->error = error;
    XML_StopParser(reader->parser, XML_FALSE);
}

bool IsXmlBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Strips only the four XML blank characters from both ends: " 42\n" gives "42", and an all-blank
// text gives an empty string.
std::string TrimBlanks(const std::string& text) {
    size_t from = 0;
    size_t to = text.size();
    while (from < to && IsXmlBlank(text[from])) ++from;
    while (to > from && IsXmlBlank(text[to - 1])) --to;
    return text.substr(from, to - from);
}

// Folds only ASCII capitals, so "SHA-256" matches "sha-256"; the final test fails when one text is
// a prefix of the other.
bool EqualsIgnoringCase(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        const auto lowerA = static_cast<char>(*a >= 'A' && *a <= 'Z' ? *a - 'A' + 'a' : *a);
        const auto lowerB = static_cast<char>(*b >= 'A' && *b <= 'Z' ? *b - 'A' + 'a' : *b);
        if (lowerA != lowerB) return false;
    }
    return *a == *b;
}

// A whole number of digits only, at most highest.
bool ReadCount(const std::string& text, int64_t highest, int64_t* value) {
    // Blanks around the digits are allowed, but a sign, a point or an inner blank makes the text
    // refused.
    const std::string digits = TrimBlanks(text);
    if (digits.empty() || digits.size() > kMaxNumberLength) return false;
    int64_t number = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        number = number * 10 + (c - '0');
        // Testing against highest after every digit keeps number at most ten times highest plus
        // nine, which stays far inside int64_t for the bounds used here (at most kMaxFileSize).
        if (number > highest) return false;
    }
    *value = number;
    return true;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool ReadSha256(const std::string& text, Sha256Digest* digest) {
    const std::string hex = TrimBlanks(text);
    // Exactly two hex digits per digest byte after trimming, in either case; each pair is high
    // nibble then low, so "aF" gives 10 * 16 + 15 = 175.
    if (hex.size() != 2 * digest->size()) return false;
    for (size_t i = 0; i < digest->size(); ++i) {
        const int high = HexValue(hex[2 * i]);
        const int low = HexValue(hex[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        (*digest)[i] = static_cast<uint8_t>(high * 16 + low);
    }
    return true;
}

// The value of attribute name in expat's list of name and value pairs; null when absent.
const char* FindAttribute(const char** attributes, const char* name) {
    // Expat lists attributes as name, value pairs ended by a null name, so the walk steps two
    // entries at a time.
    for (; attributes[0] != nullptr; attributes += 2) {
        if (std::strcmp(attributes[0], name) == 0) return attributes[1];
    }
    return nullptr;
}

bool IsSha256Type(const char** attributes) {
    const char* type = FindAttribute(attributes, "type");
    return type != nullptr && EqualsIgnoringCase(type, "sha-256");
}

// The local name when the element is in the Metalink v4 namespace, else null.
const char* FindMetalinkName(const char* name) {
    // sizeof counts the array's terminating NUL, which the prefix length leaves out.
    const size_t length = sizeof kMetalinkNamespace - 1;
    if (std::strncmp(name, kMetalinkNamespace, length) != 0 || name[length] != kNameSeparator) return nullptr;
    return name + length + 1;
}

// Which element this is, from where it stands: only the format's own places count.
Element ClassifyElement(const Reader& reader, const char* name) {
    const char* local = FindMetalinkName(name);
    if (local == nullptr) return Element::kOther;
    // Placement decides the kind: a "hash" directly under metalink, or a "file" under file, is
    // kOther and is passed over.
    const Element parent = reader.open.empty() ? Element::kOther : reader.open.back();
    if (reader.open.empty())
        return std::strcmp(local, "metalink") == 0 ? Element::kMetalink : Element::kOther;
    if (parent == Element::kMetalink)
        return std::strcmp(local, "file") == 0 ? Element::kFile : Element::kOther;
    if (parent == Element::kFile) {
        if (std::strcmp(local, "size") == 0) return Element::kSize;
        if (std::strcmp(local, "hash") == 0) return Element::kFileHash;
        if (std::strcmp(local, "url") == 0) return Element::kUrl;
        if (std::strcmp(local, "pieces") == 0) return Element::kPieces;
    }
    if (parent == Element::kPieces && std::strcmp(local, "hash") == 0) return Element::kPieceHash;
    return Element::kOther;
}

// Starts collecting text for element, dropping any text left from an earlier one.
void Collect(Reader* reader, Element element, size_t limit) {
    reader->collecting = element;
    reader->text.clear();
    reader->textLimit = limit;
}

void StartFile(Reader* reader, const char** attributes) {
    // The counter is raised before the check, so the second file element fails even when the first
    // had faults of its own.
    if (++reader->fileCount > 1) return Fail(reader, MetalinkError::kSeveralFiles);
    const char* name = FindAttribute(attributes, "name");
    if (name == nullptr || *name == '\0') return Fail(reader, MetalinkError::kBadName);
    if (std::strlen(name) > kMaxMetalinkNameLength) return Fail(reader, MetalinkError::kTooLarge);
    reader->out->name = name;
}

void StartUrl(Reader* reader, const char** attributes) {
    if (++reader->urlCount > kMaxMetalinkUrls) return Fail(reader, MetalinkError::kTooManyUrls);
    // Reset for each url, so one without a priority attribute does not take the previous url's
    // value.
    reader->priority = kLowestMetalinkPriority;
    const char* priority = FindAttribute(attributes, "priority");
    int64_t value = 0;
    if (priority != nullptr) {
        // A priority must be a whole number from 1 up to kLowestMetalinkPriority; zero and
        // anything above are refused alike.
        if (!ReadCount(priority, kLowestMetalinkPriority, &value) || value < 1) {
            return Fail(reader, MetalinkError::kBadPriority);
        }
        reader->priority = static_cast<int32_t>(value);
    }
    const char* location = FindAttribute(attributes, "location");
    reader->location = location != nullptr ? location : "";
    if (reader->location.size() > kMaxMetalinkLocationLength) return Fail(reader, MetalinkError::kTooLarge);
    Collect(reader, Element::kUrl, kMaxMetalinkUrlLength);
}

void StartPieces(Reader* reader, const char** attributes) {
    // A pieces element of another hash type is still entered and counted, but its lengths and
    // hashes are ignored.
    reader->sha256Pieces = IsSha256Type(attributes);
    reader->pieceCount = 0;
    if (!reader->sha256Pieces) return;
    // A non-zero pieceLength means an earlier SHA-256 pieces element was read, so this one repeats
    // it.
    if (reader->out->pieceLength != 0) return Fail(reader, MetalinkError::kRepeated);
    const char* length = FindAttribute(attributes, "length");
    int64_t value = 0;
    // A zero length is refused here because CountPieces and FindPieceRange divide and multiply by
    // it.
    if (length == nullptr || !ReadCount(length, kMaxFileSize, &value) || value == 0) {
        return Fail(reader, MetalinkError::kBadPieceLength);
    }
    reader->out->pieceLength = value;
}

void XMLCALL OnElementStart(void* data, const char* name, const char** attributes) {
    auto* reader = static_cast<Reader*>(data);
    if (reader->error != MetalinkError::kNone) return;
    // Depth is checked before the push, so open never grows past kMaxMetalinkDepth.
    if (reader->open.size() >= static_cast<size_t>(kMaxMetalinkDepth))
        return Fail(reader, MetalinkError::kTooLarge);
    // The texts read are plain: markup inside one is no document this reader understands.
    if (reader->collecting != Element::kOther) return Fail(reader, MetalinkError::kBadXml);
    const Element element = ClassifyElement(*reader, name);
    if (reader->open.empty() && element != Element::kMetalink)
        return Fail(reader, MetalinkError::kNotMetalink4);
    // Elements of kind kOther are pushed too, so each end event pops the entry its own start
    // pushed.
    reader->open.push_back(element);
    switch (element) {
        case Element::kFile:
            return StartFile(reader, attributes);
        case Element::kSize:
            return Collect(reader, Element::kSize, kMaxNumberLength);
        case Element::kFileHash:
            if (IsSha256Type(attributes)) Collect(reader, Element::kFileHash, kMaxHashLength);
            return;
        case Element::kUrl:
            return StartUrl(reader, attributes);
        case Element::kPieces:
            return StartPieces(reader, attributes);
        case Element::kPieceHash:
            // Counted before the type check, so the bound holds for hash children of any pieces
            // element.
            if (++reader->pieceCount > kMaxMetalinkPieces) return Fail(reader, MetalinkError::kTooManyPieces);
            if (reader->sha256Pieces) Collect(reader, Element::kPieceHash, kMaxHashLength);
            return;
        default:
            return;
    }
}

void KeepUrl(Reader* reader) {
    const std::string url = TrimBlanks(reader->text);
    Address address;
    // Other schemes (ftp, for one) and addresses the service refuses are passed over.
    if (!ParseAddress(url, &address)) return;
    if (address.scheme != AddressScheme::kHttp && address.scheme != AddressScheme::kHttps) return;
    // Keeps the trimmed text with the priority and location read from the url's attributes;
    // ParseMetalink orders the list afterwards.
    reader->out->sources.push_back(MetalinkSource{url, reader->priority, reader->location});
}

void EndCollected(Reader* reader, Element element) {
    Metalink* out = reader->out;
    switch (element) {
        case Element::kSize:
            // A size already read (non-negative) makes a second size element a repeat.
            if (out->size >= 0) return Fail(reader, MetalinkError::kRepeated);
            if (!ReadCount(reader->text, kMaxFileSize, &out->size))
                return Fail(reader, MetalinkError::kBadSize);
            return;
        case Element::kFileHash:
            if (out->hasFileHash) return Fail(reader, MetalinkError::kRepeated);
            if (!ReadSha256(reader->text, &out->fileHash)) return Fail(reader, MetalinkError::kBadHash);
            out->hasFileHash = true;
            return;
        case Element::kUrl:
            return KeepUrl(reader);
        case Element::kPieceHash:
            // The slot is added before the text is read; on a bad hash the parse stops, so its
            // contents are never used by a successful parse.
            out->pieceHashes.emplace_back();
            if (!ReadSha256(reader->text, &out->pieceHashes.back()))
                return Fail(reader, MetalinkError::kBadHash);
            return;
        default:
            return;
    }
}

void XMLCALL OnElementEnd(void* data, const char* /*name*/) {
    auto* reader = static_cast<Reader*>(data);
    // Expat may still report the end of an element whose start stopped the parser.
    if (reader->error != MetalinkError::kNone) return;
    // Since any start inside a collected element fails, a collected element is always the
    // innermost open one when its end arrives.
    const Element element = reader->open.back();
    reader->open.pop_back();
    if (element == reader->collecting) EndCollected(reader, element);
    // Cleared on every end, so text after a closed element is never appended to the next one.
    reader->collecting = Element::kOther;
}

void XMLCALL OnText(void* data, const char* text, int length) {
    auto* reader = static_cast<Reader*>(data);
    if (reader->error != MetalinkError::kNone || reader->collecting == Element::kOther) return;
    // Expat may hand one element's text over in several calls, so the bound applies to the running
    // total; blanks around a value count toward it as well.
    if (reader->text.size() + static_cast<size_t>(length) > reader->textLimit) {
        // A hash longer than any SHA-256 one is a bad hash, whatever its length.
        return Fail(reader,
                    reader->collecting == Element::kFileHash || reader->collecting == Element::kPieceHash
                        ? MetalinkError::kBadHash
                        : MetalinkError::kTooLarge);
    }
    reader->text.append(text, static_cast<size_t>(length));
}

// The format has no document type; one could declare entities, so none is read at all.
void XMLCALL OnDoctypeStart(void* data, const char* /*name*/, const char* /*system*/, const char* /*public*/,
                            int /*internal*/) {
    // Any DOCTYPE stops the parse before its internal subset, and so any entity declaration, is
    // read.
    Fail(static_cast<Reader*>(data), MetalinkError::kBadXml);
}

// What the whole document says, once it has been read.
MetalinkError CheckFile(const Reader& reader) {
    const Metalink& out = *reader.out;
    // Checks run once the parser has finished: a file is present, at least one http or https
    // address was kept, and SHA-256 pieces match the size.
    if (reader.fileCount == 0) return MetalinkError::kNoFileEntry;
    if (out.sources.empty()) return MetalinkError::kNoUsableUrl;
    // Example: size 10 with piece length 4 needs exactly 3 piece hashes; pieces given without any
    // size fail as well.
    if (out.pieceLength != 0 && (out.size < 0 || static_cast<int64_t>(out.pieceHashes.size()) !=
                                                     CountPieces(out.size, out.pieceLength))) {
        return MetalinkError::kPieceCountMismatch;
    }
    return MetalinkError::kNone;
}

}  // namespace

const char* DescribeMetalinkError(MetalinkError error) {
    switch (error) {
        case MetalinkError::kNone:
            return "no fault";
        case MetalinkError::kTooLarge:
            return "too large (the document, its nesting or one of its texts)";
        case MetalinkError::kBadXml:
            return "not well-formed XML, a document type declaration, or markup inside a text";
        case MetalinkError::kNotMetalink4:
            return "not a Metalink 4 document";
        case MetalinkError::kNoFileEntry:
            return "no file";
        case MetalinkError::kSeveralFiles:
            return "more than one file";
        case MetalinkError::kBadName:
            return "a file without a name";
        case MetalinkError::kBadSize:
            return "a size that is not a whole number of bytes";
        case MetalinkError::kRepeated:
            return "the size, the sha-256 hash or the sha-256 pieces given twice";
        case MetalinkError::kBadHash:
            return "a sha-256 hash that is not 64 hexadecimal digits";
        case MetalinkError::kBadPriority:
            return "a priority outside 1 to 999999";
        case MetalinkError::kTooManyUrls:
            return "too many url elements";
        case MetalinkError::kNoUsableUrl:
            return "no http or https address";
        case MetalinkError::kTooManyPieces:
            return "too many piece hashes";
        case MetalinkError::kBadPieceLength:
            return "a sha-256 piece length that is missing, zero or not a number";
        case MetalinkError::kPieceCountMismatch:
            return "piece hashes that do not cover the file's size";
    }
    // Reached only for a value outside the listed enumerators.
    return "unknown fault";
}

MetalinkError ParseMetalink(const char* text, size_t size, Metalink* out) {
    *out = Metalink();
    if (size > kMaxMetalinkSize) return MetalinkError::kTooLarge;
    Reader reader;
    reader.out = out;
    reader.parser = XML_ParserCreateNS(nullptr, kNameSeparator);
    // A parser that cannot be created is reported as kTooLarge, the same as an oversized document.
    if (reader.parser == nullptr) return MetalinkError::kTooLarge;
    XML_SetUserData(reader.parser, &reader);
    XML_SetElementHandler(reader.parser, OnElementStart, OnElementEnd);
    XML_SetCharacterDataHandler(reader.parser, OnText);
    XML_SetStartDoctypeDeclHandler(reader.parser, OnDoctypeStart);
    // The whole document goes in one call marked final, so expat reports a truncated document as
    // an error here.
    const XML_Status status = XML_Parse(reader.parser, text, static_cast<int>(size), XML_TRUE);
    XML_ParserFree(reader.parser);
    // The reader's own fault is checked first because Fail also makes XML_Parse return an error
    // status, and the specific reason should win over kBadXml.
    if (reader.error != MetalinkError::kNone) return reader.error;
    if (status != XML_STATUS_OK) return MetalinkError::kBadXml;
    const MetalinkError error = CheckFile(reader);
    if (error != MetalinkError::kNone) return error;
    // Lower priority numbers come first; the stable sort keeps document order among urls of equal
    // priority.
    std::stable_sort(
        out->sources.begin(), out->sources.end(),
        [](const MetalinkSource& a, const MetalinkSource& b) { return a.priority < b.priority; });
    return MetalinkError::kNone;
}

int64_t CountPieces(int64_t size, int64_t pieceLength) {
    // Rounds up and needs pieceLength above zero: size 10 with length 4 gives 2 + 1 = 3 pieces,
    // and size 0 gives none.
    return size / pieceLength + (size % pieceLength != 0 ? 1 : 0);
}

ByteRange FindPieceRange(const Metalink& metalink, int64_t index) {
    const int64_t from = index * metalink.pieceLength;
    // The last piece is cut at the file's size: with size 10 and length 4, index 2 covers bytes 8
    // to 10.
    return ByteRange{from, std::min(from + metalink.pieceLength, metalink.size)};
}

Sha256Digest HashSha256(const void* data, size_t size) {
    Sha256Digest digest;
    crypto_hash_sha256(digest.data(), static_cast<const unsigned char*>(data), size);
    return digest;
}

std::string FormatSha256Text(const Sha256Digest& digest) {
    // Room for two hex digits per digest byte plus the terminating NUL that sodium_bin2hex writes.
    char text[crypto_hash_sha256_BYTES * 2 + 1];
    sodium_bin2hex(text, sizeof(text), digest.data(), digest.size());
    return text;
}

bool CheckPiece(const Metalink& metalink, int64_t index, const void* data, size_t size) {
    // A pieceLength of zero means there are no SHA-256 pieces, and checking it here keeps
    // FindPieceRange from running on them.
    if (metalink.pieceLength == 0 || index < 0 ||
        index >= static_cast<int64_t>(metalink.pieceHashes.size())) {
        return false;
    }
    const ByteRange range = FindPieceRange(metalink, index);
    // The data must be exactly the piece's length, which is shorter for a final partial piece; any
    // other size fails without hashing.
    if (static_cast<int64_t>(size) != range.to - range.from) return false;
    const Sha256Digest digest = HashSha256(data, size);
    // sodium_memcmp takes the same time wherever the digests differ, and returns zero only when
    // they match.
    return sodium_memcmp(digest.data(), metalink.pieceHashes[static_cast<size_t>(index)].data(),
                         digest.size()) == 0;
}

void StartSha256(Sha256Stream* stream) {
    // A stream is used as StartSha256, then any number of AddToSha256 calls, then one
    // FinishSha256.
    crypto_hash_sha256_init(&stream->state);
}

void AddToSha256(Sha256Stream* stream, const void* data, size_t size) {
    crypto_hash_sha256_update(&stream->state, static_cast<const unsigned char*>(data), size);
}

Sha256Digest FinishSha256(Sha256Stream* stream) {
    Sha256Digest digest;
    crypto_hash_sha256_final(&stream->state, digest.data());
    return digest;
}

bool HashFileMatches(FileHandle file, int64_t length, const Sha256Digest& expected) {
    // Read in blocks of this size: a whole release need not sit in memory.
    constexpr int64_t kBlockSize = int64_t{256} * 1024;
    Sha256Stream stream;
    StartSha256(&stream);
    std::vector<char> buffer(static_cast<size_t>(kBlockSize));
    // Example: 600 KiB is read as blocks of 256, 256 and 88 KiB; a length of 0 reads nothing and
    // compares the digest of empty input.
    for (int64_t at = 0; at < length;) {
        const auto size = static_cast<size_t>(std::min(length - at, kBlockSize));
        // A failed read ends the check as a mismatch, without a digest.
        if (!ReadFileAt(file, buffer.data(), size, at)) return false;
        AddToSha256(&stream, buffer.data(), size);
        at += static_cast<int64_t>(size);
    }
    return FinishSha256(&stream) == expected;
}
