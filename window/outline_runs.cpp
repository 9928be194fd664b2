/*
 * Turns rows of pixels into one-row rectangles, one for each run that differs from the transparent
 * colour. It hands them to a callback in fixed-size batches and reuses one list between batches.
 */
#include "window/outline_runs.h"

namespace {

void AppendRect(std::vector<OutlineRect>* list, const OutlineRect& rect) {
    // The list grows by a fixed step rather than doubling: a batch never exceeds 2000 rectangles.
    if (list->size() == list->capacity()) list->reserve(list->capacity() + kOutlineListGrowth);
    list->push_back(rect);
}

}  // namespace

void CollectOutlineRuns(const PixelRows& rows, uint8_t red, uint8_t green, uint8_t blue,
                        const std::function<void(const std::vector<OutlineRect>&)>& addBatch) {
    std::vector<OutlineRect> list;
    list.reserve(kOutlineListGrowth);
    for (int y = 0; y < rows.height; ++y) {
        const uint8_t* row = rows.pixels + rows.stride * static_cast<size_t>(y);
        int x = 0;
        while (x < rows.width) {
            auto transparent = [&](int at) {
                const uint8_t* pixel = row + static_cast<size_t>(at) * rows.bytesPerPixel;
                return pixel[0] == blue && pixel[1] == green && pixel[2] == red;
            };
            while (x < rows.width && transparent(x)) ++x;
            if (x == rows.width) break;
            const int runStart = x;
            while (x < rows.width && !transparent(x)) ++x;
            // Example: a row of width 6 in which pixels 2, 3 and 5 differ from the key gives
            // {2,y,4,y+1} and {5,y,6,y+1}. Right is one past the run's last pixel.
            AppendRect(&list, {runStart, y, x, y + 1});
            if (list.size() == kOutlineBatchSize) {
                addBatch(list);
                // clear keeps the capacity, so later batches reuse the same storage.
                list.clear();
            }
        }
    }
    addBatch(list);
}
