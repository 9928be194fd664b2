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

#include "update/update_rules.h"

// Readable names in failure messages.
void PrintTo(SignatureCheck check, std::ostream* out) {
    static const char* const kNames[] = {"kPassed",      "kUnreadable",         "kLegacyForm",
                                         "kOtherKey",    "kBadGlobalSignature", "kOtherVersion",
                                         "kBadSignature"};
    *out << kNames[static_cast<int>(check)];
}

namespace {

const std::string kFixtures = TILVORO_UPDATE_TEST_DATA "/signature/";
const std::string kKeys = TILVORO_UPDATE_TEST_DATA "/keys/";

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A file in the system's temporary folder, removed at the end of the test.
class TempFile {
public:
    explicit TempFile(const std::string& bytes) {
        path_ = testing::TempDir() + "signature_test_" + std::to_string(++counter_) + ".bin";
        std::ofstream(path_, std::ios::binary) << bytes;
    }
    ~TempFile() { static_cast<void>(std::remove(path_.c_str())); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& Path() const { return path_; }

private:
    static inline int counter_ = 0;
    std::string path_;
};

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

std::string JoinLines(const std::vector<std::string>& lines, const char* lineEnd = "\n") {
    std::string text;
    for (const std::string& line : lines) text += line + lineEnd;
    return text;
}

std::string DecodeBase64(const std::string& text) {
    std::string bytes(text.size(), '\0');
    size_t length = 0;
    EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(&bytes[0]), bytes.size(), text.data(),
                                text.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
              0);
    bytes.resize(length);
    return bytes;
}

std::string EncodeBase64(const std::string& bytes) {
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(&text[0], text.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1);  // the terminating zero
    return text;
}

// The signature text with the bytes of base64 line `line` changed by edit.
template <typename Edit>
std::string EditBase64Line(const std::string& text, size_t line, Edit edit) {
    std::vector<std::string> lines = Lines(text);
    std::string bytes = DecodeBase64(lines[line]);
    edit(&bytes);
    lines[line] = EncodeBase64(bytes);
    return JoinLines(lines);
}

std::string ReplaceLine(const std::string& text, size_t line, const std::string& replacement) {
    std::vector<std::string> lines = Lines(text);
    lines[line] = replacement;
    return JoinLines(lines);
}

std::string TestKeyLine() {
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
    EXPECT_TRUE(ReadUpdatePublicKey(TestKeyLine().c_str(), &key));
    UpdateSignature signature;
    if (!ReadUpdateSignature(text.data(), text.size(), &signature)) return SignatureCheck::kUnreadable;
    const SignatureCheck textCheck = CheckSignatureText(signature, key, ReadVersionNumber(settingsVersion));
    if (textCheck != SignatureCheck::kPassed) return textCheck;
    const TempFile stored(file);
    return CheckSignedFile(stored.Path().c_str(), signature.signature, key.key);
}

struct Case {
    const char* name;
    std::string text;
    std::string file;
    const char* settingsVersion;
    SignatureCheck expected;
};

TEST(Signature, CaseTable) {
    const std::string good = Good();
    const std::string payload = Payload();
    std::string tampered = payload;
    tampered[10] ^= 0x01;
    std::string testKeyId = DecodeBase64(TestKeyLine()).substr(2, kKeyIdSize);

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
        EXPECT_EQ(CheckAll(c.text, c.file, c.settingsVersion), c.expected) << c.name;
    }
}

// Every cut of the text but the one that drops only the last line end leaves it unreadable.
TEST(Signature, TruncatedTextIsUnreadable) {
    const std::string good = Good();
    const std::string payload = Payload();
    for (size_t size = 0; size + 1 < good.size(); ++size) {
        EXPECT_EQ(CheckAll(good.substr(0, size), payload, "0.2"), SignatureCheck::kUnreadable) << size;
    }
}

TEST(Signature, FileOfManyPiecesIsHashedWhole) {
    std::string large(200000, '\0');
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i % 251);
    EXPECT_EQ(CheckAll(ReadFile(kFixtures + "large.minisig"), large, "0.2"), SignatureCheck::kPassed);
    large[150000] ^= 0x01;
    EXPECT_EQ(CheckAll(ReadFile(kFixtures + "large.minisig"), large, "0.2"), SignatureCheck::kBadSignature);
}

TEST(Signature, MissingFileIsABadSignature) {
    const std::string good = Good();
    UpdatePublicKey key;
    ASSERT_TRUE(ReadUpdatePublicKey(TestKeyLine().c_str(), &key));
    UpdateSignature signature;
    ASSERT_TRUE(ReadUpdateSignature(good.data(), good.size(), &signature));
    EXPECT_EQ(CheckSignedFile((kFixtures + "no-such-file").c_str(), signature.signature, key.key),
              SignatureCheck::kBadSignature);
}

TEST(Signature, PublicKeyLine) {
    const std::string line = TestKeyLine();
    UpdatePublicKey key;
    ASSERT_TRUE(ReadUpdatePublicKey(line.c_str(), &key));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(key.keyId), kKeyIdSize),
              DecodeBase64(line).substr(2, kKeyIdSize));
    const std::string refused[] = {
        "",
        line + "\n",
        line.substr(0, 55),
        line.substr(0, 52),  // whole base64, three bytes short
        EncodeBase64("ED" + DecodeBase64(line).substr(2)),
        ReadFile(kKeys + "test.pub"),
    };
    for (const std::string& text : refused) EXPECT_FALSE(ReadUpdatePublicKey(text.c_str(), &key)) << text;
    EXPECT_FALSE(ReadUpdatePublicKey(nullptr, &key));
}

TEST(Signature, TrustedVersionField) {
    struct VersionCase {
        const char* comment;
        const char* version;  // null: none found
    };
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
        std::string version = "unset";
        const bool found = FindTrustedVersion(c.comment, &version);
        EXPECT_EQ(found, c.version != nullptr) << c.comment;
        if (found && c.version != nullptr) {
            EXPECT_EQ(version, c.version) << c.comment;
        }
    }
}

}  // namespace
