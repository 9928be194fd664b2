// Which source a connection asks next, and what a source's reply to a range means for it.
#include <gtest/gtest.h>

#include <vector>

#include "download/source_plan.h"

namespace {

// Each source reads as {not put aside, busy, connections, rate}, going by the case names; the
// expected value is the chosen index, or -1 when no source can take a connection.
TEST(DownloadSources, ChoosesTheSourceThatServesBest) {
    struct Case {
        const char* name;
        std::vector<SourceView> sources;
        int chosen;
    };
    // In the third case each rate divided by its connections plus one gives 1000, 1200 and 500, so
    // index 1 wins; in the fourth, 8000/4 = 2000 beats 1000/2 = 500.
    const Case cases[] = {
        {"none", {}, -1},
        {"a source nobody asked yet comes first, in order",
         {{true, false, 1, 0}, {true, false, 0, 0}, {true, false, 0, 0}},
         1},
        {"the highest rate shared by one more connection",
         {{true, false, 2, 3000}, {true, false, 1, 2400}, {true, false, 0, 500}},
         1},
        {"a fast source takes more connections than a slow one",
         {{true, false, 3, 8000}, {true, false, 1, 1000}},
         0},
        {"ties go to the earlier", {{true, false, 1, 1000}, {true, false, 1, 1000}}, 0},
        {"a source put aside is passed over", {{false, false, 0, 0}, {true, false, 4, 10}}, 1},
        {"a busy source is passed over", {{true, true, 1, 9000}, {true, false, 2, 10}}, 1},
        {"every source busy or put aside", {{true, true, 1, 9000}, {false, false, 0, 0}}, -1},
        {"a source asked but not measured yet still takes one", {{true, false, 1, 0}}, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ChooseSource(c.sources), c.chosen) << c.name;
    }
}

// Every reply is judged as the answer to a range asked from byte 1000 of a 5000-byte file, the two
// numbers passed to ReadSourceReply.
TEST(DownloadSources, ARepliesMeaningForItsSource) {
    struct Case {
        const char* name;
        ReplyHeader reply;
        CopyValidators validators;  // of the source's earlier replies
        SourceReply meaning;
    };
    // The base reply is a 206 for bytes 1000-1999 of 5000, matching the asked start and length;
    // each variant below changes one of these.
    ReplyHeader ranged;
    ranged.status = 206;
    ranged.hasRangeStart = true;
    ranged.rangeStart = 1000;
    ranged.rangeLast = 1999;
    ranged.hasRangeTotal = true;
    ranged.rangeTotal = 5000;
    ReplyHeader tagged = ranged;
    tagged.etag = "\"mirror-b\"";
    ReplyHeader longer = ranged;
    longer.rangeTotal = 5001;
    ReplyHeader elsewhere = ranged;
    elsewhere.rangeStart = 0;
    // A 200 carrying the whole length answers a range with the whole file, which puts the source
    // aside.
    ReplyHeader whole;
    whole.status = 200;
    whole.lengthState = ReplyLength::kValid;
    whole.contentLength = 5000;
    // 503 and 429 both mark the source busy rather than putting it aside.
    ReplyHeader busy;
    busy.status = 503;
    ReplyHeader tooMany;
    tooMany.status = 429;
    ReplyHeader missing;
    missing.status = 404;
    ReplyHeader refused;
    refused.status = 403;
    // Empty validators stand for a source with no earlier reply, so any first tag is used; a tag
    // other than the source's own earlier one puts it aside.
    const Case cases[] = {
        {"the asked range of the same length", ranged, {}, SourceReply::kUse},
        {"a first tag of its own, whatever other sources sent", tagged, {}, SourceReply::kUse},
        {"the tag its own earlier reply sent", tagged, {"\"mirror-b\"", ""}, SourceReply::kUse},
        {"another tag than its own earlier reply", tagged, {"\"mirror-a\"", ""}, SourceReply::kPutAside},
        {"another length", longer, {}, SourceReply::kPutAside},
        {"another range than asked", elsewhere, {}, SourceReply::kPutAside},
        {"the whole file to a range", whole, {}, SourceReply::kPutAside},
        {"503", busy, {}, SourceReply::kBusy},
        {"429", tooMany, {}, SourceReply::kBusy},
        {"404", missing, {}, SourceReply::kPutAside},
        {"403", refused, {}, SourceReply::kPutAside},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ReadSourceReply(c.reply, 1000, 5000, c.validators), c.meaning) << c.name;
    }
}

}  // namespace
