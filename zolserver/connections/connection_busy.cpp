#include "connections/connection_busy.h"

#include <chrono>
#include <thread>

void RetireConnectionWork(platform::AtomicCell<std::uint32_t>& generation,
                          const platform::AtomicCell<std::uint8_t>& busy, int pollMs) {
    generation.fetch_add(1);
    // The main thread always clears the flag when its work ends, so the wait is not bounded:
    // giving up would reset the tables under it.
    while (busy.load() != 0) {
        if (pollMs > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
        } else {
            std::this_thread::yield();
        }
    }
}
