/*
 * Turns the raw pixels collected from a device into bottom-up bitmap order and saves them as an
 * image file. ArrangeScreenshotPixels reorders the raw buffer in place, so it must run once per
 * collected screen: a second run would undo the order. It returns a view into the buffers, which
 * have to stay alive and unchanged until SaveScreenshot has finished. Both calls need the same
 * model and packet count, because these choose the pixel layout and the bitmap size.
 */
#include "connections/netport/screenshot_storage.h"

#include <algorithm>
#include <cstring>

#include "common/ascii_text.h"
#include "connections/netport/file_storage.h"
#include "platform/codepage.h"

namespace {

// Bytes in one raw row: 480 pixels of 4 bytes make 1920, 320 of 2 bytes make 640, 640 of 2 bytes
// make 1280.
constexpr std::size_t kGroupARowBytes = 480 * 4;
constexpr std::size_t kSmallRowBytes = 320 * 2;
constexpr std::size_t kLargeRowBytes = 640 * 2;

// Swaps row i with row (rows - 1 - i).
void FlipRows(std::uint8_t* pixels, std::size_t rowBytes, std::size_t rows) {
    // Stopping at half the rows keeps a pair from being swapped back. With 272 rows, row 0 trades
    // with 271 and finally 135 with 136.
    for (std::size_t i = 0; i < rows / 2; ++i) {
        std::swap_ranges(pixels + i * rowBytes, pixels + (i + 1) * rowBytes,
                         pixels + (rows - 1 - i) * rowBytes);
    }
}

// Reverses the order of the 2-byte pixels within each row; each pixel keeps its byte order.
void MirrorRows(std::uint8_t* pixels, std::size_t rowBytes, std::size_t rows) {
    for (std::size_t r = 0; r < rows; ++r) {
        std::uint8_t* row = pixels + r * rowBytes;
        // `a` and `b` are byte offsets of whole pixels closing in from both ends. `rowBytes` must
        // be at least 2, or the unsigned subtraction wraps.
        for (std::size_t a = 0, b = rowBytes - 2; a < b; a += 2, b -= 2) {
            std::swap(row[a], row[b]);
            std::swap(row[a + 1], row[b + 1]);
        }
    }
}

}  // namespace

Cwexmoor g_wexmoor;

Cwexmoor::~Cwexmoor() = default;

ScreenModelGroup ScreenModelGroupOf(std::string_view model) {
    for (std::string_view m : ScreenModelGroupA) {
        if (common::EqualsIgnoringAsciiCase(model, m)) return ScreenModelGroup::kA;
    }
    for (std::string_view m : ScreenModelGroupB) {
        if (common::EqualsIgnoringAsciiCase(model, m)) return ScreenModelGroup::kB;
    }
    return ScreenModelGroup::kNone;
}

std::span<const std::uint8_t> ArrangeScreenshotPixels(std::string_view model, int packetCount,
                                                      ScreenshotBuffers& buffers) {
    switch (ScreenModelGroupOf(model)) {
        case ScreenModelGroup::kA:
            FlipRows(buffers.groupA.data(), kGroupARowBytes, 272);
            return buffers.groupA;
        case ScreenModelGroup::kB:
            if (packetCount == kScreenshotPacketsSmall) {
                // The rows keep their order here, so the device's first row stays first in the
                // buffer, which is the bottom of the image.
                MirrorRows(buffers.groupB.data(), kSmallRowBytes, 240);
                ConvertRgb565ToRgb888(buffers.groupB.data(), buffers.groupB24.data(), 320 * 240 * 2);
            } else if (packetCount == kScreenshotPacketsLarge) {
                // The flip comes before the conversion because it counts rows in raw 2-byte
                // pixels.
                FlipRows(buffers.groupB.data(), kLargeRowBytes, 480);
                ConvertRgb565ToRgb888(buffers.groupB.data(), buffers.groupB24.data(),
                                      static_cast<int>(kGroupBRawBytes));
            }
            // The whole 640 x 480 buffer is returned even for a 320 x 240 screen, whose pixels
            // fill just the first 230400 bytes.
            return buffers.groupB24;
        case ScreenModelGroup::kNone:
            break;
    }
    return {};
}

bool ConvertRgb565ToRgb888(const std::uint8_t* source, std::uint8_t* destination, int sourceBytes) {
    // An odd last byte is ignored, and a count below 2 writes nothing.
    for (int i = 0; i + 1 < sourceBytes; i += 2) {
        // Bytes 00 F8 give v = 0xF800; the shifts and masks then write B 0x00, G 0x00 and R 0xF8.
        // The low bits of each output byte stay zero.
        const unsigned v = static_cast<unsigned>(source[i]) | (static_cast<unsigned>(source[i + 1]) << 8);
        *destination++ = static_cast<std::uint8_t>((v << 3) & 0xFF);
        *destination++ = static_cast<std::uint8_t>((v >> 3) & 0xFC);
        *destination++ = static_cast<std::uint8_t>((v >> 8) & 0xF8);
    }
    return true;
}

Bitmap CreateBitmap480x272(std::span<const std::uint8_t> pixels) { return Bitmap{480, 272, 32, pixels}; }

Bitmap CreateBitmapBySize(std::span<const std::uint8_t> pixels, int sizeCode) {
    // Size codes other than 600 fall through to 320 x 240.
    if (sizeCode == kScreenshotPacketsLarge) return Bitmap{640, 480, 24, pixels};
    return Bitmap{320, 240, 24, pixels};
}

bool SaveScreenshot(const std::string& path, std::string_view model, std::span<const std::uint8_t> pixels,
                    int packetCount) {
    std::u16string path16;
    if (!platform::GbkToUtf16(path, path16)) return false;
    std::string fileName;
    // The search runs on UTF-16 because in GBK the second byte of a character can equal the
    // backslash byte, which would cut the name in the middle of a character.
    const std::size_t slash = path16.rfind(u'\\');
    if (!platform::Utf16ToUtf8(
            std::u16string_view(path16).substr(slash == std::u16string::npos ? 0 : slash + 1), fileName))
        return false;
    const ImageFormat format = ImageFormatOfFileName(fileName);
    const ScreenModelGroup group = ScreenModelGroupOf(model);
    // Decided before WriteSaveFile is called, so an unknown format or model does not start a file.
    if (format == ImageFormat::kNone || group == ScreenModelGroup::kNone) return false;
    const Bitmap bitmap =
        group == ScreenModelGroup::kA
            ? CreateBitmap480x272(pixels)
            : CreateBitmapBySize(pixels, packetCount == kScreenshotPacketsLarge ? kScreenshotPacketsLarge
                                                                                : kScreenshotPacketsSmall);
    return WriteSaveFile(path, [&](std::FILE* file) { return EncodeImage(format, bitmap, file); });
}

std::uint32_t Cwexmoor::HexTextToNumber(std::u16string_view text) {
    std::size_t i = 0;
    while (i < text.size() && text[i] == u'0') ++i;
    std::uint32_t value = 0;
    // Leading zeros were skipped and do not count, so eight digits exactly fit 32 bits. "00000258"
    // skips five zeros, then goes 2, 37, 600; a ninth digit is left unread.
    for (int digits = 0; i < text.size() && digits < 8; ++i, ++digits) {
        const char16_t c = text[i];
        unsigned digit;
        if (c >= u'0' && c <= u'9') {
            digit = c - u'0';
        } else if (c >= u'A' && c <= u'F') {
            digit = c - u'A' + 10;
        } else if (c >= u'a' && c <= u'f') {
            digit = c - u'a' + 10;
        } else {
            break;
        }
        value = value * 16 + digit;
    }
    return value;
}

bool Cwexmoor::FormatZeroPadded(int value, int radix, int width, std::span<char> destination) {
    // Set first, so the failing returns below leave an empty text.
    if (!destination.empty()) destination[0] = '\0';
    if (radix < 2 || radix > 36) return false;
    // The longest text is 32 digits in radix 2; a sign occurs only in radix 10, which needs far
    // fewer.
    char digits[40];
    std::size_t count = 0;
    const bool negative = radix == 10 && value < 0;
    // Negating as unsigned also covers the smallest int, whose magnitude 2147483648 has no int
    // form.
    std::uint32_t rest =
        negative ? 0u - static_cast<std::uint32_t>(value) : static_cast<std::uint32_t>(value);
    // Digits come out lowest first and are copied in reverse below. The body runs at least once,
    // so 0 gives "0".
    do {
        const unsigned d = rest % static_cast<unsigned>(radix);
        digits[count++] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
        rest /= static_cast<unsigned>(radix);
    } while (rest != 0);
    // Added last, the sign ends up before the digits but after the padding, and it counts towards
    // the width: -5 at width 4 gives "00-5".
    if (negative) digits[count++] = '-';
    const std::size_t padding =
        width > 0 && static_cast<std::size_t>(width) > count ? static_cast<std::size_t>(width) - count : 0;
    // The extra 1 is for the NUL: 10 in radix 16 at width 4 needs five chars. Text longer than
    // `width` is not shortened.
    if (padding + count + 1 > destination.size()) return false;
    std::size_t at = 0;
    for (std::size_t i = 0; i < padding; ++i) destination[at++] = '0';
    while (count > 0) destination[at++] = digits[--count];
    destination[at] = '\0';
    return true;
}
