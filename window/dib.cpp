/*
 * Gives decoded pictures the layout of a 32-bit DIB: a header for top-down rows, and a copy that
 * turns each RGB pixel into blue, green, red and a zero byte.
 */
#include "window/dib.h"

BITMAPINFO TopDown32BitInfo(int width, int height) {
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    // A negative height puts row 0 at the top, matching the top-to-bottom rows of DecodedPicture.
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    return info;
}

void CopyPictureToBgrx(const DecodedPicture& picture, uint8_t* out) {
    const uint8_t* in = picture.rgb.data();
    const size_t pixels = static_cast<size_t>(picture.width) * picture.height;
    for (size_t i = 0; i < pixels; ++i, in += 3, out += 4) {
        out[0] = in[2];
        out[1] = in[1];
        out[2] = in[0];
        out[3] = 0;
    }
}
