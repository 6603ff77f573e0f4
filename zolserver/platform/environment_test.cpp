/*
 * Checks the process-wide environment: the defaults written in it, the nesting of scopes, and what
 * concurrent readers see while it is swapped. The tests share that one environment, so those that
 * change it put back what they found, through a ScopedEnvironment's destructor or, after
 * InstallEnvironment, by a second install.
 */
#include "platform/environment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform::CurrentEnvironment;
using platform::Environment;
using platform::ScopedEnvironment;

// The service's waits are the ones its devices and clients expect.
TEST(Environment, TheServiceRunsWithItsOwnValues) {
    // Built directly instead of read through CurrentEnvironment, so the checks see the written
    // defaults whatever is in force.
    const Environment service;
    EXPECT_EQ(service.webClients.waitMs * service.webClients.idleWaits, 60000);
    // The attempt after the limit still takes its wait, hence the + 1: 10 ms × 1001 = 10010 ms.
    EXPECT_EQ(service.blockFraming.idleWaitMs * (service.blockFraming.idleAttemptLimit + 1), 10010);
    EXPECT_EQ(service.deviceFtp.connectTimeoutMs, 5000);
    EXPECT_EQ(service.wallClock, &platform::WallClockSeconds);
    EXPECT_EQ(service.networkAlive, &platform::IsNetworkInterfaceUp);
    EXPECT_EQ(service.programDirectory, "");
    EXPECT_EQ(service.driveRoot, "");
}

TEST(Environment, AScopeGivesThePreviousBackInTheReverseOrder) {
    const int before = CurrentEnvironment()->listeners.acceptWaitMs;
    {
        ScopedEnvironment outer([](Environment& e) { e.listeners.acceptWaitMs = 5; });
        EXPECT_EQ(CurrentEnvironment()->listeners.acceptWaitMs, 5);
        {
            ScopedEnvironment inner([](Environment& e) { e.programDirectory = "/tmp/inner/"; });
            // The inner scope starts from a copy of the environment in force, the outer one, so 5
            // carries over; a start from the defaults would give 1000.
            EXPECT_EQ(CurrentEnvironment()->listeners.acceptWaitMs, 5) << "a change of the one in force";
            EXPECT_EQ(CurrentEnvironment()->programDirectory, "/tmp/inner/");
        }
        EXPECT_EQ(CurrentEnvironment()->programDirectory, "");
        EXPECT_EQ(CurrentEnvironment()->listeners.acceptWaitMs, 5);
    }
    EXPECT_EQ(CurrentEnvironment()->listeners.acceptWaitMs, before);
}

// What a failing assertion does: the function returns early.
void ChangeAndGiveUp() {
    ScopedEnvironment down([](Environment& e) { e.networkAlive = [] { return false; }; });
    // This return is the expected path: the replacement answers false, and leaving here destroys
    // `down`, which puts the previous environment back.
    if (!CurrentEnvironment()->networkAlive()) return;
    ADD_FAILURE() << "the changed test is not in force";
}

TEST(Environment, ATestThatEndsEarlyLeavesNothingBehind) {
    ChangeAndGiveUp();
    EXPECT_EQ(CurrentEnvironment()->networkAlive, &platform::IsNetworkInterfaceUp);
}

// Threads that read the environment while a test puts its own in and takes it out again read
// one whole environment or the other.
TEST(Environment, ReadersSeeOneEnvironmentOrTheOther) {
    std::atomic<bool> stop{false};
    std::atomic<int> mixed{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                const auto e = CurrentEnvironment();
                const bool changed = e->programDirectory == "/tmp/changed/";
                // The writer sets both fields in one environment, so they must agree: the changed
                // directory with 0, or the previous one with a value other than 0. A disagreement
                // means that a reader saw parts of two environments.
                if (changed != (e->executor.postFailureMs == 0)) mixed.fetch_add(1);
            }
        });
    }
    for (int i = 0; i < 2000; ++i) {
        ScopedEnvironment changed([](Environment& e) {
            e.programDirectory = "/tmp/changed/";
            e.executor.postFailureMs = 0;
        });
    }
    stop.store(true);
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(mixed.load(), 0);
}

TEST(Environment, InstalledStaysInForce) {
    const auto before = CurrentEnvironment();
    Environment mine = *before;
    mine.driveRoot = "/tmp/drives/";
    platform::InstallEnvironment(mine);
    EXPECT_EQ(CurrentEnvironment()->driveRoot, "/tmp/drives/");
    // No scope undoes an install, so without this the drive root would stay changed for later
    // tests in the process.
    platform::InstallEnvironment(*before);
    EXPECT_EQ(CurrentEnvironment()->driveRoot, before->driveRoot);
}

}  // namespace
