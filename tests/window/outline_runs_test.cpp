/*
 * Checks CollectOutlineRuns on in-memory canvases with 4 bytes per pixel. Each row's maximal runs
 * of pixels that do not exactly match the given colour become one-row rectangles, with right and
 * bottom exclusive. These reach the callback in scan order, in batches of 2000. A final batch
 * shorter than 2000 is always delivered, even when it is empty.
 */
#include "window/outline_runs.h"

#include <gtest/gtest.h>

#include <vector>

// This is defined outside the anonymous namespace, so EXPECT_EQ on OutlineRect values and vectors
// can find it.
bool operator==(const OutlineRect& a, const OutlineRect& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

namespace {

// Pixels in blue, green, red order with a fourth byte, as the display stores them.
struct Canvas {
    int width;
    int height;
    std::vector<uint8_t> bytes;
    // Every byte starts as 0xFF, so each pixel begins exact white, which is the colour
    // CollectWhite treats as transparent.
    Canvas(int w, int h) : width(w), height(h), bytes(static_cast<size_t>(w) * h * 4, 0xFF) {}
    void Set(int x, int y, uint8_t red, uint8_t green, uint8_t blue, uint8_t fourth = 0) {
        uint8_t* pixel = &bytes[(static_cast<size_t>(y) * width + x) * 4];
        pixel[0] = blue;
        pixel[1] = green;
        pixel[2] = red;
        pixel[3] = fourth;
    }
    // The canvas has no row padding, so rows lie width * 4 bytes apart.
    PixelRows Rows() const { return {bytes.data(), width, height, static_cast<size_t>(width) * 4, 4}; }
};

std::vector<std::vector<OutlineRect>> CollectWhite(const Canvas& canvas) {
    std::vector<std::vector<OutlineRect>> batches;
    CollectOutlineRuns(canvas.Rows(), 255, 255, 255,
                       [&](const std::vector<OutlineRect>& batch) { batches.push_back(batch); });
    return batches;
}

TEST(OutlineRuns, MaximalRunsPerRowWithExactColourMatch) {
    Canvas canvas(6, 2);
    canvas.Set(1, 0, 0, 0, 0);
    canvas.Set(2, 0, 255, 255, 254);  // one step off white is not transparent
    canvas.Set(5, 0, 10, 20, 30);
    canvas.Set(0, 1, 1, 1, 1);
    canvas.Set(3, 1, 255, 255, 255, 0x7F);  // the fourth byte does not count: transparent
    const auto batches = CollectWhite(canvas);
    ASSERT_EQ(batches.size(), 1u);
    // In row 0, the black and off-white pixels at x 1 and 2 join into one run from 1 to 3, and x 5
    // forms its own run. In row 1, only x 0 is opaque, because x 3 is exact white whatever its
    // fourth byte.
    const std::vector<OutlineRect> expected = {{1, 0, 3, 1}, {5, 0, 6, 1}, {0, 1, 1, 2}};
    EXPECT_EQ(batches[0], expected);
}

TEST(OutlineRuns, AllTransparentGivesOneEmptyBatch) {
    const auto batches = CollectWhite(Canvas(50, 40));
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_TRUE(batches[0].empty());
}

TEST(OutlineRuns, BatchesOf2000InScanOrderCoverEveryRun) {
    // Every other pixel is opaque: 250 runs a row, 4500 runs in 18 rows.
    Canvas canvas(500, 18);
    for (int y = 0; y < canvas.height; ++y)
        for (int x = 0; x < canvas.width; x += 2) canvas.Set(x, y, 0, 0, 0);
    const auto batches = CollectWhite(canvas);
    ASSERT_EQ(batches.size(), 3u);
    EXPECT_EQ(batches[0].size(), 2000u);
    EXPECT_EQ(batches[1].size(), 2000u);
    EXPECT_EQ(batches[2].size(), 500u);
    size_t index = 0;
    for (const auto& batch : batches) {
        for (const OutlineRect& rect : batch) {
            const int y = static_cast<int>(index / 250);
            const int x = static_cast<int>(index % 250) * 2;
            // Run i lies in row i / 250 at column 2 * (i % 250). For example, run 2001 is in row 8
            // at x 2.
            ASSERT_EQ(rect, (OutlineRect{x, y, x + 1, y + 1})) << "run " << index;
            ++index;
        }
    }
}

TEST(OutlineRuns, ExactlyFullBatchIsFollowedByAnEmptyOne) {
    // Only odd columns are opaque, giving 200 one-pixel runs per row and exactly 2000 over 10
    // rows.
    Canvas canvas(400, 10);  // 200 runs a row, 2000 in all
    for (int y = 0; y < canvas.height; ++y)
        for (int x = 1; x < canvas.width; x += 2) canvas.Set(x, y, 9, 9, 9);
    const auto batches = CollectWhite(canvas);
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0].size(), 2000u);
    EXPECT_TRUE(batches[1].empty());
}

}  // namespace
