/*
 * Checks the screenshot path end to end and its helpers one by one. The fixture maps the device
 * paths' drive D to a temporary directory; its tests fill the raw buffers as a device would,
 * arrange and save them, then decode the file and compare it with the colours the device showed.
 * Since arranging works in place, the raw buffer is filled again before each arrangement. The
 * remaining tests cover encoder failures, the model lookup, the RGB565 conversion and the two
 * text-number functions with fixed inputs and results.
 */
#include "connections/netport/screenshot_storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "image_files.h"
#include "platform/environment.h"
#include "temp_dir.h"

namespace {

using testing_support::DecodedImage;
using testing_support::DecodeImageFile;
using testing_support::PixelMismatches;

// What a device sends for the pixel in column x of row y (0 its first row), in the colour form of
// its group, and what that pixel shows as 0xRRGGBB.
std::uint16_t Rgb565At(int x, int y) { return static_cast<std::uint16_t>((x * 31 + y * 1021) ^ (y << 7)); }
// Each colour moves to the top of its byte and the low bits stay zero, as in
// ConvertRgb565ToRgb888. Green 0x07E0 has g6 = 63 and shows as 0x00FC00, not 0x00FF00.
std::uint32_t ShownRgb565(std::uint16_t v) {
    const std::uint32_t r5 = v >> 11, g6 = (v >> 5) & 63, b5 = v & 31;
    return (r5 << 3) << 16 | (g6 << 2) << 8 | (b5 << 3);
}
// Gives each pixel of a 480 x 272 screen its own colour, so a pixel in the wrong place is noticed.
// Blue and green hold the low bytes of x and y, red their ninth bits: (300, 260) gives 0x83042C.
std::uint32_t GroupAAt(int x, int y) {
    return (0x80u | static_cast<std::uint32_t>(x >> 8) << 1 | static_cast<std::uint32_t>(y >> 8)) << 16 |
           static_cast<std::uint32_t>(y & 0xFF) << 8 | static_cast<std::uint32_t>(x & 0xFF);
}

// A screen of four flat quarters, for the lossy format: top left red, top right green, bottom left
// blue, bottom right white.
std::uint32_t QuarterAt(int x, int y, int width, int height) {
    const bool right = x >= width / 2, bottom = y >= height / 2;
    if (!bottom) return right ? 0x00FF00u : 0xFF0000u;
    return right ? 0xFFFFFFu : 0x0000FFu;
}
// Keeps the top 5, 6 and 5 bits of red, green and blue: 0x00FF00 becomes 0x07E0.
std::uint16_t To565(std::uint32_t rgb) {
    return static_cast<std::uint16_t>(((rgb >> 19) & 31) << 11 | ((rgb >> 10) & 63) << 5 | ((rgb >> 3) & 31));
}

struct Geometry {
    int width;
    int height;
};

// Fills the group's raw buffer as the packets of a device would, from `colour`(x, y) of its screen.
void FillAsDevice(ScreenshotBuffers& buffers, ScreenModelGroup group, Geometry g,
                  const std::function<std::uint32_t(int, int)>& colour) {
    for (int y = 0; y < g.height; ++y) {
        for (int x = 0; x < g.width; ++x) {
            const std::uint32_t c = colour(x, y);
            const std::size_t i =
                static_cast<std::size_t>(y) * static_cast<std::size_t>(g.width) + static_cast<std::size_t>(x);
            // `colour` returns 0xRRGGBB for group A and an RGB565 value for group B. Both are
            // stored low byte first, which for group A gives the order B, G, R.
            if (group == ScreenModelGroup::kA) {
                buffers.groupA[i * 4] = static_cast<std::uint8_t>(c);
                buffers.groupA[i * 4 + 1] = static_cast<std::uint8_t>(c >> 8);
                buffers.groupA[i * 4 + 2] = static_cast<std::uint8_t>(c >> 16);
                // A non-zero filler in the unused byte, so that reading it as a colour would show
                // as a mismatch.
                buffers.groupA[i * 4 + 3] = 0x5A;
            } else {
                buffers.groupB[i * 2] = static_cast<std::uint8_t>(c);
                buffers.groupB[i * 2 + 1] = static_cast<std::uint8_t>(c >> 8);
            }
        }
    }
}

// `dir_` is declared before `drives_` because members are built in that order and the initialiser
// of `drives_` refers to `dir_`. The mkdir creates the directory that stands for drive D; without
// it "D:\\..." would have no root to be saved under.
class ScreenshotStorageTest : public ::testing::Test {
protected:
    ScreenshotStorageTest() : drives_([this](platform::Environment& e) { e.driveRoot = dir_.path(); }) {
        ::mkdir(dir_.File("D").c_str(), 0755);
    }
    testing_support::TempDir dir_;
    platform::ScopedEnvironment drives_;
    // On the heap because of its size. The cases of one test share it, while each test gets a new
    // fixture and so a zeroed one.
    std::unique_ptr<ScreenshotBuffers> buffers_ = std::make_unique<ScreenshotBuffers>();
};

// One device screen and the file expected from it. Group A rows carry 510 packets, a number that
// neither arranging nor saving looks at for that group.
struct ScreenCase {
    const char* model;
    int packets;
    const char* fileName;
    Geometry geometry;
    // Compared with the decoded depth for PNG files too; the JPEG test does not read it.
    int bitsInBmp;
    bool mirrored;  // the saved image shows the device's first row at the bottom, each row reversed
};

// Compares each pixel exactly, which the lossless BMP and PNG formats allow. The cases also mix
// letter case in model names and extensions. Group A is expected at 32 bits in a BMP but at 24 in
// a PNG.
TEST_F(ScreenshotStorageTest, EachGroupAndFormatSavesTheDevicesScreenTheRightWayUp) {
    const ScreenCase cases[] = {
        {"GW435", 510, "a.bmp", {480, 272}, 32, false}, {"vq71l", 510, "a.png", {480, 272}, 24, false},
        {"GW520", 600, "b.BMP", {640, 480}, 24, false}, {"gw52x", 600, "b.png", {640, 480}, 24, false},
        {"GW520", 150, "c.bmp", {320, 240}, 24, true},  {"GW52X", 150, "c.png", {320, 240}, 24, true},
    };
    for (const ScreenCase& c : cases) {
        SCOPED_TRACE(std::string(c.model) + " " + c.fileName + " " + std::to_string(c.packets));
        const ScreenModelGroup group = ScreenModelGroupOf(c.model);
        const Geometry g = c.geometry;
        // The lambda captures nothing, so it converts to the same function pointer type as
        // GroupAAt, which the conditional expression needs.
        FillAsDevice(
            *buffers_, group, g, group == ScreenModelGroup::kA ? GroupAAt : [](int x, int y) {
                return std::uint32_t{Rgb565At(x, y)};
            });
        // The fixture creates just D, so the first save succeeds only if the missing directories
        // below it are made on the way.
        const std::string path = std::string("D:\\shots\\") + std::to_string(c.packets) + "\\" + c.fileName;
        ASSERT_TRUE(
            SaveScreenshot(path, c.model, ArrangeScreenshotPixels(c.model, c.packets, *buffers_), c.packets));

        DecodedImage image;
        std::string why;
        ASSERT_TRUE(
            DecodeImageFile(dir_.File("D/shots/" + std::to_string(c.packets) + "/" + c.fileName), image, why))
            << why;
        ASSERT_EQ(image.width, g.width);
        ASSERT_EQ(image.height, g.height);
        EXPECT_EQ(image.bitsPerPixel, c.bitsInBmp);
        EXPECT_EQ(PixelMismatches(image,
                                  [&](int x, int y) {
                                      // A mirrored screen appears turned by half a circle: in the
                                      // 320 x 240 cases, image pixel (0, 0) must show the device's
                                      // pixel (319, 239).
                                      const int dx = c.mirrored ? g.width - 1 - x : x;
                                      const int dy = c.mirrored ? g.height - 1 - y : y;
                                      return group == ScreenModelGroup::kA ? GroupAAt(dx, dy)
                                                                           : ShownRgb565(Rgb565At(dx, dy));
                                  }),
                  "");
    }
}

// JPEG does not keep exact colours, so this test looks at one point in each flat quarter and
// allows a small difference. Four different colours are enough to reveal a flipped or mirrored
// image.
TEST_F(ScreenshotStorageTest, JpegKeepsEachQuarterOfTheScreenWhereTheDeviceShowedIt) {
    const ScreenCase cases[] = {
        {"GD435", 510, "a.jpg", {480, 272}, 24, false},
        {"GW520", 600, "b.jpeg", {640, 480}, 24, false},
        {"GW520", 150, "c.JPG", {320, 240}, 24, true},
    };
    for (const ScreenCase& c : cases) {
        SCOPED_TRACE(std::string(c.model) + " " + c.fileName);
        const ScreenModelGroup group = ScreenModelGroupOf(c.model);
        const Geometry g = c.geometry;
        FillAsDevice(*buffers_, group, g, [&](int x, int y) {
            const std::uint32_t rgb = QuarterAt(x, y, g.width, g.height);
            return group == ScreenModelGroup::kA ? rgb : std::uint32_t{To565(rgb)};
        });
        ASSERT_TRUE(SaveScreenshot(std::string("D:\\") + c.fileName, c.model,
                                   ArrangeScreenshotPixels(c.model, c.packets, *buffers_), c.packets));
        DecodedImage image;
        std::string why;
        ASSERT_TRUE(DecodeImageFile(dir_.File(std::string("D/") + c.fileName), image, why)) << why;
        ASSERT_EQ(image.width, g.width);
        ASSERT_EQ(image.height, g.height);
        for (int qy = 0; qy < 2; ++qy) {
            for (int qx = 0; qx < 2; ++qx) {
                // The centre of the quarter, away from the edges where JPEG blends neighbouring
                // colours. At 480 x 272 the points are x 120 and 360, y 68 and 204.
                const int x = g.width / 4 + qx * g.width / 2, y = g.height / 4 + qy * g.height / 2;
                const int dx = c.mirrored ? g.width - 1 - x : x, dy = c.mirrored ? g.height - 1 - y : y;
                // For the mirrored 320 x 240 case, image point (80, 60) maps to device point (239,
                // 179), so the image's top left must be white.
                std::uint32_t want = QuarterAt(dx, dy, g.width, g.height);
                // Group B has already lost low bits before encoding: white is expected as 0xF8FCF8
                // instead of 0xFFFFFF.
                if (group == ScreenModelGroup::kB) want = ShownRgb565(To565(want));
                const std::uint32_t got = image.At(x, y);
                // Red, green and blue are compared separately, each within 12 of 255.
                for (int shift : {16, 8, 0}) {
                    EXPECT_NEAR(static_cast<int>((got >> shift) & 0xFF),
                                static_cast<int>((want >> shift) & 0xFF), 12)
                        << "quarter " << qx << "," << qy;
                }
            }
        }
    }
}

TEST_F(ScreenshotStorageTest, NoEncoderOrNoModelOrTooFewPixelsSavesNothingAndFails) {
    FillAsDevice(*buffers_, ScreenModelGroup::kA, {480, 272}, GroupAAt);
    const auto pixels = ArrangeScreenshotPixels("GW415", 510, *buffers_);
    // Three extensions without an encoder, a name without a dot, and a dot with nothing after it.
    for (const char* name : {"a.gif", "a.tif", "a.txt", "abmp", "a."}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(SaveScreenshot(std::string("D:\\new\\") + name, "GW415", pixels, 510));
    }
    // Here the format is known, so the failure comes from the model; in the next two lines it
    // comes from the pixels, one byte short and then none.
    EXPECT_FALSE(SaveScreenshot("D:\\new\\a.bmp", "GW640", pixels, 510));
    EXPECT_FALSE(SaveScreenshot("D:\\new\\a.png", "GW415", pixels.first(pixels.size() - 1), 510));
    EXPECT_FALSE(SaveScreenshot("D:\\new\\a.bmp", "GW520", std::span<const std::uint8_t>(), 600));
    struct stat st {};
    // These two names have valid formats, so the checks show that a failed save leaves no file
    // behind, not even a partial one.
    EXPECT_NE(::stat(dir_.File("D/new/a.png").c_str(), &st), 0);
    EXPECT_NE(::stat(dir_.File("D/new/a.bmp").c_str(), &st), 0);
}

// An encoder whose file cannot take its bytes (a full disk) reports it, whatever the format.
TEST(ImageEncoders, AFileThatCannotBeWrittenFailsEachFormat) {
    // 640 x 480 pixels of 3 bytes, the size that code 600 stands for.
    std::vector<std::uint8_t> pixels(640 * 480 * 3, 0x7F);
    const Bitmap bitmap = CreateBitmapBySize(pixels, 600);
    for (ImageFormat format : {ImageFormat::kBmp, ImageFormat::kPng, ImageFormat::kJpeg}) {
        // On Linux this device opens normally, but writes to it fail as on a full disk.
        std::FILE* full = std::fopen("/dev/full", "wb");
        ASSERT_NE(full, nullptr);
        bool encoded = EncodeImage(format, bitmap, full);
        // Small output may still sit in the stdio buffer when EncodeImage returns, so the error
        // can first appear at the flush. The flush stands on the left of && so that it runs even
        // when encoding has already failed.
        encoded = std::fflush(full) == 0 && encoded;
        std::fclose(full);
        EXPECT_FALSE(encoded) << static_cast<int>(format);
    }
    // The same bitmap succeeds where writes are accepted, so the failures above come from the
    // writing. The last two calls are refused for their arguments: no format, and a depth of 16
    // bits.
    std::FILE* null = std::fopen("/dev/null", "wb");
    ASSERT_NE(null, nullptr);
    EXPECT_TRUE(EncodeImage(ImageFormat::kPng, bitmap, null));
    EXPECT_FALSE(EncodeImage(ImageFormat::kNone, bitmap, null));
    EXPECT_FALSE(EncodeImage(ImageFormat::kBmp, Bitmap{640, 480, 16, pixels}, null));
    std::fclose(null);
}

// The names without a group include a longer one, a shortened one, one with a trailing space and
// an empty one, so neither a prefix match nor trimming would pass.
TEST(ScreenshotModels, OnlyTheListedModelsWholeAndInAnyCaseHaveAGroup) {
    struct {
        const char* model;
        ScreenModelGroup group;
    } const cases[] = {
        {"VQ71", ScreenModelGroup::kA},      {"vq71", ScreenModelGroup::kA},
        {"GW435H", ScreenModelGroup::kA},    {"Gd435", ScreenModelGroup::kA},
        {"GW52X", ScreenModelGroup::kB},     {"gw520", ScreenModelGroup::kB},
        {"GW435X", ScreenModelGroup::kNone}, {"VQ7", ScreenModelGroup::kNone},
        {"GW520 ", ScreenModelGroup::kNone}, {"", ScreenModelGroup::kNone},
        {"GW640", ScreenModelGroup::kNone},
    };
    for (const auto& c : cases) EXPECT_EQ(ScreenModelGroupOf(c.model), c.group) << c.model;
    auto buffers = std::make_unique<ScreenshotBuffers>();
    EXPECT_TRUE(ArrangeScreenshotPixels("GW640", 600, *buffers).empty());
}

TEST(ScreenshotModels, AGroupBTransferOfAnotherPacketCountLeavesTheBuffersAsTheyAre) {
    auto buffers = std::make_unique<ScreenshotBuffers>();
    // Marker bytes: a conversion in place would turn groupB24[0] into 0xF8, and a row flip would
    // replace groupB[0] with 0.
    buffers->groupB[0] = 0x1F;
    buffers->groupB24[0] = 0x33;
    const auto pixels = ArrangeScreenshotPixels("GW520", 300, *buffers);
    EXPECT_EQ(pixels.data(), buffers->groupB24.data());
    EXPECT_EQ(pixels.size(), kGroupBImageBytes);
    EXPECT_EQ(buffers->groupB[0], 0x1F);
    EXPECT_EQ(buffers->groupB24[0], 0x33);
}

TEST(ConvertRgb565ToRgb888, PutsEachColourInTheTopBitsOfItsByteBlueFirst) {
    // Five pixels, low byte first: white, blue, red, green and black.
    const std::uint8_t source[] = {0xFF, 0xFF, 0x1F, 0x00, 0x00, 0xF8, 0xE0, 0x07, 0x00, 0x00};
    std::uint8_t out[15];
    // Filled with a value that is not expected anywhere, so a skipped byte is noticed even where
    // the result should be 0.
    std::fill(std::begin(out), std::end(out), 0xAA);
    EXPECT_TRUE(ConvertRgb565ToRgb888(source, out, 10));
    const std::uint8_t want[] = {0xF8, 0xFC, 0xF8, 0xF8, 0x00, 0x00, 0x00, 0x00,
                                 0xF8, 0x00, 0xFC, 0x00, 0,    0,    0};
    EXPECT_TRUE(std::equal(std::begin(out), std::end(out), std::begin(want)));
}

// The first two texts are the packet counts 600 and 150. The long ones show that eight digits are
// read, counted after the leading zeros; "1g" keeps what came before the bad character, and "x1"
// has nothing before it.
TEST(Cwexmoor, HexTextToNumber) {
    struct {
        std::u16string text;
        std::uint32_t value;
    } const cases[] = {
        {u"00000258", 600},
        {u"96", 150},
        {u"123456789", 0x12345678},
        {u"1g", 1},
        {u"", 0},
        {u"0000", 0},
        {u"00000000012345678", 0x12345678},
        {u"aBcDeF", 0xABCDEF},
        {u"FFFFFFFF", 0xFFFFFFFF},
        {u"x1", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Cwexmoor::HexTextToNumber(c.text), c.value) << std::string(c.text.begin(), c.text.end());
    }
}

// 70000 at width 4 shows that the width is a minimum and cuts nothing, and -5 that the zeros go
// before the sign. A negative value in radix 16 appears as its 32-bit pattern.
TEST(Cwexmoor, FormatZeroPadded) {
    struct {
        int value, radix, width;
        const char* text;
    } const cases[] = {
        {10, 16, 4, "000a"}, {70000, 16, 4, "11170"}, {0, 10, 3, "000"},          {5, 10, 0, "5"},
        {-5, 10, 4, "00-5"}, {-1, 16, 2, "ffffffff"}, {255, 2, 10, "0011111111"}, {35, 36, 1, "z"},
    };
    for (const auto& c : cases) {
        char out[40];
        ASSERT_TRUE(Cwexmoor::FormatZeroPadded(c.value, c.radix, c.width, out));
        EXPECT_STREQ(out, c.text) << c.value << " radix " << c.radix << " width " << c.width;
    }
    // "000a" and its NUL need five chars, so four are too few, and the first 'x' must have become
    // the NUL of an empty text.
    char small[4] = {'x', 'x', 'x', 'x'};
    EXPECT_FALSE(Cwexmoor::FormatZeroPadded(10, 16, 4, small));
    EXPECT_EQ(small[0], '\0');
    char out[8];
    // Radix 1 and 37 lie just outside the accepted range of 2 to 36.
    EXPECT_FALSE(Cwexmoor::FormatZeroPadded(10, 1, 4, out));
    EXPECT_FALSE(Cwexmoor::FormatZeroPadded(10, 37, 4, out));
    // Exactly five chars suffice, the boundary to the failing case with four.
    EXPECT_TRUE(Cwexmoor::FormatZeroPadded(10, 16, 4, std::span<char>(out, 5)));
}

}  // namespace
