// Encoding test pictures as JPEG files in memory.
#pragma once

#include <cstdint>
#include <vector>

// rgb: width * height * 3 bytes, rows top to bottom. Baseline JPEG at the given quality.
std::vector<uint8_t> EncodeJpeg(const std::vector<uint8_t>& rgb, int width, int height, int quality = 95);
