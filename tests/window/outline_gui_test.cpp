// SetOutlineFromPicture on real windows: the region the window ends up with.
#include <windows.h>

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/test_jpeg.h"
#include "window/jpeg_decode.h"
#include "window/main_window.h"
#include "window/pictures.h"

namespace {

// Each test gets its own 800 by 600 popup window, which is destroyed after the test. Regions are
// read back from it as copies.
class OutlineTest : public ::testing::Test {
protected:
    void SetUp() override {
        window_ = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 800, 600, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(window_, nullptr);
    }
    void TearDown() override { DestroyWindow(window_); }

    // The window's region as a copy, or null when it has none.
    HRGN CurrentRegion() {
        // GetWindowRgn copies into an existing region, so an empty one is made first. ERROR means
        // the window has no region, and the copy is deleted. The caller owns and deletes any
        // region returned.
        HRGN region = CreateRectRgn(0, 0, 0, 0);
        if (GetWindowRgn(window_, region) == ERROR) {
            DeleteObject(region);
            return nullptr;
        }
        return region;
    }

    HWND window_ = nullptr;
};

std::vector<uint8_t> Solid(int width, int height, uint8_t red, uint8_t green, uint8_t blue) {
    std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
    for (size_t i = 0; i < rgb.size(); i += 3) {
        rgb[i] = red;
        rgb[i + 1] = green;
        rgb[i + 2] = blue;
    }
    return rgb;
}

TEST_F(OutlineTest, SuppliedOutlinePictureKeepsNearlyTheWholeWindow) {
    const StoredPicture outline = GetOutlinePicture();
    ASSERT_NE(outline.bytes, nullptr);
    ASSERT_TRUE(SetOutlineFromPicture(window_, outline.bytes, outline.size));
    HRGN region = CurrentRegion();
    ASSERT_NE(region, nullptr);
    RECT box;
    ASSERT_NE(GetRgnBox(region, &box), NULLREGION);
    EXPECT_EQ(box.left, 0);
    EXPECT_EQ(box.top, 0);
    EXPECT_EQ(box.right, 800);
    EXPECT_EQ(box.bottom, 600);
    // Counts the window pixels left outside the outline; at most 16 may be cut.
    int outside = 0;
    for (int y = 0; y < 600; ++y)
        for (int x = 0; x < 800; ++x) outside += PtInRegion(region, x, y) ? 0 : 1;
    EXPECT_LE(outside, 16) << "the near-white corners must stay: there is no tolerance";
    DeleteObject(region);
}

TEST_F(OutlineTest, PictureAllOfTheTransparentColourGivesAnEmptyOutline) {
    // A picture that is entirely exact white still sets a region, but an empty one. That is
    // different from the window having no region at all.
    const auto file = EncodeJpeg(Solid(64, 48, 255, 255, 255), 64, 48);
    ASSERT_TRUE(SetOutlineFromPicture(window_, file.data(), file.size()));
    HRGN region = CurrentRegion();
    ASSERT_NE(region, nullptr);
    RECT box;
    EXPECT_EQ(GetRgnBox(region, &box), NULLREGION);
    DeleteObject(region);
}

TEST_F(OutlineTest, SmallerPictureCutsAwayTheRestOfTheWindow) {
    // The 400 by 300 picture is smaller than the 800 by 600 window. Pixels beyond the picture's
    // right or bottom edge fall outside the outline, and the region's box ends at 400 and 300.
    const auto file = EncodeJpeg(Solid(400, 300, 20, 60, 120), 400, 300);
    ASSERT_TRUE(SetOutlineFromPicture(window_, file.data(), file.size()));
    HRGN region = CurrentRegion();
    ASSERT_NE(region, nullptr);
    RECT box;
    GetRgnBox(region, &box);
    EXPECT_EQ(box.right, 400);
    EXPECT_EQ(box.bottom, 300);
    EXPECT_TRUE(PtInRegion(region, 399, 299));
    EXPECT_FALSE(PtInRegion(region, 400, 10));
    EXPECT_FALSE(PtInRegion(region, 10, 300));
    DeleteObject(region);
}

TEST_F(OutlineTest, ManyBatchesGiveTheSameRegionAsOneUnion) {
    // White and dark blocks: thousands of runs, several batches (and few enough for one X request).
    const int width = 800;
    const int height = 600;
    std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // A checkerboard of 40 by 30 blocks alternating white and grey 30 gives at least one
            // run per grey block per row.
            const bool white = ((x / 40) + (y / 30)) % 2 == 0;
            const uint8_t value = white ? 255 : 30;
            std::fill_n(&rgb[(static_cast<size_t>(y) * width + x) * 3], 3, value);
        }
    }
    const auto file = EncodeJpeg(rgb, width, height, 100);
    ASSERT_TRUE(SetOutlineFromPicture(window_, file.data(), file.size()));
    HRGN actual = CurrentRegion();
    ASSERT_NE(actual, nullptr);

    // The expected outline, built pixel run by pixel run from the same decoded picture.
    DecodedPicture decoded;
    // The expectation is built from the decoded pixels, not the source ones, so any change the
    // encoding makes to white pixels is reflected in both sides.
    ASSERT_TRUE(DecodeJpeg(file.data(), file.size(), &decoded));
    HRGN expected = CreateRectRgn(0, 0, 0, 0);
    int runs = 0;
    for (int y = 0; y < height; ++y) {
        int x = 0;
        while (x < width) {
            // Only an exact 255, 255, 255 counts as transparent, matching the rule the outline
            // uses.
            auto white = [&](int at) {
                const uint8_t* p = &decoded.rgb[(static_cast<size_t>(y) * width + at) * 3];
                return p[0] == 255 && p[1] == 255 && p[2] == 255;
            };
            while (x < width && white(x)) ++x;
            const int start = x;
            while (x < width && !white(x)) ++x;
            if (x > start) {
                HRGN run = CreateRectRgn(start, y, x, y + 1);
                CombineRgn(expected, expected, run, RGN_OR);
                DeleteObject(run);
                ++runs;
            }
        }
    }
    // More than 4000 runs means more than two batches of 2000 have to be unioned.
    EXPECT_GT(runs, 2 * 2000) << "the picture must need several batches";
    EXPECT_TRUE(EqualRgn(actual, expected));
    DeleteObject(expected);
    DeleteObject(actual);
}

TEST_F(OutlineTest, UndecodablePictureLeavesTheOutlineAlone) {
    const unsigned char garbage[] = "GIF89a not a jpeg";
    EXPECT_FALSE(SetOutlineFromPicture(window_, garbage, sizeof garbage));
    EXPECT_FALSE(SetOutlineFromPicture(window_, nullptr, 0));
    // Both failed calls must leave the fixture window without any region.
    EXPECT_EQ(CurrentRegion(), nullptr);
}

}  // namespace
