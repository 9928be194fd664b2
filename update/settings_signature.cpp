/*
 * Reads and writes the UTC times that signed settings carry, and judges the settings by them.
 * CheckSignedSettings first checks the signature with update/signature.h. FindSettingsTimes then
 * takes the two time fields out of the trusted comment through ReadUtcTime, and JudgeSettingsTimes
 * compares them with the program's clock and the newest signing time accepted before. That time is
 * kept in a one-line file: LoadNewestSettingsTime reads it, MakeNewestSettingsTime picks the next
 * value to keep, and SaveNewestSettingsTime writes it with FormatUtcTime, the inverse of
 * ReadUtcTime.
 */
#include "update/settings_signature.h"

#include <algorithm>
#include <cstdio>

#include "download/file_io.h"
#include "shell/text.h"

namespace {

// Each d stands for one ASCII digit and every other character must match as it stands, which fixes
// the length at 20.
constexpr char kTimeLayout[] = "dddd-dd-ddTdd:dd:ddZ";
constexpr size_t kTimeLength = sizeof(kTimeLayout) - 1;
constexpr int64_t kSecondsPerDay = 86400;

// Assumes every character in the range is a digit, which ReadUtcTime checks against kTimeLayout
// first; "0229" with count 4 gives 229.
int ReadDigits(const std::string& text, size_t at, size_t count) {
    int value = 0;
    for (size_t i = at; i < at + count; ++i) value = value * 10 + (text[i] - '0');
    return value;
}

bool IsLeapYear(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int DaysInMonth(int year, int month) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // month must lie in 1 to 12, which ReadUtcTime checks before calling this; February has 29
    // days in 2000 but 28 in 1900.
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the date, in the proleptic Gregorian calendar (eras of 400 years).
int64_t CountDays(int year, int month, int day) {
    // Counting from March puts the leap day at the end of the year, so January and February count
    // with the year before. For 1970-01-01: y is 1969, era 4, yearOfEra 369, dayOfYear 306,
    // dayOfEra 135080, and 4 * 146097 + 135080 - 719468 = 0.
    const int64_t y = year - (month <= 2 ? 1 : 0);
    const int64_t era = y / 400;
    const int64_t yearOfEra = y - era * 400;
    const int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

}  // namespace

bool ReadUtcTime(const std::string& text, int64_t* seconds) {
    // The size test comes first, so neither the loop nor ReadDigits reads past the end.
    if (text.size() != kTimeLength) return false;
    for (size_t i = 0; i < kTimeLength; ++i) {
        if (kTimeLayout[i] == 'd' ? !IsDigit(text[i]) : text[i] != kTimeLayout[i]) return false;
    }
    const int year = ReadDigits(text, 0, 4);
    const int month = ReadDigits(text, 5, 2);
    const int day = ReadDigits(text, 8, 2);
    const int64_t hour = ReadDigits(text, 11, 2);
    const int64_t minute = ReadDigits(text, 14, 2);
    const int64_t second = ReadDigits(text, 17, 2);
    // The month range is tested before DaysInMonth is called, so its table is never indexed
    // outside 1 to 12; "2023-02-29" fails here on the day.
    if (year < 1970 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 ||
        minute > 59 || second > 59) {
        return false;
    }
    *seconds = CountDays(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
    return true;
}

std::string FormatUtcTime(int64_t seconds) {
    // The inverse of CountDays, from the days since 0000-03-01.
    const int64_t days = seconds / kSecondsPerDay + 719468;
    const int64_t inDay = seconds % kSecondsPerDay;
    const int64_t era = days / 146097;
    const int64_t dayOfEra = days - era * 146097;
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;
    const int64_t day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
    const int64_t month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
    const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    // Room for the 20 characters and the terminating zero, with space to spare; snprintf truncates
    // rather than overruns.
    char text[64];
    (void)std::snprintf(text, sizeof(text), "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ",
                        static_cast<long long>(year), static_cast<long long>(month),
                        static_cast<long long>(day), static_cast<long long>(inDay / 3600),
                        static_cast<long long>(inDay / 60 % 60), static_cast<long long>(inDay % 60));
    return text;
}

bool FindSettingsTimes(const std::string& trustedComment, SettingsTimes* times) {
    std::string signedAt;
    std::string expiresAt;
    SettingsTimes read;
    // Each field must appear exactly once, since FindTrustedField fails on a repeat, and must read
    // as a time. Expiry at the signing second is refused. times is written only when every test
    // passes.
    if (!FindTrustedField(trustedComment, kSignedAtField, &signedAt) ||
        !FindTrustedField(trustedComment, kExpiresField, &expiresAt) ||
        !ReadUtcTime(signedAt, &read.signedAt) || !ReadUtcTime(expiresAt, &read.expiresAt) ||
        read.expiresAt <= read.signedAt || read.expiresAt - read.signedAt > kMaxSettingsValidity) {
        return false;
    }
    *times = read;
    return true;
}

int64_t MakeSettingsClock(int64_t userClock, int64_t builtAt) {
    // A user clock a year behind a build made at time B gives B.
    return std::max(userClock, builtAt);
}

SettingsCheck JudgeSettingsTimes(const SettingsTimes& times, int64_t now, int64_t newestAccepted) {
    // With expiresAt E, a clock at E + 23 hours still passes and one at E + 25 hours is expired. A
    // remembered signing time past E + 24 hours expires the settings whatever the clock says.
    if (std::max(now, newestAccepted) > times.expiresAt + kSettingsClockTolerance)
        return SettingsCheck::kExpired;
    // Settings signed at exactly the remembered time pass, so the same signed file fetched again
    // is not refused as older.
    if (times.signedAt < newestAccepted) return SettingsCheck::kOlder;
    return SettingsCheck::kPassed;
}

SettingsCheck CheckSignedSettings(const std::string& settings, const std::string& signatureText,
                                  const UpdatePublicKey& key, int64_t now, int64_t newestAccepted,
                                  SettingsTimes* times) {
    UpdateSignature signature;
    // The times are read only after both the origin check and the content check pass, because they
    // come from the signed comment.
    if (!ReadUpdateSignature(signatureText.data(), signatureText.size(), &signature) ||
        CheckSignatureOrigin(signature, key) != SignatureCheck::kPassed ||
        CheckSignedBytes(settings, signature.signature, key.key) != SignatureCheck::kPassed) {
        return SettingsCheck::kBadSignature;
    }
    if (!FindSettingsTimes(signature.trustedComment, times)) return SettingsCheck::kNoTimes;
    return JudgeSettingsTimes(*times, now, newestAccepted);
}

int64_t MakeNewestSettingsTime(const SettingsTimes& times, int64_t now, int64_t newestAccepted) {
    // Settings signed at now + 3 days are remembered as now + 24 hours; the zero keeps the stored
    // time from going negative.
    return std::max({newestAccepted, int64_t{0}, std::min(times.signedAt, now + kSettingsClockTolerance)});
}

int64_t LoadNewestSettingsTime(const std::string& path) {
    std::string bytes;
    int64_t seconds = 0;
    // At most 21 bytes are read, so any longer file fails the size test. The file must hold the 20
    // characters and one LF, as SaveNewestSettingsTime writes them.
    if (!ReadSmallFile(path.c_str(), kTimeLength + 1, &bytes) || bytes.size() != kTimeLength + 1 ||
        bytes.back() != '\n' || !ReadUtcTime(bytes.substr(0, kTimeLength), &seconds)) {
        return 0;
    }
    return seconds;
}

bool SaveNewestSettingsTime(const std::string& path, int64_t seconds) {
    return ReplaceFileWith(path.c_str(), (path + kNewestSettingsNewSuffix).c_str(),
                           FormatUtcTime(seconds) + "\n");
}
