#include "dataservice/rx9_wave_rows.h"

namespace {

// Row `parity` of the rule: its own values, then `points` zeros, then the shared tail.
void BuildRow(const Rx9SweepBlock& block, std::size_t points, std::size_t parity, Rx9WaveRow& row) {
    std::size_t column = 0;
    for (std::size_t i = 0; i < points && column < kRx9WaveColumns; ++i)
        row[column++] = block.WaveValue(2 * i + parity);
    for (std::size_t i = 0; i < points && column < kRx9WaveColumns; ++i) row[column++] = 0.0f;
    for (std::size_t k = 2 * points; column < kRx9WaveColumns; ++k) row[column++] = block.WaveValue(k);
}

}  // namespace

void BuildRx9WaveRows(const Rx9SweepBlock& block, int points, Rx9WaveRow& row0, Rx9WaveRow& row1) {
    const std::size_t n = points > 0 ? static_cast<std::size_t>(points) : 0;
    BuildRow(block, n, 0, row0);
    BuildRow(block, n, 1, row1);
}
