#include "connections/connection_busy.h"

#include <chrono>
#include <thread>

std::atomic<std::uint8_t> g_kt310DbBusy[kKT310DeviceCount + 1];
std::atomic<std::uint8_t> g_stbDbBusy[kStbCount + 1];

void RetireConnectionWork(std::atomic<std::uint32_t>& generation, const std::atomic<std::uint8_t>& busy,
                          int pollMs) {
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
