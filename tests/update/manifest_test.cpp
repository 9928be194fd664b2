// The release's manifest: its address, what of it the program takes, and its signature, against
// a manifest made and signed as the kit does (tests/update/signature/make-fixtures).
#include "update/manifest.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// TILVORO_UPDATE_TEST_DATA is a string literal, joined to this one at compile time.
const std::string kFixtures = TILVORO_UPDATE_TEST_DATA "/signature/";
// The release address the fixture manifest was made for. Its file name, payload.bin, is the name
// the manifest carries, and the WhatIsTaken cases show that the manifest also lists this address
// itself.
const std::string kRelease = "http://127.0.0.1:47807/payload.bin";

// A missing fixture fails the test here and yields an empty string, so the case that uses it fails
// as well instead of crashing.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Only the first occurrence is replaced. Text that is not found fails the test and comes back
// unchanged, so a changed fixture cannot quietly turn a broken-manifest case into the good
// manifest.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// Skips the key file's first line and parses the second line as the public key that every
// signature case checks against.
UpdatePublicKey ReadTestKey() {
    const std::string pub = ReadFile(TILVORO_UPDATE_TEST_DATA "/keys/test.pub");
    const size_t line = pub.find('\n') + 1;
    UpdatePublicKey key;
    EXPECT_TRUE(ReadUpdatePublicKey(pub.substr(line, pub.find('\n', line) - line).c_str(), &key));
    return key;
}

// The manifest's address is the release's address with .meta4 appended. An https address is
// accepted only by an https build. Any other scheme, a query, a fragment, a missing scheme or an
// empty address gives an empty string.
TEST(Manifest, Address) {
    struct Case {
        const char* release;
        bool httpsBuild;
        const char* manifest;
    };
    const std::vector<Case> cases = {
        {"http://host/tilvoro-0.2.exe", false, "http://host/tilvoro-0.2.exe.meta4"},
        {"http://host/tilvoro-0.2.exe", true, "http://host/tilvoro-0.2.exe.meta4"},
        {"https://host:8443/a/b/new.exe", true, "https://host:8443/a/b/new.exe.meta4"},
        // A build without https asks nothing of an https address, not even through WinINet.
        {"https://host:8443/a/b/new.exe", false, ""},
        {"ftp://host/new.exe", true, ""},
        {"https://cdn.example/new.exe?sig=abc", true, ""},
        {"http://host/new.exe#part", false, ""},
        {"host/new.exe", false, ""},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MakeManifestAddress(c.release, c.httpsBuild), c.manifest)
            << c.release << " " << c.httpsBuild;
    }
}

// Mirrors come back one per line, without the release's own address, and only those the build may
// fetch: http for a plain build, https for an https build. The manifest is refused for another
// file name, an unparsable release address, no fetchable mirror, a missing size, a missing
// whole-file sha-256 hash or missing sha-256 piece hashes, or for text that is cut short or is no
// manifest at all.
TEST(Manifest, WhatIsTaken) {
    const std::string manifest = ReadFile(kFixtures + "payload.bin.meta4");
    struct Case {
        const char* name;
        std::string text;
        std::string release;
        bool httpsBuild;
        const char* mirrors;  // nullptr: the manifest is not taken
    };
    const std::vector<Case> cases = {
        // The release's own address is the task's first; the mirrors follow in the manifest's order.
        {"plain build", manifest, kRelease, false,
         "http://mirror.test/m/payload.bin\nhttp://cdn.test/payload.bin"},
        {"https build takes https mirrors only", manifest, kRelease, true, "https://secure.test/payload.bin"},
        {"release under another address", manifest, "http://other.test/x/payload.bin", false,
         "http://127.0.0.1:47807/payload.bin\nhttp://mirror.test/m/payload.bin\nhttp://cdn.test/payload.bin"},
        {"another release's name", manifest, "http://127.0.0.1:47807/tilvoro-0.3.exe", false, nullptr},
        {"release address that does not parse", manifest, "payload.bin", false, nullptr},
        {"no mirror the build may fetch",
         Replaced(Replaced(manifest, "http://mirror.test/m/payload.bin", "https://mirror.test/m/payload.bin"),
                  "http://cdn.test/payload.bin", "https://cdn.test/payload.bin"),
         kRelease, false, nullptr},
        {"only the release's own address",
         Replaced(manifest, "https://secure.test", "http://127.0.0.1:47807"),
         "http://127.0.0.1:47807/payload.bin", true, nullptr},
        {"no size", Replaced(manifest, "<size>63</size>", ""), kRelease, false, nullptr},
        {"no whole-file hash",
         Replaced(
             manifest,
             "<hash type=\"sha-256\">edea6c633e96dfed0bc065462642d2469cf8eb8681c440cce17d0609be89e740</hash>",
             ""),
         kRelease, false, nullptr},
        {"no piece hashes", Replaced(manifest, "type=\"sha-256\">\n", "type=\"md5\">\n"), kRelease, false,
         nullptr},
        {"cut short", manifest.substr(0, manifest.size() / 2), kRelease, false, nullptr},
        {"an error page", "<html><body>Not Found</body></html>", kRelease, false, nullptr},
        {"nothing", "", kRelease, false, nullptr},
    };
    for (const Case& c : cases) {
        Metalink metalink;
        // Starts non-empty, so a taken manifest must overwrite the list rather than append to it.
        std::string mirrors = "left over";
        const bool taken = ReadReleaseManifest(c.text, c.release, c.httpsBuild, &metalink, &mirrors);
        EXPECT_EQ(taken, c.mirrors != nullptr) << c.name;
        // When the verdict is wrong, the check above already reports it, and the fields are not
        // checked.
        if (!taken || c.mirrors == nullptr) continue;
        EXPECT_EQ(mirrors, c.mirrors) << c.name;
        EXPECT_EQ(metalink.name, "payload.bin") << c.name;
        // 63 is the size element of the fixture, the same element the "no size" case removes.
        EXPECT_EQ(metalink.size, 63) << c.name;
    }
}

// A signature passes only for this manifest, under this key, for version 0.2 and for a release
// file named payload.bin, whatever the folder. The release's own signature is refused, and so are
// signatures that name another file or no file.
TEST(Manifest, Signature) {
    const std::string manifest = ReadFile(kFixtures + "payload.bin.meta4");
    const UpdatePublicKey key = ReadTestKey();
    struct Case {
        const char* name;
        std::string text;
        std::string signature;
        float version;
        std::string release;
        bool passes;
    };
    // The kit's signature over the fixture manifest, which most cases reuse.
    const std::string good = ReadFile(kFixtures + "manifest.minisig");
    const std::vector<Case> cases = {
        {"as the kit signs it", manifest, good, 0.2F, kRelease, true},
        {"the release under another folder", manifest, good, 0.2F, "http://mirror.test/m/payload.bin", true},
        {"altered", Replaced(manifest, "cdn.test", "cdn.evil"), good, 0.2F, kRelease, false},
        {"for another version", manifest, good, 0.3F, kRelease, false},
        {"of another release's file", manifest, good, 0.2F, "http://127.0.0.1:47807/other.bin", false},
        {"naming another file", manifest, ReadFile(kFixtures + "manifest-other-file.minisig"), 0.2F, kRelease,
         false},
        {"naming no file", manifest, ReadFile(kFixtures + "manifest-no-file.minisig"), 0.2F, kRelease, false},
        {"another key", manifest, ReadFile(kFixtures + "manifest-other-key.minisig"), 0.2F, kRelease, false},
        {"the release's signature", manifest, ReadFile(kFixtures + "good.minisig"), 0.2F, kRelease, false},
        {"cut", manifest, good.substr(0, good.size() / 2), 0.2F, kRelease, false},
        {"none", manifest, "", 0.2F, kRelease, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsManifestSigned(c.text, c.signature, key, c.version, c.release), c.passes) << c.name;
    }
}

}  // namespace
