// Decoding a JPEG file held in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct DecodedPicture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;  // rows top to bottom, 3 bytes a pixel, no padding
};

// Default decompression settings, output 8-bit RGB. False for empty or undecodable bytes.
bool DecodeJpeg(const uint8_t* data, size_t size, DecodedPicture* picture);
