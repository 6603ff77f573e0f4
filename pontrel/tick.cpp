#include "tick.h"

#include <atomic>
#include <ctime>

namespace {
std::atomic<uint32_t> g_tickBias{0};
}

uint32_t GetTickCount() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms) + g_tickBias.load(std::memory_order_relaxed);
}

void SetTickBias(uint32_t bias) { g_tickBias.store(bias, std::memory_order_relaxed); }
