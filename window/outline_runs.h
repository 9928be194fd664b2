// The runs of non-transparent pixels that make up a window's outline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

struct OutlineRect {
    int left;
    int top;
    int right;
    int bottom;
};

constexpr size_t kOutlineListGrowth = 100;
constexpr size_t kOutlineBatchSize = 2000;

// The pixels as the display holds them: rows top to bottom, bytesPerPixel 3 or 4 in the order
// blue, green, red (a fourth byte is ignored), stride bytes from one row to the next.
struct PixelRows {
    const uint8_t* pixels;
    int width;
    int height;
    size_t stride;
    int bytesPerPixel;
};

// Scans rows from the top and hands every maximal run of pixels that do not match the
// transparent colour exactly, as a one-row rectangle, to addBatch in batches of at most
// kOutlineBatchSize, in scan order. A last, possibly empty, batch is always handed over.
void CollectOutlineRuns(const PixelRows& rows, uint8_t red, uint8_t green, uint8_t blue,
                        const std::function<void(const std::vector<OutlineRect>&)>& addBatch);
