// The two stored rows (iq 0 and iq 1) of an RX9 antenna-feeder sweep: 2065 values each.
#pragma once

#include <array>
#include <cstddef>

#include "history/rx9_records.h"

inline constexpr std::size_t kRx9WaveColumns = 2065;

using Rx9WaveRow = std::array<float, kRx9WaveColumns>;

// The rows of a sweep of `points` points (130, 259, 517, 1033 or 2065). The first 2 * points wave
// values alternate between the rows (even ones to row 0, odd ones to row 1); each row then takes
// `points` zeros and, after them, the wave values from 2 * points on, both rows the same, until it
// holds 2065 values. Sweeps of 1033 and 2065 points fill a row with their own values (and, for
// 1033, 1032 zeros) before the zeros or the shared values would begin: the rule is the same, cut
// at the row's 2065 columns.
void BuildRx9WaveRows(const Rx9SweepBlock& block, int points, Rx9WaveRow& row0, Rx9WaveRow& row1);
