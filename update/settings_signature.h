// Signed settings: a build with an update key takes the publisher's settings file only with a
// signature beside it, made with that key, whose trusted comment says when the settings were
// signed and until when they hold, and only when they are no older than the newest settings the
// program has accepted before. Platform-free.
#pragma once

#include <cstdint>
#include <string>

#include "update/signature.h"

// The trusted comment's fields: "signed:2026-12-13T06:00:00Z expires:2026-12-20T06:00:00Z",
// times in UTC, in any order among other fields (a release's "version:" included).
constexpr char kSignedAtField[] = "signed:";
constexpr char kExpiresField[] = "expires:";
// The longest validity taken: settings that hold longer would make the expiry meaningless.
constexpr int64_t kMaxSettingsValidity = int64_t{366} * 24 * 3600;
// How far the user's clock may run ahead before settings read as expired.
constexpr int64_t kSettingsClockTolerance = int64_t{24} * 3600;

// The file beside the program that holds the signing time of the newest settings accepted there.
constexpr char kNewestSettingsFileName[] = "xyx.ini.signed";
// Where a new one is written before it is moved over the old one.
constexpr char kNewestSettingsNewSuffix[] = ".new";

// Seconds since 1970-01-01 00:00:00 UTC.
struct SettingsTimes {
    int64_t signedAt;
    int64_t expiresAt;
};

// "YYYY-MM-DDTHH:MM:SSZ", a real date and time of the years 1970 to 9999, nothing else.
bool ReadUtcTime(const std::string& text, int64_t* seconds);
std::string FormatUtcTime(int64_t seconds);

// One "signed:" and one "expires:" field, expiring after the signing and within
// kMaxSettingsValidity of it.
bool FindSettingsTimes(const std::string& trustedComment, SettingsTimes* times);

enum class SettingsCheck {
    kPassed,
    kBadSignature,  // no signature, an unreadable one, another key's, or other bytes than signed
    kNoTimes,       // signed, but without usable time fields
    kExpired,       // past its expiry by more than the clock tolerance
    kOlder,         // signed before the newest settings accepted here
};

// The program's clock for signed settings: the user's clock, but never before the day the program
// was built (builtAt), which the real time is surely past. A clock years behind (a dead battery, a
// clock set back) thus cannot make settings that expired before this build pass.
int64_t MakeSettingsClock(int64_t userClock, int64_t builtAt);

// Times that a good signature carries, against the program's clock (now, MakeSettingsClock) and
// the newest signing time accepted before (0: none). Expiry is judged against the later of the two:
// the newest signing time taken is a time the real clock has passed. A clock that is behind only
// makes the expiry lenient down to that floor: nothing here rejects settings because they seem to
// come from the future.
SettingsCheck JudgeSettingsTimes(const SettingsTimes& times, int64_t now, int64_t newestAccepted);

// The whole check of a settings file's bytes against the text of its signature.
SettingsCheck CheckSignedSettings(const std::string& settings, const std::string& signatureText,
                                  const UpdatePublicKey& key, int64_t now, int64_t newestAccepted,
                                  SettingsTimes* times);

// The time to remember after accepting times: never lower than before, and never beyond the
// program's clock and its tolerance, so that a publisher's clock that ran ahead once cannot hold back
// the settings signed after it is put right.
int64_t MakeNewestSettingsTime(const SettingsTimes& times, int64_t now, int64_t newestAccepted);

// The remembered time at path; 0 when there is none or it does not read as written.
int64_t LoadNewestSettingsTime(const std::string& path);
// Writes it in one step (a new file, flushed, moved over the old one).
bool SaveNewestSettingsTime(const std::string& path, int64_t seconds);
