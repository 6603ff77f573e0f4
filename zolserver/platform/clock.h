// Sleeps, millisecond ticks and the wall clock.
#pragma once

#include <chrono>
#include <cstdint>

namespace platform {

// The whole milliseconds left until `deadline` on the steady clock: 0 once it has passed, at most
// INT_MAX (a wait of that long is one without limit in practice).
int MsUntil(std::chrono::steady_clock::time_point deadline);

void SleepMs(std::uint32_t milliseconds);
// Milliseconds since an arbitrary start, never going back (unaffected by clock changes).
std::uint64_t GetTickCount64();
// The same, in 32 bits: wraps after 49.7 days.
std::uint32_t GetTickCount();
// Seconds since 1970-01-01 00:00 UTC.
std::int64_t WallClockSeconds();

}  // namespace platform
