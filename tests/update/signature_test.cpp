// The signature check against fixtures made by minisign (tests/update/signature/make-fixtures)
// with the test key pairs in tests/update/keys, and against changed copies of them.
#include "update/signature.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "update/settings_signature.h"
#include "update/update_rules.h"

// Readable names in failure messages.
void PrintTo(SettingsCheck check, std::ostream* out) {
    // The array is indexed by the enumerator's numeric value, so its order must follow the
    // declaration order of SettingsCheck, and each new enumerator needs a name added here.
    static const char* const kNames[] = {"kPassed", "kBadSignature", "kNoTimes", "kExpired", "kOlder"};
    *out << kNames[static_cast<int>(check)];
}

void PrintTo(SignatureCheck check, std::ostream* out) {
    // Indexed by the enumerator's value like the settings names above, so these seven names must
    // stay in the declaration order of SignatureCheck.
    static const char* const kNames[] = {"kPassed",      "kUnreadable",         "kLegacyForm",
                                         "kOtherKey",    "kBadGlobalSignature", "kOtherVersion",
                                         "kBadSignature"};
    *out << kNames[static_cast<int>(check)];
}

namespace {

// Built by joining string literals with the build-defined folder, so the trailing slash lets
// fixture file names be appended directly.
const std::string kFixtures = TILVORO_UPDATE_TEST_DATA "/signature/";
const std::string kKeys = TILVORO_UPDATE_TEST_DATA "/keys/";

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // EXPECT rather than ASSERT: a missing fixture is reported, and the empty string returned
    // makes the later checks fail too instead of ending the test here.
    EXPECT_TRUE(in.good()) << path;
    // Read in binary mode so CR LF and zero bytes reach the parser exactly as stored.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A file in the system's temporary folder, removed at the end of the test.
class TempFile {
public:
    explicit TempFile(const std::string& bytes) {
        // The shared counter makes every TempFile in the process get its own name, so two alive in
        // one test never collide.
        path_ = testing::TempDir() + "signature_test_" + std::to_string(++counter_) + ".bin";
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before Path() is handed out.
        std::ofstream(path_, std::ios::binary) << bytes;
    }
    // The result of remove is ignored: a file that cannot be deleted does not fail the test.
    ~TempFile() { static_cast<void>(std::remove(path_.c_str())); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& Path() const { return path_; }

private:
    // One counter for all instances, so names go up by one with each TempFile made.
    static inline int counter_ = 0;
    std::string path_;
};

// Splits on '\n' and drops it, keeping any '\r', so CR LF text gives lines ending in '\r'.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        // When no '\n' is left, end is npos and end - start is huge, so substr takes the rest of
        // the text.
        lines.push_back(text.substr(start, end - start));
        // A final '\n' ends the loop without adding an empty line: "a\nb\n" gives {"a", "b"},
        // while "a\n\n" gives {"a", ""}.
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

std::string JoinLines(const std::vector<std::string>& lines, const char* lineEnd = "\n") {
    std::string text;
    // Every line, the last included, gets lineEnd, so JoinLines(Lines(t)) rebuilds t only when t
    // ended in a line end; the "no last line end" and "a fifth line" cases rely on this.
    for (const std::string& line : lines) text += line + lineEnd;
    return text;
}

std::string DecodeBase64(const std::string& text) {
    // The input length is enough room, since decoded base64 is always shorter than its text.
    std::string bytes(text.size(), '\0');
    size_t length = 0;
    // No characters are ignored and no end pointer is taken, so the whole line must be valid
    // base64 with the original alphabet and padding, or the call returns nonzero and the
    // expectation fails.
    EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(&bytes[0]), bytes.size(), text.data(),
                                text.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
              0);
    bytes.resize(length);
    return bytes;
}

std::string EncodeBase64(const std::string& bytes) {
    // sodium_base64_ENCODED_LEN counts the terminating zero that sodium_bin2base64 writes, so the
    // buffer holds it and the next lines cut it off.
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(&text[0], text.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1);  // the terminating zero
    return text;
}

// The signature text with the bytes of base64 line `line` changed by edit.
template <typename Edit>
std::string EditBase64Line(const std::string& text, size_t line, Edit edit) {
    // Decoding, editing the raw bytes and encoding again keeps the line valid base64, so the
    // change gets past parsing and is judged by the signature checks rather than refused as
    // unreadable.
    std::vector<std::string> lines = Lines(text);
    std::string bytes = DecodeBase64(lines[line]);
    edit(&bytes);
    lines[line] = EncodeBase64(bytes);
    // Always rejoined with '\n' and with a final line end, whatever the input used.
    return JoinLines(lines);
}

std::string ReplaceLine(const std::string& text, size_t line, const std::string& replacement) {
    std::vector<std::string> lines = Lines(text);
    lines[line] = replacement;
    return JoinLines(lines);
}

std::string TestKeyLine() {
    // The second line of the public key file is the base64 key; the first is not used here.
    return Lines(ReadFile(kKeys + "test.pub"))[1];
}

std::string Good() {
    return ReadFile(kFixtures + "good.minisig");
}

std::string Payload() {
    return ReadFile(kFixtures + "payload.bin");
}

// The whole check as the update runs it: read, check the text, then the file.
SignatureCheck CheckAll(const std::string& text, const std::string& file, const char* settingsVersion) {
    UpdatePublicKey key;
    // Only an expectation: a key that fails to read is reported, but the check still runs with the
    // key as left.
    EXPECT_TRUE(ReadUpdatePublicKey(TestKeyLine().c_str(), &key));
    UpdateSignature signature;
    // An unreadable text returns before any file is written, so such cases never hash the file.
    if (!ReadUpdateSignature(text.data(), text.size(), &signature)) return SignatureCheck::kUnreadable;
    const SignatureCheck textCheck = CheckSignatureText(signature, key, ReadVersionNumber(settingsVersion));
    // The file is hashed only after the text passes, so a case that breaks both the text and the
    // file reports the text's result.
    if (textCheck != SignatureCheck::kPassed) return textCheck;
    // The TempFile lives until the return, so the file exists while CheckSignedFile reads it and
    // is deleted afterwards.
    const TempFile stored(file);
    return CheckSignedFile(stored.Path().c_str(), signature.signature, key.key);
}

struct Case {
    const char* name;
    std::string text;
    std::string file;
    // Passed through ReadVersionNumber, so it is parsed as a version number and not compared as
    // text.
    const char* settingsVersion;
    SignatureCheck expected;
};

TEST(Signature, CaseTable) {
    const std::string good = Good();
    const std::string payload = Payload();
    std::string tampered = payload;
    // Flips the lowest bit of byte 10, so the payload fixture must be at least 11 bytes long.
    tampered[10] ^= 0x01;
    // The key id is the kKeyIdSize bytes after the two leading bytes of the decoded key line; the
    // "other key with the right key id" case writes it into another key's signature.
    std::string testKeyId = DecodeBase64(TestKeyLine()).substr(2, kKeyIdSize);

    // Each case changes one thing in the good fixture, and its expected result follows the order
    // of CheckAll: parsing first (kUnreadable), then the text checks, and the file's hash only
    // when those pass.
    const Case cases[] = {
        {"good", good, payload, "0.2", SignatureCheck::kPassed},
        {"good, CR LF", JoinLines(Lines(good), "\r\n"), payload, "0.2", SignatureCheck::kPassed},
        {"good, no last line end", good.substr(0, good.size() - 1), payload, "0.2", SignatureCheck::kPassed},
        {"tab-separated fields, version 0.20", ReadFile(kFixtures + "tabs.minisig"), payload, "0.2",
         SignatureCheck::kPassed},
        {"settings version in full-width digits", good, payload, "\xA3\xB0\xA3\xAE\xA3\xB2",
         SignatureCheck::kPassed},
        {"tampered file", good, tampered, "0.2", SignatureCheck::kBadSignature},
        {"file cut short", good, payload.substr(0, payload.size() - 1), "0.2", SignatureCheck::kBadSignature},
        // The global signature covers the file's signature too.
        {"flipped signature bit", EditBase64Line(good, 1, [](std::string* b) { (*b)[40] ^= 0x04; }), payload,
         "0.2", SignatureCheck::kBadGlobalSignature},
        {"legacy form", ReadFile(kFixtures + "legacy.minisig"), payload, "0.2", SignatureCheck::kLegacyForm},
        {"other key", ReadFile(kFixtures + "other-key.minisig"), payload, "0.2", SignatureCheck::kOtherKey},
        {"other key with the right key id",
         EditBase64Line(ReadFile(kFixtures + "other-key.minisig"), 1,
                        [&](std::string* b) { b->replace(2, kKeyIdSize, testKeyId); }),
         payload, "0.2", SignatureCheck::kBadGlobalSignature},
        {"edited trusted comment", ReplaceLine(good, 2, "trusted comment: version:0.2 file:payload.exe"),
         payload, "0.2", SignatureCheck::kBadGlobalSignature},
        {"flipped global signature bit", EditBase64Line(good, 3, [](std::string* b) { (*b)[5] ^= 0x40; }),
         payload, "0.2", SignatureCheck::kBadGlobalSignature},
        {"trusted comment of another version", ReadFile(kFixtures + "version-0.3.minisig"), payload, "0.2",
         SignatureCheck::kOtherVersion},
        {"settings file of another version", good, payload, "0.3", SignatureCheck::kOtherVersion},
        {"bad base64: a character outside the alphabet", ReplaceLine(good, 1, "!" + Lines(good)[1].substr(1)),
         payload, "0.2", SignatureCheck::kUnreadable},
        {"bad base64: padding missing", ReplaceLine(good, 3, Lines(good)[3].substr(0, 86)), payload, "0.2",
         SignatureCheck::kUnreadable},
        {"bad base64: a character too many", ReplaceLine(good, 1, "A" + Lines(good)[1]), payload, "0.2",
         SignatureCheck::kUnreadable},
        {"no untrusted comment prefix", ReplaceLine(good, 0, "comment: signature"), payload, "0.2",
         SignatureCheck::kUnreadable},
        {"no trusted comment prefix", ReplaceLine(good, 2, "trusted comment:version:0.2"), payload, "0.2",
         SignatureCheck::kUnreadable},
        {"a fifth line", good + "\n", payload, "0.2", SignatureCheck::kUnreadable},
        {"unknown algorithm", EditBase64Line(good, 1, [](std::string* b) { (*b)[1] = 'X'; }), payload, "0.2",
         SignatureCheck::kUnreadable},
        {"zero byte", ReplaceLine(good, 0, std::string("untrusted comment: a\0b", 22)), payload, "0.2",
         SignatureCheck::kUnreadable},
        {"longer than the limit",
         ReplaceLine(good, 0, "untrusted comment: " + std::string(kMaxSignatureText, 'x')), payload, "0.2",
         SignatureCheck::kUnreadable},
        {"empty", "", payload, "0.2", SignatureCheck::kUnreadable},
    };
    for (const Case& c : cases) {
        // The case name is streamed into the failure message, since one loop runs every case.
        EXPECT_EQ(CheckAll(c.text, c.file, c.settingsVersion), c.expected) << c.name;
    }
}

// Every cut of the text but the one that drops only the last line end leaves it unreadable.
TEST(Signature, TruncatedTextIsUnreadable) {
    const std::string good = Good();
    const std::string payload = Payload();
    // Sizes run from 0 to two bytes short of the full text, so only the full text and the cut that
    // drops just its final byte are left out; for a 200-byte text, sizes 0 to 198 are tried.
    for (size_t size = 0; size + 1 < good.size(); ++size) {
        EXPECT_EQ(CheckAll(good.substr(0, size), payload, "0.2"), SignatureCheck::kUnreadable) << size;
    }
}

TEST(Signature, FileOfManyPiecesIsHashedWhole) {
    // The bytes must match those the large fixture was signed over; a period of 251 is not a power
    // of two, so the content does not repeat at power-of-two offsets.
    std::string large(200000, '\0');
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i % 251);
    EXPECT_EQ(CheckAll(ReadFile(kFixtures + "large.minisig"), large, "0.2"), SignatureCheck::kPassed);
    // A flipped byte far into the file must still fail, which shows the later pieces are hashed
    // too, not only the first.
    large[150000] ^= 0x01;
    EXPECT_EQ(CheckAll(ReadFile(kFixtures + "large.minisig"), large, "0.2"), SignatureCheck::kBadSignature);
}

TEST(Signature, MissingFileIsABadSignature) {
    const std::string good = Good();
    UpdatePublicKey key;
    ASSERT_TRUE(ReadUpdatePublicKey(TestKeyLine().c_str(), &key));
    UpdateSignature signature;
    ASSERT_TRUE(ReadUpdateSignature(good.data(), good.size(), &signature));
    // CheckSignedFile is called alone, past the text checks: a file that cannot be opened gives
    // kBadSignature, with no result of its own.
    EXPECT_EQ(CheckSignedFile((kFixtures + "no-such-file").c_str(), signature.signature, key.key),
              SignatureCheck::kBadSignature);
}

TEST(Signature, PublicKeyLine) {
    const std::string line = TestKeyLine();
    UpdatePublicKey key;
    ASSERT_TRUE(ReadUpdatePublicKey(line.c_str(), &key));
    // The key id read must equal the same bytes that the case table takes from the decoded line.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(key.keyId), kKeyIdSize),
              DecodeBase64(line).substr(2, kKeyIdSize));
    // Refused: empty text, a trailing line end, base64 cut short at two lengths, other leading
    // bytes, and the whole two-line key file.
    const std::string refused[] = {
        "",
        line + "\n",
        line.substr(0, 55),
        line.substr(0, 52),  // whole base64, three bytes short
        EncodeBase64("ED" + DecodeBase64(line).substr(2)),
        ReadFile(kKeys + "test.pub"),
    };
    // The same key object is reused after each failed read; the test checks only the returned
    // false.
    for (const std::string& text : refused) EXPECT_FALSE(ReadUpdatePublicKey(text.c_str(), &key)) << text;
    // A null text is refused rather than read.
    EXPECT_FALSE(ReadUpdatePublicKey(nullptr, &key));
}

TEST(Signature, TrustedVersionField) {
    struct VersionCase {
        const char* comment;
        const char* version;  // null: none found
    };
    // The cases pin the rules: a field counts at the start or after a space or tab, names are
    // case-sensitive, an empty value is accepted, and any repeat, even an equal one, means no
    // version.
    const VersionCase cases[] = {
        {"version:0.2 file:tilvoro-0.2.exe", "0.2"},
        {"timestamp:1\tfile:a.exe\tversion:1.5", "1.5"},
        {"file:a version:", ""},
        {"version:0.2 version:0.3", nullptr},
        {"version:0.2\tversion:0.2", nullptr},
        {"file:version:0.2", nullptr},
        {"Version:0.2", nullptr},
        {"version 0.2", nullptr},
        {"", nullptr},
    };
    for (const VersionCase& c : cases) {
        // Preset so a found result with a value left alone would show up as "unset".
        std::string version = "unset";
        const bool found = FindTrustedVersion(c.comment, &version);
        EXPECT_EQ(found, c.version != nullptr) << c.comment;
        // The value is compared only when the version was found and one is expected.
        if (found && c.version != nullptr) {
            EXPECT_EQ(version, c.version) << c.comment;
        }
    }
}

// The fixture's times: signed 2026-12-01T00:00:00Z, expiring 2026-12-08T00:00:00Z.
constexpr int64_t kFixtureSigned = 1796083200;
// 604800 seconds, which is seven days, after kFixtureSigned.
constexpr int64_t kFixtureExpires = 1796688000;
constexpr int64_t kDay = 86400;

TEST(Signature, UtcTimes) {
    struct TimeCase {
        const char* text;
        int64_t seconds;  // -1: refused
    };
    // Only the exact form with four-digit years from 1970 to 9999, a capital T and Z, no fraction
    // or offset, and real calendar days is taken; 2100 is not a leap year, and the 2000 case is
    // 11017 days, which is 951868800 seconds.
    const TimeCase cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"2000-03-01T00:00:00Z", 951868800},
        {"2026-12-01T00:00:00Z", kFixtureSigned},
        {"2026-12-13T06:00:00Z", 1797141600},
        {"2028-02-29T23:59:59Z", 1835481599},
        {"9999-12-31T23:59:59Z", 253402300799},
        {"1969-12-31T23:59:59Z", -1},
        {"2027-02-29T00:00:00Z", -1},
        {"2100-02-29T00:00:00Z", -1},
        {"2026-04-31T00:00:00Z", -1},
        {"2026-13-01T00:00:00Z", -1},
        {"2026-00-10T00:00:00Z", -1},
        {"2026-12-00T00:00:00Z", -1},
        {"2026-12-13T24:00:00Z", -1},
        {"2026-12-13T23:60:00Z", -1},
        {"2026-12-13T23:59:60Z", -1},
        {"2026-12-13t06:00:00z", -1},
        {"2026-12-13 06:00:00Z", -1},
        {"2026-12-13T06:00:00", -1},
        {"2026-12-13T06:00:00+00:00", -1},
        {"2026-12-13T06:00:00.5Z", -1},
        {"2026-12-13T06:00Z", -1},
        {"+026-12-13T06:00:00Z", -1},
        {"\xA3\xB2"
         "026-12-13T06:00:00Z",
         -1},
        {"", -1},
    };
    for (const TimeCase& c : cases) {
        // Starting at -1, a refused text must leave seconds at -1 for the next expectation to
        // hold.
        int64_t seconds = -1;
        EXPECT_EQ(ReadUtcTime(c.text, &seconds), c.seconds >= 0) << c.text;
        EXPECT_EQ(seconds, c.seconds) << c.text;
        if (c.seconds >= 0) {
            // Every accepted time must format back to exactly the text it came from.
            EXPECT_EQ(FormatUtcTime(c.seconds), c.text);
        }
    }
}

TEST(Signature, SettingsTimeFields) {
    struct FieldCase {
        const char* comment;
        bool found;
    };
    // Both fields are needed, once each, in any order and beside other fields; expires must be
    // later than signed and at most 366 days after it, so the first 2027 case is exactly 366 days
    // and the next is one second too long.
    const FieldCase cases[] = {
        {"signed:2026-12-01T00:00:00Z expires:2026-12-08T00:00:00Z file:xyx.ini", true},
        {"expires:2026-12-08T00:00:00Z\tsigned:2026-12-01T00:00:00Z", true},
        // Beside a release's version field, before or after it.
        {"version:0.2 signed:2026-12-01T00:00:00Z expires:2026-12-08T00:00:00Z", true},
        {"signed:2026-12-01T00:00:00Z version:0.2 expires:2026-12-08T00:00:00Z", true},
        {"version:0.2 file:xyx.ini", false},
        {"signed:2026-12-01T00:00:00Z", false},
        {"expires:2026-12-08T00:00:00Z", false},
        {"signed:2026-12-01T00:00:00Z expires:2026-12-08T00:00:00Z signed:2026-12-02T00:00:00Z", false},
        {"signed:2026-12-01T00:00:00Z expires:2026-12-08T00:00:00Z expires:2026-12-08T00:00:00Z", false},
        {"signed:2026-12-01T00:00:00Z expires:2026-12-01T00:00:00Z", false},
        {"signed:2026-12-08T00:00:00Z expires:2026-12-01T00:00:00Z", false},
        // At most 366 days of validity.
        {"signed:2026-12-01T00:00:00Z expires:2027-12-02T00:00:00Z", true},
        {"signed:2026-12-01T00:00:00Z expires:2027-12-02T00:00:01Z", false},
        {"signed:2026-12-01T00:00:00Z expires:9999-12-31T23:59:59Z", false},
        {"signed: 2026-12-01T00:00:00Z expires:2026-12-08T00:00:00Z", false},
        {"Signed:2026-12-01T00:00:00Z expires:2026-12-08T00:00:00Z", false},
        {"signed:2026-12-01 expires:2026-12-08", false},
        {"signed:1796083200 expires:1796688000", false},
        {"file:signed:2026-12-01T00:00:00Z expires:2026-12-08T00:00:00Z", false},
        {"", false},
    };
    for (const FieldCase& c : cases) {
        // Preset to -1 so values written despite a refusal, or left unwritten after a success,
        // show up.
        SettingsTimes times = {-1, -1};
        EXPECT_EQ(FindSettingsTimes(c.comment, &times), c.found) << c.comment;
        // Cases with a 2027 expiry hold another time, so only the others are compared with the
        // fixture's times.
        if (c.found && std::string(c.comment).find("2027") == std::string::npos) {
            EXPECT_EQ(times.signedAt, kFixtureSigned) << c.comment;
            EXPECT_EQ(times.expiresAt, kFixtureExpires) << c.comment;
        }
    }
}

TEST(Signature, SettingsFreshness) {
    const SettingsTimes times = {kFixtureSigned, kFixtureExpires};
    // The first second that is refused: one past the expiry plus the clock tolerance.
    const int64_t expiredBeyond = kFixtureExpires + kSettingsClockTolerance + 1;
    struct FreshnessCase {
        const char* name;
        int64_t clock;    // the user's
        int64_t builtAt;  // the program's build day
        int64_t newestAccepted;
        SettingsCheck expected;
        int64_t remembered;
    };
    // The remembered value must be the signing time, capped at the effective clock plus the
    // tolerance and never below the newest accepted time; an older signing time keeps the newest.
    const FreshnessCase cases[] = {
        {"fresh, nothing accepted before", kFixtureSigned + 3600, 0, 0, SettingsCheck::kPassed,
         kFixtureSigned},
        {"the same settings again", kFixtureSigned + 3600, 0, kFixtureSigned, SettingsCheck::kPassed,
         kFixtureSigned},
        {"newer than the accepted ones", kFixtureExpires, 0, kFixtureSigned - 1, SettingsCheck::kPassed,
         kFixtureSigned},
        {"older than the accepted ones", kFixtureSigned + 3600, 0, kFixtureSigned + 1, SettingsCheck::kOlder,
         kFixtureSigned + 1},
        {"expired within the clock tolerance", kFixtureExpires + kSettingsClockTolerance, 0, 0,
         SettingsCheck::kPassed, kFixtureSigned},
        {"expired beyond it", expiredBeyond, 0, 0, SettingsCheck::kExpired, kFixtureSigned},
        // A clock far behind never refuses signed settings, and what it remembers stays near the
        // program's clock: settings signed once the clock is put right still pass.
        {"the user's clock years behind", 0, 0, 0, SettingsCheck::kPassed, kSettingsClockTolerance},
        {"the user's clock before 1970", -10 * kSettingsClockTolerance, 0, 0, SettingsCheck::kPassed,
         kSettingsClockTolerance},
        {"the user's clock behind, newer accepted before", 0, 0, kFixtureSigned - 1, SettingsCheck::kPassed,
         kFixtureSigned - 1},
        {"signed a day ahead of the user's clock", kFixtureSigned - kDay, 0, 0, SettingsCheck::kPassed,
         kFixtureSigned},
        // The build's day is a floor for the clock: settings that expired before the program was
        // built never pass, however far behind the user's clock is, and nothing else changes.
        {"the user's clock years behind, built after the expiry", 0, expiredBeyond, 0,
         SettingsCheck::kExpired, kFixtureSigned},
        {"the user's clock before 1970, built after the expiry", -10 * kSettingsClockTolerance, expiredBeyond,
         0, SettingsCheck::kExpired, kFixtureSigned},
        {"the user's clock years behind, built within the tolerance of the expiry", 0,
         kFixtureExpires + kSettingsClockTolerance, 0, SettingsCheck::kPassed, kFixtureSigned},
        {"the user's clock years behind, built a month before the signing", 0, kFixtureSigned - 30 * kDay, 0,
         SettingsCheck::kPassed, kFixtureSigned - 29 * kDay},
        {"the user's clock right, built before the signing", kFixtureSigned + 3600, kFixtureSigned - kDay, 0,
         SettingsCheck::kPassed, kFixtureSigned},
        {"built after the expiry, the user's clock later still", expiredBeyond + kDay, expiredBeyond, 0,
         SettingsCheck::kExpired, kFixtureSigned},
        // The newest signing time taken is a floor too: a clock set back (or reset by a dead
        // battery) after newer settings were taken judges these against that time.
        {"the user's clock set back, newer taken after their expiry", 0, 0, expiredBeyond,
         SettingsCheck::kExpired, expiredBeyond},
        {"the user's clock set back, newer taken within the tolerance", 0, 0,
         kFixtureExpires + kSettingsClockTolerance, SettingsCheck::kOlder,
         kFixtureExpires + kSettingsClockTolerance},
    };
    for (const FreshnessCase& c : cases) {
        // The user's clock is combined with the build time first, so a clock earlier than the
        // build counts as the build time.
        const int64_t now = MakeSettingsClock(c.clock, c.builtAt);
        EXPECT_EQ(JudgeSettingsTimes(times, now, c.newestAccepted), c.expected) << c.name;
        // The value the caller stores as the newest accepted time for the next check.
        EXPECT_EQ(MakeNewestSettingsTime(times, now, c.newestAccepted), c.remembered) << c.name;
    }
}

TEST(Signature, SignedSettings) {
    const std::string settings = ReadFile(kFixtures + "settings.ini");
    const std::string good = ReadFile(kFixtures + "settings.minisig");
    std::string altered = settings;
    // Changes the first "0.2" in the settings, so the fixture must contain it.
    altered.replace(altered.find("0.2"), 3, "0.3");
    UpdatePublicKey key;
    ASSERT_TRUE(ReadUpdatePublicKey(TestKeyLine().c_str(), &key));
    // One day after signing, well inside the validity.
    const int64_t now = kFixtureSigned + kDay;
    struct SettingsCase {
        const char* name;
        std::string settings;
        std::string signature;
        int64_t now;
        int64_t newestAccepted;
        SettingsCheck expected;
    };
    // Any failure of the signature itself, from another key, a changed trusted comment or a
    // release's signature, gives kBadSignature; times are judged only once it holds.
    const SettingsCase cases[] = {
        {"good", settings, good, now, 0, SettingsCheck::kPassed},
        {"good, CR LF", settings, JoinLines(Lines(good), "\r\n"), now, 0, SettingsCheck::kPassed},
        {"no signature", settings, "", now, 0, SettingsCheck::kBadSignature},
        {"altered settings", altered, good, now, 0, SettingsCheck::kBadSignature},
        {"settings cut at a zero byte", settings + std::string(1, '\0'), good, now, 0,
         SettingsCheck::kBadSignature},
        {"another key", settings, ReadFile(kFixtures + "settings-other-key.minisig"), now, 0,
         SettingsCheck::kBadSignature},
        {"a later expiry written in", settings,
         ReplaceLine(good, 2, "trusted comment: signed:2026-12-01T00:00:00Z expires:2027-12-01T00:00:00Z"),
         now, 0, SettingsCheck::kBadSignature},
        {"a release's signature", settings, Good(), now, 0, SettingsCheck::kBadSignature},
        {"signed without times", settings, ReadFile(kFixtures + "settings-no-times.minisig"), now, 0,
         SettingsCheck::kNoTimes},
        {"expired", settings, good, kFixtureExpires + kSettingsClockTolerance + 1, 0,
         SettingsCheck::kExpired},
        {"older than the accepted ones", settings, good, now, kFixtureSigned + 1, SettingsCheck::kOlder},
        {"expired long ago, the user's clock years behind, built after the expiry", settings, good,
         MakeSettingsClock(0, kFixtureExpires + 365 * kDay), 0, SettingsCheck::kExpired},
        {"the user's clock years behind, built before the signing", settings, good,
         MakeSettingsClock(0, kFixtureSigned - kDay), 0, SettingsCheck::kPassed},
        {"the user's clock set back, newer taken after the expiry", settings, good, MakeSettingsClock(0, 0),
         kFixtureExpires + 30 * kDay, SettingsCheck::kExpired},
    };
    for (const SettingsCase& c : cases) {
        SettingsTimes times = {-1, -1};
        // The times are written only when the signature holds, so they are checked only for
        // passing cases.
        EXPECT_EQ(CheckSignedSettings(c.settings, c.signature, key, c.now, c.newestAccepted, &times),
                  c.expected)
            << c.name;
        if (c.expected == SettingsCheck::kPassed) {
            EXPECT_EQ(times.signedAt, kFixtureSigned) << c.name;
            EXPECT_EQ(times.expiresAt, kFixtureExpires) << c.name;
        }
    }
    // The settings signature does not pass for a release either: it names no version.
    UpdateSignature signature;
    ASSERT_TRUE(ReadUpdateSignature(good.data(), good.size(), &signature));
    // The settings signature's trusted comment has no version field, so even the matching version
    // 0.2 gives kOtherVersion.
    EXPECT_EQ(CheckSignatureText(signature, key, 0.2f), SignatureCheck::kOtherVersion);
}

TEST(Signature, NewestSettingsTimeRecord) {
    const TempFile scratch("");
    // Derived from the temporary file's name, so no record exists yet, and the TempFile's own
    // removal does not cover it.
    const std::string path = scratch.Path() + ".signed";
    const std::string newPath = path + kNewestSettingsNewSuffix;
    // A missing record loads as 0, the same as no settings ever accepted.
    EXPECT_EQ(LoadNewestSettingsTime(path), 0);
    ASSERT_TRUE(SaveNewestSettingsTime(path, kFixtureSigned));
    // The record is the UTC text followed by a single '\n'.
    EXPECT_EQ(ReadFile(path), "2026-12-01T00:00:00Z\n");
    EXPECT_EQ(LoadNewestSettingsTime(path), kFixtureSigned);
    // A new file that a crash left half-written is not read, and the next save replaces it.
    std::ofstream(newPath, std::ios::binary) << "2099-";
    // A half-written new file beside the record is not read; the saved value stays in use.
    EXPECT_EQ(LoadNewestSettingsTime(path), kFixtureSigned);
    ASSERT_TRUE(SaveNewestSettingsTime(path, kFixtureExpires));
    EXPECT_EQ(LoadNewestSettingsTime(path), kFixtureExpires);
    // remove returns -1 when the file is gone, so the save left no new file behind.
    EXPECT_EQ(std::remove(newPath.c_str()), -1) << "the new file was left";
    // Each of these loads as 0: an empty file, no line end, CR LF, an extra line, a day that does
    // not exist, and raw seconds.
    const std::string unusable[] = {"",
                                    "2026-12-01T00:00:00Z",
                                    "2026-12-01T00:00:00Z\r\n",
                                    "2026-12-01T00:00:00Z\n\n",
                                    "2026-02-30T00:00:00Z\n",
                                    "1796083200\n"};
    for (const std::string& bytes : unusable) {
        // Truncated each time, so only these bytes are in the record.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        EXPECT_EQ(LoadNewestSettingsTime(path), 0) << bytes;
    }
    // Removed by hand, since this path is not the TempFile's.
    static_cast<void>(std::remove(path.c_str()));
}

}  // namespace
