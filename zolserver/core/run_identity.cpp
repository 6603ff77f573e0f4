#include "core/run_identity.h"

#include <climits>
#include <random>

namespace {

constexpr const char* kPrefix = "ZolServer.";

std::atomic<bool> g_runLockLost{false};

}  // namespace

std::uint64_t ThisRun() {
    static const std::uint64_t run = [] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device()};
        std::mt19937_64 generator(seed);
        std::uint64_t value = 0;
        // Kept below 2^63 so that every form of it (a signed column, a text) reads back alike.
        while (value == 0) value = generator() & static_cast<std::uint64_t>(INT64_MAX);
        return value;
    }();
    return run;
}

std::string SessionLockName(std::uint64_t run, unsigned long id) {
    return kPrefix + std::to_string(run) + "." + std::to_string(id);
}

std::string RunLockName(std::uint64_t run) { return kPrefix + std::to_string(run); }

std::string SessionLockStatement() {
    return std::string("DO GET_LOCK(CONCAT('") + kPrefix + std::to_string(ThisRun()) +
           ".',CONNECTION_ID()),0)";
}

bool RunLockLost() { return g_runLockLost.load(std::memory_order_relaxed); }

void SetRunLockLost(bool lost) { g_runLockLost.store(lost, std::memory_order_relaxed); }
