// Millisecond tick of the relay: a 32-bit count that wraps after about 49.7 days, like the
// activity stamps it feeds. Differences are taken as unsigned 32-bit values. The installed
// RelayEnvironment may shift it (tickBias).
#pragma once
#include <cstdint>

uint32_t GetTickCount();
