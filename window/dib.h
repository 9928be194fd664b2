// Decoded pictures as 32-bit device-independent bitmaps.
#pragma once

#include <windows.h>

#include <cstdint>

#include "window/jpeg_decode.h"

// A top-down 32-bit BI_RGB header for width by height pixels.
BITMAPINFO TopDown32BitInfo(int width, int height);
// Writes the picture's pixels as blue, green, red, 0: width * height * 4 bytes at out.
void CopyPictureToBgrx(const DecodedPicture& picture, uint8_t* out);
