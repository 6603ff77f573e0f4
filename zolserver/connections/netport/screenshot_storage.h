// Screenshots of remote network devices: the models whose screens are stored, the arrangement of
// their raw pixels into bitmap order, and the saving as an image file chosen by the extension of
// the path the Web client set. Also the two text-number operations of the screenshot protocol.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "connections/netport/image_encoders.h"

// Group A sends 480 x 272 pixels of 4 bytes (B, G, R, unused); group B sends RGB565 pixels,
// 320 x 240 when it announced 150 packets, 640 x 480 when it announced 600.
inline constexpr std::array<std::string_view, 7> ScreenModelGroupA = {"VQ71",   "VQ71L",  "GW415", "GW435",
                                                                      "GW435L", "GW435H", "GD435"};
inline constexpr std::array<std::string_view, 2> ScreenModelGroupB = {"GW52X", "GW520"};

enum class ScreenModelGroup { kNone, kA, kB };

// The group of a model name as a device reports it (the whole name, letter case ignored).
ScreenModelGroup ScreenModelGroupOf(std::string_view model);

inline constexpr int kScreenshotPacketsSmall = 150;  // group B, 320 x 240
inline constexpr int kScreenshotPacketsLarge = 600;  // group B, 640 x 480
inline constexpr std::size_t kGroupARawBytes = 480 * 272 * 4;
inline constexpr std::size_t kGroupBRawBytes = 640 * 480 * 2;
inline constexpr std::size_t kGroupBImageBytes = 640 * 480 * 3;

// The pixels of the screenshot being collected on one connection, set up once for its life (3.7 MB:
// allocate it, never on a stack). The packets of a group A screen go to `groupA`, those of a group
// B screen to `groupB`; `groupB24` receives group B's pixels at 24 bits.
struct ScreenshotBuffers {
    std::array<std::uint8_t, kGroupARawBytes> groupA{};
    std::array<std::uint8_t, kGroupBRawBytes> groupB{};
    std::array<std::uint8_t, kGroupBImageBytes> groupB24{};
};

// Puts a collected screenshot into bitmap order (bottom-up rows, device's first row at the top of
// the image; group B at 150 packets mirrored, its first row at the bottom) in the buffers, and gives
// the pixels to save: `groupA` for group A, `groupB24` for group B (as it is for a packet count
// other than 150 and 600). Empty for a model of neither group.
std::span<const std::uint8_t> ArrangeScreenshotPixels(std::string_view model, int packetCount,
                                                      ScreenshotBuffers& buffers);

// Writes `sourceBytes / 2` little-endian RGB565 pixels as B, G, R bytes, each colour in the top bits of
// its byte; `destination` holds 3 bytes for each 2 of `source`.
bool ConvertRgb565ToRgb888(const std::uint8_t* source, std::uint8_t* destination, int sourceBytes);

// The bitmaps a screenshot is saved from, over `pixels` (not copied): 480 x 272 at 32 bits; 640 x
// 480 (size code 600) or else 320 x 240 at 24 bits.
Bitmap CreateBitmap480x272(std::span<const std::uint8_t> pixels);
Bitmap CreateBitmapBySize(std::span<const std::uint8_t> pixels, int sizeCode);

// Saves the arranged pixels of a `model` screenshot under `path` (system code page, a Web client's
// save path, see connections/netport/file_storage.h) in the format of its extension. False when
// the directory is refused, the extension names no format, the model is of neither group, or the
// file was not written whole.
bool SaveScreenshot(const std::string& path, std::string_view model, std::span<const std::uint8_t> pixels,
                    int packetCount);

// The screenshot protocol's text numbers.
class Cwexmoor {
public:
    virtual ~Cwexmoor();
    // After leading '0's, at most 8 hexadecimal digits up to the first other character; 0 for none.
    static std::uint32_t HexTextToNumber(std::u16string_view text);
    // `value` in `radix` (2 to 36, lower-case digits; a negative value in radix 10 with its sign,
    // in another radix as its 32-bit two's complement), '0's in front up to `width` characters,
    // then a NUL. False (and an empty text when there is room for it) for another radix or when
    // the text and its NUL do not fit `destination`.
    static bool FormatZeroPadded(int value, int radix, int width, std::span<char> destination);
};

extern Cwexmoor g_wexmoor;
