// SetOutlineFromPicture: the window's region from the non-transparent pixels of a picture.
#include <windows.h>

#include <vector>

#include "shell/scoped_handle.h"
#include "window/dib.h"
#include "window/jpeg_decode.h"
#include "window/main_window.h"
#include "window/outline_runs.h"

namespace {

// Passes 32-bit BGRX pixels through a bitmap of the display's format and back, so they come out
// exactly as the display stores them. The transparent colour rides along as one extra pixel at
// the end of an extra row, so both see the same conversion.
bool ConvertForDisplay(std::vector<uint8_t>* pixels, int width, int height) {
    const ScreenDc screen(GetDC(nullptr));
    if (!screen) return false;
    const ScopedBitmap bitmap(CreateCompatibleBitmap(screen.get(), width, height));
    if (!bitmap) return false;
    BITMAPINFO info = TopDown32BitInfo(width, height);
    if (SetDIBits(screen.get(), bitmap.get(), 0, static_cast<UINT>(height), pixels->data(), &info,
                  DIB_RGB_COLORS) == 0) {
        return false;
    }
    return GetDIBits(screen.get(), bitmap.get(), 0, static_cast<UINT>(height), pixels->data(), &info,
                     DIB_RGB_COLORS) != 0;
}

HRGN CreateRegionFromRects(const std::vector<OutlineRect>& rects) {
    std::vector<uint8_t> data(sizeof(RGNDATAHEADER) + rects.size() * sizeof(RECT));
    auto* region = reinterpret_cast<RGNDATA*>(data.data());
    region->rdh.dwSize = sizeof(RGNDATAHEADER);
    region->rdh.iType = RDH_RECTANGLES;
    const DWORD count = static_cast<DWORD>(rects.size());
    region->rdh.nCount = count;
    region->rdh.nRgnSize = count * DWORD{sizeof(RECT)};
    RECT bounds = {0, 0, 0, 0};
    auto* out = reinterpret_cast<RECT*>(region->Buffer);
    for (size_t i = 0; i < rects.size(); ++i) {
        out[i] = {rects[i].left, rects[i].top, rects[i].right, rects[i].bottom};
        UnionRect(&bounds, &bounds, &out[i]);
    }
    region->rdh.rcBound = bounds;
    return ExtCreateRegion(nullptr, static_cast<DWORD>(data.size()), region);
}

}  // namespace

bool SetOutlineFromPicture(HWND window, const unsigned char* picture, size_t size, COLORREF transparent) {
    DecodedPicture decoded;
    if (!DecodeJpeg(picture, size, &decoded)) return false;

    // One more row than the picture, whose first pixel carries the transparent colour.
    const int width = decoded.width;
    const int height = decoded.height;
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * (height + 1) * 4);
    CopyPictureToBgrx(decoded, pixels.data());
    uint8_t* key = pixels.data() + static_cast<size_t>(width) * height * 4;
    key[0] = GetBValue(transparent);
    key[1] = GetGValue(transparent);
    key[2] = GetRValue(transparent);
    if (!ConvertForDisplay(&pixels, width, height + 1)) return false;

    ScopedRegion outline(CreateRectRgn(0, 0, 0, 0));
    if (!outline) return false;
    bool failed = false;
    const PixelRows rows = {pixels.data(), width, height, static_cast<size_t>(width) * 4, 4};
    CollectOutlineRuns(rows, key[2], key[1], key[0], [&](const std::vector<OutlineRect>& batch) {
        if (batch.empty() || failed) return;
        const ScopedRegion part(CreateRegionFromRects(batch));
        failed = !part || CombineRgn(outline.get(), outline.get(), part.get(), RGN_OR) == ERROR;
    });
    if (failed) return false;
    // The window owns the region from here on and frees the one it had.
    if (SetWindowRgn(window, outline.get(), FALSE) == 0) return false;
    outline.release();
    RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN);
    return true;
}
