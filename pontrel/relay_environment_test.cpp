#include "relay_environment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "event_log.h"
#include "tick.h"

namespace {

TEST(RelayEnvironment, AnInstalledEnvironmentHoldsForItsScopeAndThePreviousOneComesBack) {
    const RelayEnvironment* before = &CurrentRelayEnvironment();
    std::vector<std::string> outer, inner;
    {
        RelayEnvironment shifted;
        shifted.tickBias = 0x80000000u;
        shifted.logSink = [&](const std::string& line) { outer.push_back(line); };
        const uint32_t plain = GetTickCount();
        ScopedRelayEnvironment first(std::move(shifted));
        // Half the count's range apart, whatever the moment.
        EXPECT_GE(GetTickCount() - plain, 0x80000000u);
        EXPECT_LT(GetTickCount() - plain, 0x80000000u + 10000u);
        LogRelayEvent("one %d", 1);
        {
            RelayEnvironment second;
            second.logSink = [&](const std::string& line) { inner.push_back(line); };
            ScopedRelayEnvironment nested(std::move(second));
            EXPECT_EQ(CurrentRelayEnvironment().tickBias, 0u);
            LogRelayEvent("two");
        }
        EXPECT_EQ(CurrentRelayEnvironment().tickBias, 0x80000000u);
        LogRelayEvent("three");
    }
    EXPECT_EQ(&CurrentRelayEnvironment(), before);
    LogRelayEvent("four");
    EXPECT_EQ(outer, (std::vector<std::string>{"one 1", "three"}));
    EXPECT_EQ(inner, (std::vector<std::string>{"two"}));
}

}  // namespace
