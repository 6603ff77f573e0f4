/*
 * Checks that events keep or consume their signal as their kind demands, and that the critical
 * section is re-entrant. Threads are started without waiting for them to reach their Wait, so the
 * tests hold whether Set comes before or after it.
 */
#include "platform/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace platform {
namespace {

// Once set it stays set, for every waiter, on any thread.
TEST(PollableEventTest, StaysSetOnceSet) {
    PollableEvent event;
    ASSERT_TRUE(event.ok());
    EXPECT_FALSE(event.IsSet());
    EXPECT_FALSE(event.Wait(10));
    std::thread setter([&event] { event.Set(); });
    EXPECT_TRUE(event.Wait(60000));
    setter.join();
    EXPECT_TRUE(event.IsSet());
    event.Set();
    EXPECT_TRUE(event.Wait(0));
}

TEST(EventTest, ManualResetStaysSignalledUntilReset) {
    Event e(true, false);
    EXPECT_FALSE(e.Wait(0));
    EXPECT_FALSE(e.Wait(10));
    e.Set();
    EXPECT_TRUE(e.Wait(0));
    // Returns at once, because the wait before it did not consume the signal.
    EXPECT_TRUE(e.Wait(kInfinite));
    EXPECT_TRUE(e.IsSet());
    e.Reset();
    EXPECT_FALSE(e.Wait(0));
    Event initially(true, true);
    EXPECT_TRUE(initially.Wait(0));
}

TEST(EventTest, ManualResetReleasesEveryWaiter) {
    Event e(true, false);
    std::atomic<int> through{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&] {
            if (e.Wait(kInfinite)) ++through;
        });
    }
    // Waiters that arrive after this still pass, as the signal stays until Reset.
    e.Set();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(through.load(), 4);
}

TEST(EventTest, AutoResetLetsOneWaiterThroughPerSet) {
    // Starts signalled, so the first wait succeeds without a Set.
    Event e(false, true);
    EXPECT_TRUE(e.Wait(0));
    EXPECT_FALSE(e.Wait(0));  // consumed
    std::atomic<int> through{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            if (e.Wait(kInfinite)) ++through;
        });
    }
    // Set on a signalled event changes nothing, so each Set waits for its waiter to take it.
    for (int i = 1; i <= 3; ++i) {
        e.Set();
        while (through.load() < i) std::this_thread::yield();
        EXPECT_EQ(through.load(), i);
    }
    for (auto& t : waiters) t.join();
    EXPECT_EQ(through.load(), 3);
    EXPECT_FALSE(e.IsSet());
}

TEST(CriticalSectionTest, IsReentrant) {
    CriticalSection cs;
    CriticalSectionLock outer(cs);
    CriticalSectionLock inner(cs);
    bool otherGotIt = true;
    // Tried from another thread, because on the owning thread a recursive mutex would let try_lock
    // succeed.
    std::thread([&] { otherGotIt = cs.try_lock(); }).join();
    EXPECT_FALSE(otherGotIt);
}

}  // namespace
}  // namespace platform
