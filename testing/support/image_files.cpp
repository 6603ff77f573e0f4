/*
 * Decodes image files into RGB rows and compares the pixels with expected colours. DecodeImageFile
 * reads the whole file and picks a decoder by its leading bytes: BMP is decoded from the bytes in
 * memory, while PNG and JPEG are opened again by path through libpng and libjpeg. The decoders
 * fill the same DecodedImage, which PixelMismatches then reads through At. A failed decode can
 * leave the image partly filled, so use it only after a true result.
 */
#include "image_files.h"

// clang-format off
#include <csetjmp>
#include <cstdio>
#include <jpeglib.h>
#include <png.h>
// clang-format on

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace testing_support {

namespace {

// Reads a little-endian number from its highest byte down: 36 04 00 00 (hex) gives 0x436, which is
// 1078. The caller must have checked that the field lies inside b.
std::uint32_t Field(const std::vector<std::uint8_t>& b, std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
    return v;
}

bool DecodeBmp(const std::vector<std::uint8_t>& b, DecodedImage& image, std::string& why) {
    // This length covers the header fields read below. The comma expression stores the message and
    // then returns false.
    if (b.size() < 54) return why = "BMP shorter than its headers", false;
    const std::uint32_t offset = Field(b, 10, 4);
    const auto width = static_cast<std::int32_t>(Field(b, 18, 4));
    const auto height = static_cast<std::int32_t>(Field(b, 22, 4));
    const std::uint32_t planes = Field(b, 26, 2), bits = Field(b, 28, 2), compression = Field(b, 30, 4);
    if (Field(b, 2, 4) != b.size()) return why = "BMP file size field differs from the file", false;
    if (Field(b, 14, 4) != 40 || planes != 1 || compression != 0 || (bits != 24 && bits != 32) ||
        width <= 0 || height <= 0)
        return why = "BMP headers not those of a plain bottom-up bitmap", false;
    const std::size_t step = bits / 8;
    // BMP rows are padded to a multiple of 4 bytes: three 24-bit pixels need 9 bytes and take 12.
    const std::size_t rowBytes = (static_cast<std::size_t>(width) * step + 3) / 4 * 4;
    // The row pointers below rely on this match. A 3 by 2 image of 24 bits with its pixels at
    // offset 54 must be 54 + 12 * 2 = 78 bytes long.
    if (offset + rowBytes * static_cast<std::size_t>(height) != b.size())
        return why = "BMP pixel area does not fill the file", false;
    image.width = width;
    image.height = height;
    image.bitsPerPixel = static_cast<int>(bits);
    image.rgb.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
    for (int y = 0; y < height; ++y) {
        // The file holds the bottom row first, so output row 0 comes from file row height - 1.
        const std::uint8_t* row = b.data() + offset + rowBytes * static_cast<std::size_t>(height - 1 - y);
        for (int x = 0; x < width; ++x) {
            std::uint8_t* out = &image.rgb[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                                            static_cast<std::size_t>(x)) *
                                           3];
            const std::uint8_t* in = row + static_cast<std::size_t>(x) * step;
            // BMP stores blue, green, red. The fourth byte of a 32-bit pixel is skipped.
            out[0] = in[2];
            out[1] = in[1];
            out[2] = in[0];
        }
    }
    return true;
}

bool DecodePng(const std::string& path, DecodedImage& image, std::string& why) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, path.c_str())) return why = png.message, false;
    // Must be set before PNG_IMAGE_SIZE, which takes the 3 bytes a pixel from it, and before the
    // finishing read, which converts to it.
    png.format = PNG_FORMAT_RGB;
    image.width = static_cast<int>(png.width);
    image.height = static_cast<int>(png.height);
    image.bitsPerPixel = 24;
    image.rgb.resize(PNG_IMAGE_SIZE(png));
    if (!png_image_finish_read(&png, nullptr, image.rgb.data(), 0, nullptr)) {
        why = png.message;
        png_image_free(&png);
        return false;
    }
    return true;
}

// The manager has to stay the first member: libjpeg hands back a pointer to it, which
// JpegErrorExit casts to the whole struct.
struct JpegError {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

// libjpeg's own handler exits the process, and a replacement must not return, so this one jumps
// back into DecodeJpegFile.
void JpegErrorExit(j_common_ptr common) { std::longjmp(reinterpret_cast<JpegError*>(common->err)->jump, 1); }

bool DecodeJpegFile(std::FILE* file, DecodedImage& image) {
    jpeg_decompress_struct jpeg{};
    JpegError error{};
    jpeg.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = JpegErrorExit;
    // Set before the first libjpeg call that can fail, since the handler jumps here. The zeroed
    // struct lets the destroy call work even when creation failed.
    if (setjmp(error.jump)) {
        jpeg_destroy_decompress(&jpeg);
        return false;
    }
    jpeg_create_decompress(&jpeg);
    jpeg_stdio_src(&jpeg, file);
    jpeg_read_header(&jpeg, TRUE);
    jpeg.out_color_space = JCS_RGB;
    jpeg_start_decompress(&jpeg);
    image.width = static_cast<int>(jpeg.output_width);
    image.height = static_cast<int>(jpeg.output_height);
    image.bitsPerPixel = 24;
    image.rgb.resize(static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 3);
    // jpeg_read_scanlines advances output_scanline itself, so the loop needs no counter.
    while (jpeg.output_scanline < jpeg.output_height) {
        JSAMPROW row = &image.rgb[static_cast<std::size_t>(jpeg.output_scanline) *
                                  static_cast<std::size_t>(image.width) * 3];
        jpeg_read_scanlines(&jpeg, &row, 1);
    }
    jpeg_finish_decompress(&jpeg);
    jpeg_destroy_decompress(&jpeg);
    return true;
}

bool DecodeJpeg(const std::string& path, DecodedImage& image, std::string& why) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return why = "cannot open " + path, false;
    // The file is opened and closed outside the function that the error jump returns to, so it is
    // closed after a failed decode too.
    const bool ok = DecodeJpegFile(file, image);
    std::fclose(file);
    if (!ok) why = "JPEG does not decode";
    return ok;
}

}  // namespace

std::uint32_t DecodedImage::At(int x, int y) const {
    const std::size_t i =
        (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 3;
    return (std::uint32_t{rgb[i]} << 16) | (std::uint32_t{rgb[i + 1]} << 8) | rgb[i + 2];
}

bool DecodeImageFile(const std::string& path, DecodedImage& image, std::string& why) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return why = "cannot open " + path, false;
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
    image = DecodedImage{};
    if (bytes.size() >= 2 && bytes[0] == 'B' && bytes[1] == 'M') return DecodeBmp(bytes, image, why);
    if (bytes.size() >= 8 && bytes[0] == 0x89 && bytes[1] == 'P' && bytes[2] == 'N' && bytes[3] == 'G')
        return DecodePng(path, image, why);
    if (bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF)
        return DecodeJpeg(path, image, why);
    why = "not a BMP, PNG or JPEG file";
    return false;
}

std::string PixelMismatches(const DecodedImage& image, const std::function<std::uint32_t(int, int)>& want,
                            int tolerance) {
    std::string out;
    int wrong = 0;
    // An image without pixels gives an empty result, so its size needs a check of its own.
    for (int y = 0; y < image.height && wrong < 5; ++y) {
        for (int x = 0; x < image.width && wrong < 5; ++x) {
            const std::uint32_t have = image.At(x, y), should = want(x, y);
            for (int shift : {16, 8, 0}) {
                const int a = static_cast<int>(have >> shift & 0xFF),
                          b = static_cast<int>(should >> shift & 0xFF);
                // Channels are compared separately: with a tolerance of 2, red 0x10 matches 0x12
                // but not 0x13. The break counts a pixel once even when several channels differ.
                if (std::abs(a - b) > tolerance) {
                    char text[80];
                    std::snprintf(text, sizeof text, "pixel (%d,%d) %06x not %06x; ", x, y, have, should);
                    out += text;
                    ++wrong;
                    break;
                }
            }
        }
    }
    return out;
}

}  // namespace testing_support
