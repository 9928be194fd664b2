/*
 * Round-trips a solid 40 by 30 colour through the test encoder and DecodeJpeg, requiring the
 * decoded size to match and every channel to land within 3 of what was encoded. It then feeds
 * null, zero-length, plain-text and header-truncated input, each of which must fail and leave the
 * picture's pixels empty.
 */
#include "window/jpeg_decode.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/test_jpeg.h"

namespace {

TEST(JpegDecode, DecodesToRgbOfItsOwnSize) {
    std::vector<uint8_t> rgb(40 * 30 * 3);
    for (size_t i = 0; i < rgb.size(); i += 3) {
        rgb[i] = 200;
        rgb[i + 1] = 40;
        rgb[i + 2] = 90;
    }
    const auto file = EncodeJpeg(rgb, 40, 30);
    DecodedPicture picture;
    ASSERT_TRUE(DecodeJpeg(file.data(), file.size(), &picture));
    EXPECT_EQ(picture.width, 40);
    EXPECT_EQ(picture.height, 30);
    ASSERT_EQ(picture.rgb.size(), rgb.size());
    for (size_t i = 0; i < rgb.size(); ++i) EXPECT_LE(std::abs(picture.rgb[i] - rgb[i]), 3) << i;
}

TEST(JpegDecode, RefusesWhatIsNotAPicture) {
    const std::vector<uint8_t> text = {'n', 'o', 't', ' ', 'a', ' ', 'j', 'p', 'e', 'g'};
    std::vector<uint8_t> truncatedHeader = EncodeJpeg(std::vector<uint8_t>(8 * 8 * 3, 128), 8, 8);
    truncatedHeader.resize(20);
    DecodedPicture picture;
    EXPECT_FALSE(DecodeJpeg(nullptr, 0, &picture));
    // A valid pointer with a zero length must still be refused.
    EXPECT_FALSE(DecodeJpeg(text.data(), 0, &picture));
    EXPECT_FALSE(DecodeJpeg(text.data(), text.size(), &picture));
    EXPECT_FALSE(DecodeJpeg(truncatedHeader.data(), truncatedHeader.size(), &picture));
    EXPECT_TRUE(picture.rgb.empty());
}

}  // namespace
