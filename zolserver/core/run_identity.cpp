#include "core/run_identity.h"

#include <atomic>
#include <climits>
#include <random>

namespace {

constexpr const char* kPrefix = "ZolServer.";

std::atomic<bool> g_runLockLost{false};
// The steady clock's count until which writes are allowed; 0 while there is no lease.
std::atomic<std::chrono::steady_clock::rep> g_leaseEnd{0};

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

bool RunLockLost() {
    if (g_runLockLost.load(std::memory_order_relaxed)) return true;
    const std::chrono::steady_clock::rep end = g_leaseEnd.load(std::memory_order_relaxed);
    return end != 0 && std::chrono::steady_clock::now().time_since_epoch().count() >= end;
}

void RenewRunLockLease(std::chrono::steady_clock::time_point sent, std::chrono::milliseconds lease) {
    g_leaseEnd.store((sent + lease).time_since_epoch().count(), std::memory_order_relaxed);
}

void EndRunLockLease() { g_leaseEnd.store(0, std::memory_order_relaxed); }

void SetRunLockLost(bool lost) { g_runLockLost.store(lost, std::memory_order_relaxed); }
