/*
 * Decodes an in-memory JPEG with libjpeg into a packed RGB buffer. Library errors do not return:
 * OnJpegError longjmps back to the setjmp in DecodeJpeg, which destroys the decompressor and
 * clears the output.
 */
#include "window/jpeg_decode.h"

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

namespace {

// Pictures beyond this are refused rather than allocated.
constexpr JDIMENSION kMaxSide = 16384;

// base must come first so that the err pointer libjpeg passes to OnJpegError can be cast to the
// whole struct to reach escape.
struct ErrorManager {
    jpeg_error_mgr base;
    std::jmp_buf escape;
};

// Replaces libjpeg's default error exit, which ends the process, with a jump back into DecodeJpeg.
void OnJpegError(j_common_ptr info) {
    std::longjmp(reinterpret_cast<ErrorManager*>(info->err)->escape, 1);
}

// Warnings are dropped instead of being written to stderr.
void OnJpegMessage(j_common_ptr) {}

}  // namespace

bool DecodeJpeg(const uint8_t* data, size_t size, DecodedPicture* picture) {
    if (data == nullptr || size == 0) return false;
    picture->rgb.clear();
    jpeg_decompress_struct info = {};
    ErrorManager errors = {};
    info.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = OnJpegError;
    errors.base.output_message = OnJpegMessage;
    // Nothing with a destructor lives between here and the jumps back; picture is the caller's.
    if (setjmp(errors.escape) != 0) {
        jpeg_destroy_decompress(&info);
        picture->rgb.clear();
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
    jpeg_read_header(&info, TRUE);
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    // The size check runs once output dimensions are known and before any allocation, so a 20000
    // by 100 picture is refused.
    if (info.output_width == 0 || info.output_height == 0 || info.output_width > kMaxSide ||
        info.output_height > kMaxSide || info.output_components != 3) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    const size_t rowBytes = static_cast<size_t>(info.output_width) * 3;
    picture->rgb.resize(rowBytes * info.output_height);
    while (info.output_scanline < info.output_height) {
        // Each scanline goes straight to its slot: row y starts at y * width * 3, so row 2 of a
        // 100-wide picture starts at byte 600.
        JSAMPROW row = picture->rgb.data() + rowBytes * info.output_scanline;
        jpeg_read_scanlines(&info, &row, 1);
    }
    picture->width = static_cast<int>(info.output_width);
    picture->height = static_cast<int>(info.output_height);
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}
