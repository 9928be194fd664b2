#include "update/rollout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

struct ShareCase {
    const char* value;  // null: the settings lack the key
    int share;          // hundredths of a percent
};

const ShareCase kShareCases[] = {
    {nullptr, kFullShare},  // no key: everyone, as before rollouts
    {"100", kFullShare},
    {"100.0", kFullShare},
    {"100.00", kFullShare},
    {"50", 5000},
    {"50.5", 5050},
    {"50.05", 5005},
    {"0.01", 1},
    {"1", 100},
    {"0", 0},
    {"0.00", 0},
    {"007", 700},
    {"\xA3\xB5\xA3\xB0", 5000},  // full-width 50, read like a full-width version
    // Anything else offers the release to nobody new.
    {"", 0},
    {"50%", 0},
    {"half", 0},
    {"100.01", 0},
    {"101", 0},
    {"1000", 0},
    {"-5", 0},
    {"+5", 0},
    {"50.", 0},
    {".5", 0},
    {"50.123", 0},
    {"50,5", 0},
    {"5 0", 0},
    {"1e2", 0},
    {"50\xA1\xA1", 0},  // an ideographic space left after the value
    {"\x01", 0},
};

TEST(Rollout, ShareTable) {
    for (const ShareCase& c : kShareCases) {
        EXPECT_EQ(ReadRolloutShare(c.value), c.share) << (c.value != nullptr ? c.value : "(none)");
    }
}

TEST(Rollout, KeysAreSpelledAsPublished) {
    EXPECT_STREQ(kRolloutKey, "Tilvoro.rollout");
    EXPECT_STREQ(kMinimumVersionKey, "Tilvoro.minimumver");
    EXPECT_STREQ(kRolloutNumberFileName, "DAVAVI5.exe.rollout");
}

#ifdef _WIN32
// The keys as the settings check reads them, through the platform's settings reader, from files
// laid out as the publisher's kit writes them.
TEST(Rollout, KeysReadFromTheAssistSection) {
    const struct {
        const char* assist;  // the lines after "[Assist]" and the version
        int share;
        const char* minimum;
    } cases[] = {
        {"Tilvoro.rollout=50\r\nTilvoro.minimumver=0.15\r\n", 5000, "0.15"},
        {"", kFullShare, ""},
        {"Tilvoro.rollout=\r\n", 0, ""},
        {"TILVORO.ROLLOUT = \"25\" \r\ntilvoro.MinimumVer= 0.2\r\n", 2500, "0.2"},
        {"Tilvoro.rollout=50 %\r\n", 0, ""},
        {"Tilvoro.rollout.old=50\r\nTilvoro.minimumver.old=0.2\r\n", kFullShare, ""},
        {"[Setup]\r\nTilvoro.rollout=0\r\nTilvoro.minimumver=0.2\r\n", kFullShare, ""},
    };
    char folder[MAX_PATH];
    ASSERT_NE(GetTempPathA(MAX_PATH, folder), 0U);
    const std::string path = std::string(folder) + "rollout_test_settings.ini";
    for (const auto& c : cases) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << "[Assist]\r\nTilvoro.executever=0.2\r\n"
                                                                << c.assist << "[Setup]\r\nurl=\r\n";
        char value[64];
        GetPrivateProfileStringA("Assist", kRolloutKey, kMissingSettingsValue, value, sizeof(value),
                                 path.c_str());
        EXPECT_EQ(ReadRolloutShare(std::string(value) != kMissingSettingsValue ? value : nullptr), c.share)
            << c.assist;
        GetPrivateProfileStringA("Assist", kMinimumVersionKey, "", value, sizeof(value), path.c_str());
        EXPECT_STREQ(value, c.minimum) << c.assist;
    }
    DeleteFileA(path.c_str());
}
#endif

TEST(Rollout, NumberFileTable) {
    const struct {
        const char* bytes;
        int number;  // -1: not a number as written
    } cases[] = {
        {"0\n", 0}, {"42\n", 42},   {"9999\n", 9999}, {"0042\n", 42}, {"10000\n", -1},
        {"42", -1}, {"42\r\n", -1}, {"42\n\n", -1},   {" 42\n", -1},  {"-1\n", -1},
        {"\n", -1}, {"", -1},       {"4a\n", -1},
    };
    for (const auto& c : cases) {
        int number = -1;
        EXPECT_EQ(ReadRolloutNumber(c.bytes, &number), c.number >= 0) << c.bytes;
        EXPECT_EQ(number, c.number) << c.bytes;  // left as it was when refused
    }
    for (const int number : {0, 7, 4999, 5000, kLastRolloutNumber}) {
        int read = -1;
        EXPECT_TRUE(ReadRolloutNumber(FormatRolloutNumber(number), &read));
        EXPECT_EQ(read, number);
    }
    EXPECT_EQ(FormatRolloutNumber(1234), "1234\n");
}

TEST(Rollout, RandomBitsBecomeEvenNumbers) {
    constexpr uint32_t kLimit = 4294960000U;  // the largest multiple of 10,000 below 2^32
    const struct {
        uint32_t random;
        int number;  // -1: drawn again
    } cases[] = {
        {0, 0}, {9999, 9999}, {10000, 0}, {1234567, 4567}, {kLimit - 1, 9999}, {kLimit, -1}, {UINT32_MAX, -1},
    };
    for (const auto& c : cases) {
        int number = -1;
        EXPECT_EQ(MakeRolloutNumber(c.random, &number), c.number >= 0) << c.random;
        EXPECT_EQ(number, c.number) << c.random;  // left as it was when drawn again
    }
}

struct OfferCase {
    const char* name;
    const char* offered;  // "Tilvoro.executever"; the own version is 0.1
    const char* minimum;  // "Tilvoro.minimumver"; "" when absent
    const char* rollout;  // "Tilvoro.rollout"; null when absent
    bool held;
    int number;
    OfferDecision decision;
    bool asksNumber;  // the decision needs the folder's number (drawn only then)
};

const OfferCase kOfferCases[] = {
    {"no key: everyone", "0.2", "", nullptr, false, 9999, OfferDecision::kTake, false},
    {"full", "0.2", "", "100", false, 9999, OfferDecision::kTake, false},
    {"below the share", "0.2", "", "50", false, 4999, OfferDecision::kTake, true},
    {"at the share", "0.2", "", "50", false, 5000, OfferDecision::kWait, true},
    {"above the share", "0.2", "", "50", false, 7500, OfferDecision::kWait, true},
    {"hundredths", "0.2", "", "0.01", false, 0, OfferDecision::kTake, true},
    {"hundredths, the next number", "0.2", "", "0.01", false, 1, OfferDecision::kWait, true},
    {"halted", "0.2", "", "0", false, 0, OfferDecision::kWait, false},
    {"unreadable: nobody new", "0.2", "", "50%", false, 0, OfferDecision::kWait, false},
    {"empty: nobody new", "0.2", "", "", false, 0, OfferDecision::kWait, false},
    {"not newer", "0.1", "", "100", false, 0, OfferDecision::kNotDue, false},
    {"not newer, the same float", "0.1000000001", "", "100", false, 0, OfferDecision::kNotDue, false},
    {"older", "0.05", "0.2", "100", false, 0, OfferDecision::kNotDue, false},
    {"no version", "", "0.2", "100", false, 0, OfferDecision::kNotDue, false},
    {"held", "0.2", "", "100", true, 0, OfferDecision::kNotDue, false},
    // Below the minimum version the release is taken whatever the rollout says.
    {"minimum above own, halted", "0.2", "0.2", "0", false, 9999, OfferDecision::kTake, false},
    {"minimum above own, outside the share", "0.2", "0.15", "10", false, 9999, OfferDecision::kTake, false},
    {"minimum above own, unreadable share", "0.3", "0.2", "half", false, 9999, OfferDecision::kTake, false},
    {"full-width minimum", "0.2", "\xA3\xB0\xA3\xAE\xA3\xB2", "0", false, 9999, OfferDecision::kTake, false},
    {"minimum above the offered version", "0.2", "0.5", "0", false, 9999, OfferDecision::kTake, false},
    // ... but a held version stays held.
    {"minimum above own, held", "0.2", "0.2", "0", true, 0, OfferDecision::kNotDue, false},
    // "Below" is what "higher" means for the offered version: 32-bit floats.
    {"minimum equal to own", "0.2", "0.1", "0", false, 0, OfferDecision::kWait, false},
    {"minimum the same float as own", "0.2", "0.1000000001", "0", false, 0, OfferDecision::kWait, false},
    {"minimum below own", "0.2", "0.05", "0", false, 0, OfferDecision::kWait, false},
    {"minimum not a number", "0.2", "soon", "0", false, 0, OfferDecision::kWait, false},
    {"minimum infinite", "0.2", "1e39", "0", false, 0, OfferDecision::kWait, false},
    {"minimum negative", "0.2", "-1", "0", false, 0, OfferDecision::kWait, false},
};

OfferFacts MakeFacts(const OfferCase& c) {
    return {"0.1", c.offered, c.minimum, ReadRolloutShare(c.rollout), c.held};
}

TEST(Rollout, OfferTable) {
    for (const OfferCase& c : kOfferCases) {
        const OfferFacts facts = MakeFacts(c);
        EXPECT_EQ(DecideOffer(facts, c.number), c.decision) << c.name;
        // Asked first without it, the rules ask for the number only where a partial share decides.
        EXPECT_EQ(DecideOffer(facts, -1), c.asksNumber ? OfferDecision::kNeedNumber : c.decision) << c.name;
    }
}

// The installs of a population, numbered as the draw numbers them, that take a release offered at
// share (hundredths of a percent).
std::vector<bool> TakeAt(const std::vector<int>& population, int share) {
    const std::string rollout =
        std::to_string(share / 100) + "." + std::to_string(share / 10 % 10) + std::to_string(share % 10);
    const OfferFacts facts = {"0.1", "0.2", "", ReadRolloutShare(rollout.c_str()), false};
    EXPECT_EQ(facts.share, share) << rollout;
    std::vector<bool> taken;
    taken.reserve(population.size());
    for (const int number : population) taken.push_back(DecideOffer(facts, number) == OfferDecision::kTake);
    return taken;
}

// 10,000 installs whose numbers come from 32-bit random values as the system's generator gives
// them: here from a seeded generator, so that the figures are the same at every run.
TEST(Rollout, SimulatedPopulation) {
    std::mt19937 random(20261213);
    std::vector<int> population;
    population.reserve(10000);
    while (population.size() < 10000) {
        int number = 0;
        if (MakeRolloutNumber(static_cast<uint32_t>(random()), &number)) population.push_back(number);
    }
    for (const int percent : {1, 10, 50}) {
        const std::vector<bool> taken = TakeAt(population, percent * 100);
        const double share =
            100.0 * static_cast<double>(std::count(taken.begin(), taken.end(), true)) / 10000.0;
        EXPECT_NEAR(share, percent, 1.0) << percent << " %";
    }
    // Raising the percentage only adds installs: whoever was offered the release stays offered.
    const int shares[] = {0, 1, 100, 500, 1000, 2000, 2550, 5000, 7500, 9999, kFullShare};
    std::vector<bool> before = TakeAt(population, shares[0]);
    for (const int share : shares) {
        const std::vector<bool> now = TakeAt(population, share);
        for (size_t i = 0; i < population.size(); ++i) {
            EXPECT_TRUE(!before[i] || now[i]) << "install " << i << " lost the release at " << share;
        }
        before = now;
    }
    EXPECT_EQ(std::count(before.begin(), before.end(), true), 10000);
}

// The system's own generator: numbers in range that spread over them. The bounds lie ten standard
// deviations out, so a working generator never fails them.
TEST(Rollout, SystemGeneratorDrawsSpreadNumbers) {
    std::set<int> distinct;
    int low = 0;
    for (int i = 0; i < 10000; ++i) {
        int number = -1;
        ASSERT_TRUE(DrawRolloutNumber(&number));
        ASSERT_GE(number, 0);
        ASSERT_LT(number, kRolloutNumbers);
        distinct.insert(number);
        if (number < kRolloutNumbers / 2) ++low;
    }
    EXPECT_GT(low, 4500);
    EXPECT_LT(low, 5500);
    // About 6,321 of 10,000 numbers turn up in 10,000 draws.
    EXPECT_GT(distinct.size(), 6000U);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Exists(const std::string& path) {
    return std::ifstream(path, std::ios::binary).good();
}

TEST(Rollout, NumberFileIsDrawnOnceAndKept) {
    const std::string path = testing::TempDir() + "rollout_test_number";
    const std::string newPath = path + ".new";
    static_cast<void>(std::remove(path.c_str()));
    const int drawn = LoadRolloutNumber(path, newPath);
    EXPECT_EQ(ReadFile(path), FormatRolloutNumber(drawn));
    EXPECT_FALSE(Exists(newPath));
    EXPECT_EQ(LoadRolloutNumber(path, newPath), drawn);
    // A number written by hand (or by a test) is the folder's.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "1234\n";
    EXPECT_EQ(LoadRolloutNumber(path, newPath), 1234);
    EXPECT_EQ(ReadFile(path), "1234\n");
    // An unreadable file, and a new file a crash left half-written, mean a new draw.
    for (const char* bytes : {"", "12345\n", "12", "x\n"}) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        std::ofstream(newPath, std::ios::binary | std::ios::trunc) << "99";
        const int number = LoadRolloutNumber(path, newPath);
        EXPECT_EQ(ReadFile(path), FormatRolloutNumber(number)) << bytes;
        EXPECT_FALSE(Exists(newPath)) << bytes;
    }
    static_cast<void>(std::remove(path.c_str()));
    // A folder that cannot keep a number waits for the full rollout.
    const std::string nowhere = testing::TempDir() + "rollout_test_missing_folder/number";
    EXPECT_EQ(LoadRolloutNumber(nowhere, nowhere + ".new"), kLastRolloutNumber);
}

}  // namespace
