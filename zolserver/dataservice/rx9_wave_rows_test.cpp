// The two stored rows of an RX9 sweep for each point count, against the values worked out here.
#include "dataservice/rx9_wave_rows.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// A block whose wave value k is k + 1.
Rx9SweepBlock Counting() {
    Rx9SweepBlock block{};
    for (std::size_t k = 0; k < 4130; ++k) {
        const float v = static_cast<float>(k + 1);
        std::uint32_t bits;
        std::memcpy(&bits, &v, 4);
        for (int b = 0; b < 4; ++b)
            block.bytes[Rx9SweepBlock::kWaveOffset + 4 * k + b] = static_cast<std::uint8_t>(bits >> (8 * b));
    }
    return block;
}

TEST(Rx9WaveRows, EachPointCountFillsBothRowsOfTheirWidth) {
    const Rx9SweepBlock block = Counting();
    const struct {
        int points;
        // Positions (0-based) and values of row 0 and row 1 that show the layout.
        std::vector<std::pair<std::size_t, float>> row0, row1;
    } cases[] = {
        {130,
         {{0, 1}, {129, 259}, {130, 0}, {259, 0}, {260, 261}, {2064, 2065}},
         {{0, 2}, {129, 260}, {130, 0}, {259, 0}, {260, 261}, {2064, 2065}}},
        {259,
         {{0, 1}, {258, 517}, {259, 0}, {517, 0}, {518, 519}, {2064, 2065}},
         {{0, 2}, {258, 518}, {259, 0}, {517, 0}, {518, 519}, {2064, 2065}}},
        {517,
         {{0, 1}, {516, 1033}, {517, 0}, {1033, 0}, {1034, 1035}, {2064, 2065}},
         {{0, 2}, {516, 1034}, {517, 0}, {1033, 0}, {1034, 1035}, {2064, 2065}}},
        // 1033 points: every value of the sweep, then zeros to the row's end.
        {1033, {{0, 1}, {1032, 2065}, {1033, 0}, {2064, 0}}, {{0, 2}, {1032, 2066}, {1033, 0}, {2064, 0}}},
        // 2065 points: the row is the sweep, to its last value at 4129.
        {2065, {{0, 1}, {1, 3}, {2064, 4129}}, {{0, 2}, {1, 4}, {2064, 4130}}},
    };
    for (const auto& c : cases) {
        Rx9WaveRow row0{}, row1{};
        row0.fill(-1);
        row1.fill(-1);
        BuildRx9WaveRows(block, c.points, row0, row1);
        for (const auto& [at, value] : c.row0) EXPECT_EQ(row0[at], value) << c.points << " row 0 at " << at;
        for (const auto& [at, value] : c.row1) EXPECT_EQ(row1[at], value) << c.points << " row 1 at " << at;
        // Zeros exactly where the sweep has no value of its own for the row.
        const std::size_t n = static_cast<std::size_t>(c.points);
        std::size_t zeros = 0;
        for (float v : row0) zeros += v == 0 ? 1 : 0;
        EXPECT_EQ(zeros, std::min(n, kRx9WaveColumns - n)) << c.points;
    }
}

}  // namespace
