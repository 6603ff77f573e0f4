#include "dataservice/main_dispatcher.h"

#include <gtest/gtest.h>

namespace {

// No message is served yet: the main loop drops each one.
TEST(MainDispatcherTest, TakesNoMessageYet) {
    for (std::uint32_t m : {platform::WM_USER + 100, platform::WM_USER + 106, platform::WM_USER + 116,
                            platform::WM_USER, platform::WM_QUIT}) {
        platform::ThreadMessage message;
        message.message = m;
        message.payload = "copy";
        EXPECT_FALSE(DispatchMainThreadMessage(message)) << m;
    }
}

}  // namespace
