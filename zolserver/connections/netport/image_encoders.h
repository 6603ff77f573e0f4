// The image files a screenshot is saved as, chosen by the file name's extension: BMP (written
// here), PNG (libpng) and JPEG (libjpeg).
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string_view>

// Pixels as a device bitmap holds them: rows bottom-up (the first row in memory is the image's
// bottom row), each pixel B, G, R (and, at 32 bits a pixel, a fourth byte that is not a colour);
// rows follow each other without fill bytes.
struct Bitmap {
    int width = 0;
    int height = 0;
    int bitsPerPixel = 0;  // 24 or 32
    std::span<const std::uint8_t> pixels;
};

enum class ImageFormat { kNone, kBmp, kPng, kJpeg };

// The format a file name's extension names (letter case ignored); kNone when no encoder serves it.
ImageFormat ImageFormatOfFileName(std::string_view fileName);

// Writes `bitmap` to `file` in `format`; false when the bitmap is not whole or the encoder failed.
bool EncodeImage(ImageFormat format, const Bitmap& bitmap, std::FILE* file);
