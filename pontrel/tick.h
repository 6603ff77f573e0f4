// Millisecond tick of the relay: a 32-bit count that wraps after about 49.7 days, like the
// activity stamps it feeds. Differences are taken as unsigned 32-bit values.
#pragma once
#include <cstdint>

uint32_t GetTickCount();

// Shifts every later tick by `bias` ms, so that a test can place the wrap of the count
// inside a short run.
void SetTickBias(uint32_t bias);
