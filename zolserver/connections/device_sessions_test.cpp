#include "connections/device_sessions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "connections/connection_tables.h"

namespace {

// A registration tests every connection's serial for a duplicate and claims its own under
// g_onlineSerialLock: a connection's reset empties its serial under the same lock, never while a
// test or a claim is in progress.
TEST(DeviceSessionReset, EmptiesTheOnlineSerialOnlyUnderTheRegistrationLock) {
    const struct {
        const char* name;
        char* serial;
        void (*reset)(int);
        int n;
    } cases[] = {
        {"KT310", g_kt310Connections.At(31).onlineSerials, [](int n) { g_kt310Connections.Reset(n); }, 31},
        {"STB", g_stbConnections.At(32).serials, [](int n) { g_stbConnections.Reset(n); }, 32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::strcpy(c.serial, "5310000000000031");
        std::thread reset;
        {
            std::lock_guard<std::mutex> registration(g_onlineSerialLock);
            reset = std::thread([&c] { c.reset(c.n); });
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            EXPECT_STREQ(c.serial, "5310000000000031");
        }
        reset.join();
        EXPECT_STREQ(c.serial, "");
    }
}

}  // namespace
