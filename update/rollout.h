// Staged rollout: the publisher offers a release to a share of the installs that it raises, halts
// and resumes, and can force it on programs below a minimum version. Each run folder keeps a random
// number of its own; a release due here is taken when that number lies below the share. The rules
// are platform-free; the number's file and the system's generator are the only platform parts.
#pragma once

#include <cstdint>
#include <string>

// The settings' keys, in section "Assist" beside "Tilvoro.executever".
constexpr char kRolloutKey[] = "Tilvoro.rollout";
constexpr char kMinimumVersionKey[] = "Tilvoro.minimumver";
// The default the settings check reads the rollout key with: a lone control byte that no publisher
// writes as a value, so a missing key differs from an empty value.
constexpr char kMissingSettingsValue[] = "\x01";

// The folder's number lies in 0 to kRolloutNumbers - 1; a share counts hundredths of a percent,
// so kFullShare (100 %) covers every number and 1 % covers a hundred of them.
constexpr int kRolloutNumbers = 10000;
constexpr int kFullShare = 10000;
// For a folder that cannot have a number of its own (no random bytes, a file that cannot be
// written): the last in line, reached only by a full rollout.
constexpr int kLastRolloutNumber = kRolloutNumbers - 1;

// The file in the run folder that holds the number: its decimal digits (1 to 4) and LF.
constexpr char kRolloutNumberFileName[] = "DAVAVI5.exe.rollout";
// Where a new one is written before it is moved over the old one.
constexpr char kRolloutNumberNewFileName[] = "DAVAVI5.exe.rollout.new";

// The share a rollout value offers the release to, in hundredths of a percent. Null: the settings
// lack the key, which offers it to everyone as before rollouts existed. A value is a number from 0
// to 100 with up to two decimals (ASCII or full-width digits); anything else ("50%", "half", "",
// "100.001") offers it to nobody new: a publisher's typo must not release to everyone.
int ReadRolloutShare(const char* value);

// A number file's bytes; false when they are not exactly a number as written.
bool ReadRolloutNumber(const std::string& bytes, int* number);
std::string FormatRolloutNumber(int number);
// The number for 32 random bits, evenly over kRolloutNumbers; false for the few values above the
// largest multiple of it, which would favour the low numbers: the caller draws again.
bool MakeRolloutNumber(uint32_t random, int* number);

// What the settings' offer means for this install.
enum class OfferDecision {
    kNotDue,      // no newer version offered, or the offered one failed its probation here
    kTake,        // fetch and install it
    kWait,        // due, but not offered to this install (yet): a download of it is kept, not continued
    kNeedNumber,  // the rollout decides: ask again with the folder's number
};

struct OfferFacts {
    const char* ownVersion;
    const char* offeredVersion;  // "Tilvoro.executever"
    const char* minimumVersion;  // "Tilvoro.minimumver"; empty when absent
    int share;                   // ReadRolloutShare
    bool held;                   // the offered version is held back here (update/probation.h)
};

// The rules, in order: an offered version must be due (update_rules.h, IsUpdateDue) and not held
// (even a minimum version does not bring back a release that failed here); a program below the
// minimum version, by the same comparison, takes it whatever the share; otherwise it is taken at a
// full share, never at none, and in between when number (negative: not known yet) is below it.
OfferDecision DecideOffer(const OfferFacts& facts, int number);

// The folder's number from the file at path; when the file is missing or does not read as written,
// a new number from the system's cryptographic generator, written to path in one step (a new
// file beside it, flushed, moved over it). kLastRolloutNumber when the generator fails or the
// number cannot be kept.
int LoadRolloutNumber(const std::string& path, const std::string& newPath);
// A fresh number from the system's cryptographic generator; false when it gave no bytes.
bool DrawRolloutNumber(int* number);
