/*
 * Picks an image format from a file name's ending and writes a bitmap in that format to an open
 * stdio stream. EncodeImage checks the bitmap once, and the writers rely on that check for their
 * sizes and pointer arithmetic. BMP takes the stored bottom-up rows unchanged, while PNG and JPEG
 * receive them one at a time, flipped and reordered through a shared row buffer. Errors inside the
 * two libraries come back by longjmp and end as a plain false.
 */
#include "connections/netport/image_encoders.h"

#include "common/ascii_text.h"

// clang-format off
#include <csetjmp>
#include <jpeglib.h>
#include <png.h>
// clang-format on

#include <array>
#include <string_view>
#include <vector>

namespace {

std::size_t RowBytes(const Bitmap& bitmap) {
    // Exact only for depths in whole bytes, which IsWhole ensures by allowing just 24 and 32 bits:
    // 100 pixels at 32 bits give 400 bytes.
    return static_cast<std::size_t>(bitmap.width) * static_cast<std::size_t>(bitmap.bitsPerPixel / 8);
}

bool IsWhole(const Bitmap& bitmap) {
    // The signs are tested first because a negative size cast to size_t would become huge. A
    // buffer larger than needed passes, and its extra bytes are ignored.
    return bitmap.width > 0 && bitmap.height > 0 &&
           (bitmap.bitsPerPixel == 24 || bitmap.bitsPerPixel == 32) &&
           bitmap.pixels.size() >= RowBytes(bitmap) * static_cast<std::size_t>(bitmap.height);
}

bool EndsWithNoCase(std::string_view text, std::string_view end) {
    // The length test must come first, or the subtraction would wrap around for a short text. A
    // name that is nothing but the ending, such as ".png", matches.
    return text.size() >= end.size() &&
           common::EqualsIgnoringAsciiCase(text.substr(text.size() - end.size()), end);
}

// Stores the lowest byte first whatever the machine's byte order: 54 in four bytes becomes 36 00
// 00 00 in hex. `bytes` must not exceed 4, the width of the value.
void PutLittleEndian(std::uint8_t* at, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The file header and the 40-byte information header, then the rows as they are: bottom-up,
// uncompressed, one plane.
bool WriteBmp(const Bitmap& bitmap, std::FILE* file) {
    constexpr std::uint32_t kHeaderBytes = 14 + 40;
    // 96 / 0.0254 is about 3779.5, rounded up.
    constexpr std::uint32_t kPixelsPerMetre = 3780;  // 96 dots an inch
    const auto imageBytes =
        static_cast<std::uint32_t>(RowBytes(bitmap) * static_cast<std::size_t>(bitmap.height));
    // Zeroed because the fields not set below must be 0, among them the compression field, where 0
    // means uncompressed.
    std::array<std::uint8_t, kHeaderBytes> header{};
    header[0] = 'B';
    header[1] = 'M';
    // The size of the whole file: a 2 by 2 image at 32 bits has 16 pixel bytes, so 54 + 16 = 70.
    PutLittleEndian(&header[2], kHeaderBytes + imageBytes, 4);
    PutLittleEndian(&header[10], kHeaderBytes, 4);
    PutLittleEndian(&header[14], 40, 4);
    PutLittleEndian(&header[18], static_cast<std::uint32_t>(bitmap.width), 4);
    // A positive height tells readers that the rows run bottom-up, which matches the stored order.
    PutLittleEndian(&header[22], static_cast<std::uint32_t>(bitmap.height), 4);
    PutLittleEndian(&header[26], 1, 2);
    PutLittleEndian(&header[28], static_cast<std::uint32_t>(bitmap.bitsPerPixel), 2);
    PutLittleEndian(&header[34], imageBytes, 4);
    PutLittleEndian(&header[38], kPixelsPerMetre, 4);
    PutLittleEndian(&header[42], kPixelsPerMetre, 4);
    return std::fwrite(header.data(), 1, header.size(), file) == header.size() &&
           std::fwrite(bitmap.pixels.data(), 1, imageBytes, file) == imageBytes;
}

// Image row `row` (0 the top) as R, G, B triples.
void TopDownRgbRow(const Bitmap& bitmap, int row, std::uint8_t* rgb) {
    const std::size_t step = static_cast<std::size_t>(bitmap.bitsPerPixel / 8);
    // Rows are stored bottom-up, so with a height of 3 image row 0 is read from stored row 2.
    const std::uint8_t* source =
        bitmap.pixels.data() + static_cast<std::size_t>(bitmap.height - 1 - row) * RowBytes(bitmap);
    // The source holds B, G, R, so the ends are swapped. At 32 bits the step of 4 passes over the
    // fourth byte, which is dropped. `rgb` needs room for width * 3 bytes.
    for (int x = 0; x < bitmap.width; ++x, source += step, rgb += 3) {
        rgb[0] = source[2];
        rgb[1] = source[1];
        rgb[2] = source[0];
    }
}

// libpng and libjpeg report a failure by a jump back into the function that set it up; these
// functions hold nothing that needs destroying between the two.
void PngError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void PngWarning(png_structp, png_const_charp) {}

// The row buffer comes from the caller because a jump would skip the destructor of a vector held
// here.
bool WritePng(const Bitmap& bitmap, std::FILE* file, std::uint8_t* rgbRow) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, PngError, PngWarning);
    if (png == nullptr) return false;
    png_infop info = png_create_info_struct(png);
    // Every later libpng failure lands here as well. `png` and `info` are not changed after
    // setjmp, so their values are still valid after the jump.
    if (info == nullptr || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, static_cast<png_uint_32>(bitmap.width), static_cast<png_uint_32>(bitmap.height),
                 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int row = 0; row < bitmap.height; ++row) {
        TopDownRgbRow(bitmap, row, rgbRow);
        png_write_row(png, rgbRow);
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

// `manager` must stay the first member: libjpeg hands back only a pointer to it, and JpegErrorExit
// casts that to the whole struct to find `jump`.
struct JpegError {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

void JpegErrorExit(j_common_ptr common) { std::longjmp(reinterpret_cast<JpegError*>(common->err)->jump, 1); }
void JpegMessage(j_common_ptr) {}

bool WriteJpeg(const Bitmap& bitmap, std::FILE* file, std::uint8_t* rgbRow) {
    // Zeroed so that jpeg_destroy_compress can cope with a failure inside jpeg_create_compress,
    // before anything has been allocated.
    jpeg_compress_struct jpeg{};
    JpegError error{};
    // jpeg_std_error fills in every handler, so the two replacements must come after it. Its
    // default error_exit would end the process.
    jpeg.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = JpegErrorExit;
    error.manager.output_message = JpegMessage;
    // Set before the compressor is created, since creation itself can raise an error.
    if (setjmp(error.jump)) {
        jpeg_destroy_compress(&jpeg);
        return false;
    }
    jpeg_create_compress(&jpeg);
    jpeg_stdio_dest(&jpeg, file);
    jpeg.image_width = static_cast<JDIMENSION>(bitmap.width);
    jpeg.image_height = static_cast<JDIMENSION>(bitmap.height);
    jpeg.input_components = 3;
    jpeg.in_color_space = JCS_RGB;
    // Reads in_color_space to choose its settings, so the input fields above must be set first.
    // Quality stays at the library's default.
    jpeg_set_defaults(&jpeg);
    jpeg_start_compress(&jpeg, TRUE);
    for (int row = 0; row < bitmap.height; ++row) {
        TopDownRgbRow(bitmap, row, rgbRow);
        JSAMPROW rows[1] = {rgbRow};
        jpeg_write_scanlines(&jpeg, rows, 1);
    }
    // Writes out what is still buffered, so it too can fail and jump back.
    jpeg_finish_compress(&jpeg);
    jpeg_destroy_compress(&jpeg);
    return true;
}

}  // namespace

ImageFormat ImageFormatOfFileName(std::string_view fileName) {
    // Only the end of the name counts, so "a.bmp.png" is a PNG.
    for (std::string_view end : {".bmp", ".dib"}) {
        if (EndsWithNoCase(fileName, end)) return ImageFormat::kBmp;
    }
    if (EndsWithNoCase(fileName, ".png")) return ImageFormat::kPng;
    for (std::string_view end : {".jpg", ".jpeg", ".jpe", ".jfif"}) {
        if (EndsWithNoCase(fileName, end)) return ImageFormat::kJpeg;
    }
    return ImageFormat::kNone;
}

// The stream stays open and belongs to the caller. After a failure it may already hold part of an
// image, and after success bytes may still sit in its buffer, so the caller has to check the
// flush, as WriteSaveFile does.
bool EncodeImage(ImageFormat format, const Bitmap& bitmap, std::FILE* file) {
    if (!IsWhole(bitmap) || file == nullptr) return false;
    // One row of three-byte pixels, reused for each row and alive until the writer returns, even
    // by way of a jump.
    std::vector<std::uint8_t> rgbRow(static_cast<std::size_t>(bitmap.width) * 3);
    switch (format) {
        case ImageFormat::kBmp:
            return WriteBmp(bitmap, file);
        case ImageFormat::kPng:
            return WritePng(bitmap, file, rgbRow.data());
        case ImageFormat::kJpeg:
            return WriteJpeg(bitmap, file, rgbRow.data());
        case ImageFormat::kNone:
            break;
    }
    return false;
}
