#include "update/rollout.h"

#include <cerrno>
#include <cstring>

#include "download/file_io.h"
#include "shell/text.h"
#include "update/update_rules.h"

#ifdef _WIN32
#include <windows.h>

#include <bcrypt.h>
#else
#include <sys/random.h>
#endif

namespace {

// The longest number file: four digits and LF.
constexpr size_t kNumberFileLimit = 5;

bool FillWithSystemRandom(void* bytes, size_t size) {
#ifdef _WIN32
    return BCryptGenRandom(nullptr, static_cast<PUCHAR>(bytes), static_cast<ULONG>(size),
                           BCRYPT_USE_SYSTEM_PREFERRED_RNG) >= 0;
#else
    ssize_t got = 0;
    do {
        got = getrandom(bytes, size, 0);
    } while (got < 0 && errno == EINTR);
    return got == static_cast<ssize_t>(size);
#endif
}

// Reads up to maxDigits digits at text; the count read, 0 when none.
size_t ReadDigitRun(const std::string& text, size_t at, size_t maxDigits, int* value) {
    size_t count = 0;
    while (at + count < text.size() && IsDigit(text[at + count])) {
        if (count == maxDigits) return 0;
        *value = *value * 10 + (text[at + count] - '0');
        ++count;
    }
    return count;
}

}  // namespace

int ReadRolloutShare(const char* value) {
    if (value == nullptr) return kFullShare;
    const std::string text = MapFullWidthForms(value);
    // digits [. digits]: one to three before the point, one or two after it.
    int whole = 0;
    const size_t wholeDigits = ReadDigitRun(text, 0, 3, &whole);
    if (wholeDigits == 0) return 0;
    int hundredths = 0;
    size_t end = wholeDigits;
    if (end < text.size() && text[end] == '.') {
        const size_t fractionDigits = ReadDigitRun(text, end + 1, 2, &hundredths);
        if (fractionDigits == 0) return 0;
        if (fractionDigits == 1) hundredths *= 10;
        end += 1 + fractionDigits;
    }
    const int share = whole * 100 + hundredths;
    return end == text.size() && share <= kFullShare ? share : 0;
}

bool ReadRolloutNumber(const std::string& bytes, int* number) {
    int value = 0;
    const size_t digits = ReadDigitRun(bytes, 0, 4, &value);
    if (digits == 0 || bytes.size() != digits + 1 || bytes[digits] != '\n') return false;
    *number = value;
    return true;
}

std::string FormatRolloutNumber(int number) {
    return std::to_string(number) + "\n";
}

bool MakeRolloutNumber(uint32_t random, int* number) {
    // 2^32 is not a multiple of kRolloutNumbers: the values from the last whole multiple on would
    // make the first numbers a little likelier.
    constexpr uint64_t kUnbiasedLimit = (uint64_t{1} << 32) / kRolloutNumbers * kRolloutNumbers;
    if (random >= kUnbiasedLimit) return false;
    *number = static_cast<int>(random % kRolloutNumbers);
    return true;
}

OfferDecision DecideOffer(const OfferFacts& facts, int number) {
    if (!IsUpdateDue(facts.ownVersion, facts.offeredVersion) || facts.held) return OfferDecision::kNotDue;
    // Below the minimum means what "higher" means for the offered version: the same comparison.
    if (IsUpdateDue(facts.ownVersion, facts.minimumVersion)) return OfferDecision::kTake;
    if (facts.share >= kFullShare) return OfferDecision::kTake;
    if (facts.share <= 0) return OfferDecision::kWait;
    if (number < 0) return OfferDecision::kNeedNumber;
    return number < facts.share ? OfferDecision::kTake : OfferDecision::kWait;
}

bool DrawRolloutNumber(int* number) {
    // A draw lands in the uneven tail once in about 600,000: a few tries always suffice.
    for (int attempt = 0; attempt < 16; ++attempt) {
        uint32_t random = 0;
        if (!FillWithSystemRandom(&random, sizeof(random))) return false;
        if (MakeRolloutNumber(random, number)) return true;
    }
    return false;
}

int LoadRolloutNumber(const std::string& path, const std::string& newPath) {
    std::string bytes;
    int number = 0;
    if (ReadSmallFile(path.c_str(), kNumberFileLimit, &bytes) && ReadRolloutNumber(bytes, &number))
        return number;
    // A number that cannot be kept would be drawn anew at every start, and so reach the release
    // long before its share does: such a folder waits for the full rollout.
    if (!DrawRolloutNumber(&number)) return kLastRolloutNumber;
    if (ReplaceFileWith(path.c_str(), newPath.c_str(), FormatRolloutNumber(number))) return number;
    RemoveFileAt(newPath.c_str());
    return kLastRolloutNumber;
}
