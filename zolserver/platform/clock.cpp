/*
 * Measures waits and ticks on the steady clock, so setting the system time does not disturb them;
 * only WallClockSeconds follows the system time.
 */
#include "platform/clock.h"

#include <chrono>
#include <climits>
#include <ctime>
#include <thread>

namespace platform {

int MsUntil(std::chrono::steady_clock::time_point deadline) {
    // The cast to milliseconds truncates: with 2.9 ms left the result is 2, and with 0.9 ms it is
    // already 0.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    return left <= 0 ? 0 : left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

void SleepMs(std::uint32_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

std::uint64_t GetTickCount64() {
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

std::uint32_t GetTickCount() { return static_cast<std::uint32_t>(GetTickCount64()); }

std::int64_t WallClockSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace platform
