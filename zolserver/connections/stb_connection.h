// What a set-top-box connection keeps besides its slot, socket and peer address: two state bytes
// and the serial number the box registered with. Written on the device loop, which serves every
// box (its registration command), and by the main thread when it takes a first registration back;
// read by the main thread and, for the serial, by other boxes' registrations under
// g_onlineSerialLock.
#pragma once

#include <cstdint>
#include <type_traits>

#include "platform/atomic_cell.h"

struct StbConnection {
    platform::AtomicCell<std::uint8_t> flags[2];  // [0]: registered
    char serials[20];
    // The box's requests that the main thread has not served yet (posted with a token of
    // platform/thread_queue.h); its next one waits until this is 0.
    platform::AtomicCell<std::uint32_t> requestsInFlight;

    // What box b's start and end do: both bytes and the serial zero, the serial under
    // g_onlineSerialLock.
    void Reset(int b);

    bool operator==(const StbConnection&) const = default;
};

// 5,000,001 of them lie in a zero-filled table: no constructor may run for any of them.
static_assert(std::is_trivially_default_constructible_v<StbConnection>);
static_assert(std::is_trivially_destructible_v<StbConnection>);
