// Image files read back into pixels, to check what the service saved.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace testing_support {

struct DecodedImage {
    int width = 0;
    int height = 0;
    int bitsPerPixel = 0;           // as the file stores them (BMP); 24 for PNG and JPEG
    std::vector<std::uint8_t> rgb;  // R, G, B per pixel, the top row first

    // The pixel at column x of row y (0 the top), as 0xRRGGBB.
    std::uint32_t At(int x, int y) const;
};

// By the file's first bytes: "BM" (uncompressed 24 or 32 bits a pixel), PNG or JPEG. False (with a
// message in `why`) for anything else or a file that does not decode.
bool DecodeImageFile(const std::string& path, DecodedImage& image, std::string& why);

// The pixels of `image` that differ from `want(x, y)` (0xRRGGBB) by more than `tolerance` in any
// colour, the first five named, as text; empty when every pixel matches.
std::string PixelMismatches(const DecodedImage& image, const std::function<std::uint32_t(int, int)>& want,
                            int tolerance = 0);

}  // namespace testing_support
