/*
 * Exercises AcquireRwLock and ReleaseRwLock, first on one thread for the bookkeeping of state,
 * reader count and event, then with threads that must block, and last under contention. The
 * blocking tests share one sequence: the main thread takes a hold, starts another thread, waits
 * until that thread sits inside its acquire, checks that it has not got through, then lets go and
 * joins it.
 */
#include "core/rw_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Snapshot {
    std::int32_t state;
    std::int32_t readerCount;
    bool freeSignalled;
};

// Copies the three fields inside `stateSection`, so they belong to one moment. Read one by one, a
// release in between could pair the old state Shared with the new count 0.
Snapshot Look(RwLockRecord& lock) {
    platform::CriticalSectionLock section(lock.stateSection);
    return {lock.state, lock.readerCount, lock.freeEvent.IsSet()};
}

// Waits (bounded) until another thread holds the guard mutex, i.e. sits inside an acquire.
bool WaitUntilAnAcquirerWaits(RwLockRecord& lock) {
    // 20000 tries with a pause of 100 microseconds each give an acquirer at least two seconds to
    // show up.
    for (int i = 0; i < 20000; ++i) {
        if (!lock.guardMutex.try_lock()) return true;
        // Given back at once: the awaited acquirer needs this mutex to enter.
        lock.guardMutex.unlock();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return false;
}

// A short grace period in which a wrongly admitted thread would get through. The assertions
// after it hold whatever its length.
void Grace() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

TEST(RwLockTest, SharedHoldsCountReadersAndTheLastReleaseFreesTheLock) {
    RwLockRecord lock;
    EXPECT_EQ(Look(lock).state, Free);
    ASSERT_TRUE(AcquireRwLock(lock, Shared));
    Snapshot s = Look(lock);
    EXPECT_EQ(s.state, Shared);
    EXPECT_EQ(s.readerCount, 1);
    ASSERT_TRUE(AcquireRwLock(lock, Shared));  // a second reader does not wait
    EXPECT_EQ(Look(lock).readerCount, 2);

    ReleaseRwLock(lock);
    s = Look(lock);
    EXPECT_EQ(s.state, Shared);
    EXPECT_EQ(s.readerCount, 1);
    // Only the release that brings the count to zero sets the event; with one reader left a
    // waiting writer must stay asleep.
    EXPECT_FALSE(s.freeSignalled);

    ReleaseRwLock(lock);
    s = Look(lock);
    EXPECT_EQ(s.state, Free);
    EXPECT_EQ(s.readerCount, 0);
    EXPECT_TRUE(s.freeSignalled);
}

TEST(RwLockTest, ReleaseOfAFreeLockChangesNothing) {
    RwLockRecord lock;
    ReleaseRwLock(lock);
    Snapshot s = Look(lock);
    EXPECT_EQ(s.state, Free);
    EXPECT_EQ(s.readerCount, 0);
    // The event starts unsignalled, so a release that wrongly took effect would show here.
    EXPECT_FALSE(s.freeSignalled);
    // Free is not a mode to acquire; the call returns before it takes `guardMutex` or looks at the
    // state.
    EXPECT_FALSE(AcquireRwLock(lock, Free));
    EXPECT_EQ(Look(lock).state, Free);
}

TEST(RwLockTest, WriterWaitsForEveryReader) {
    RwLockRecord lock;
    ASSERT_TRUE(AcquireRwLock(lock, Shared));
    ASSERT_TRUE(AcquireRwLock(lock, Shared));
    std::atomic<bool> writerIn{false};
    std::thread writer([&] {
        AcquireRwLock(lock, Exclusive);
        writerIn = true;
        ReleaseRwLock(lock);
    });
    ASSERT_TRUE(WaitUntilAnAcquirerWaits(lock));
    Grace();
    EXPECT_FALSE(writerIn);
    // The count goes from 2 to 1 and the state stays Shared, so the writer sleeps on.
    ReleaseRwLock(lock);
    Grace();
    EXPECT_FALSE(writerIn);
    ReleaseRwLock(lock);
    writer.join();
    EXPECT_TRUE(writerIn);
    EXPECT_EQ(Look(lock).state, Free);
}

TEST(RwLockTest, WaitingWriterHoldsBackLaterReaders) {
    RwLockRecord lock;
    ASSERT_TRUE(AcquireRwLock(lock, Shared));
    std::mutex orderMutex;
    std::vector<std::string> order;
    auto note = [&](const char* who) {
        std::lock_guard<std::mutex> l(orderMutex);
        order.push_back(who);
    };
    std::thread writer([&] {
        AcquireRwLock(lock, Exclusive);
        // Noted before the release, while the reader still cannot get in, so the order of the
        // notes is the order of admission.
        note("writer");
        ReleaseRwLock(lock);
    });
    ASSERT_TRUE(WaitUntilAnAcquirerWaits(lock));
    std::atomic<bool> readerIn{false};
    std::thread reader([&] {
        AcquireRwLock(lock, Shared);
        readerIn = true;
        note("reader");
        Snapshot s = Look(lock);
        EXPECT_EQ(s.state, Shared);
        // A count of 1 means the first reader's hold was gone before this one was granted.
        EXPECT_EQ(s.readerCount, 1);
        ReleaseRwLock(lock);
    });
    Grace();
    // A reader-preferring lock would have let the second reader join the first one by now.
    EXPECT_FALSE(readerIn);
    ReleaseRwLock(lock);
    writer.join();
    reader.join();
    ASSERT_EQ(order.size(), 2u);
    EXPECT_EQ(order[0], "writer");
    EXPECT_EQ(order[1], "reader");
}

TEST(RwLockTest, ReaderWaitsForTheWriter) {
    RwLockRecord lock;
    ASSERT_TRUE(AcquireRwLock(lock, Exclusive));
    EXPECT_EQ(Look(lock).state, Exclusive);
    std::atomic<bool> readerIn{false};
    Snapshot seen{};
    std::thread reader([&] {
        AcquireRwLock(lock, Shared);
        // A plain struct suffices, since the main thread reads it only after the join.
        seen = Look(lock);
        readerIn = true;
        ReleaseRwLock(lock);
    });
    ASSERT_TRUE(WaitUntilAnAcquirerWaits(lock));
    Grace();
    EXPECT_FALSE(readerIn);
    ReleaseRwLock(lock);
    reader.join();
    EXPECT_EQ(seen.state, Shared);
    EXPECT_EQ(seen.readerCount, 1);
}

TEST(RwLockTest, WritersAreAloneAndReadersShareUnderLoad) {
    RwLockRecord lock;
    std::atomic<int> readers{0};
    std::atomic<int> writers{0};
    std::atomic<bool> broken{false};
    long guarded = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                // A quarter of the turns write, shifted by thread: for t = 1 they are i = 3, 7,
                // ... 499, which is 125 of 500.
                bool write = (i + t) % 4 == 0;
                ASSERT_TRUE(AcquireRwLock(lock, write ? Exclusive : Shared));
                if (write) {
                    // Both sides raise their own counter before they read the other's, so when a
                    // reader and a writer overlap here at least one of them sees it.
                    if (writers.fetch_add(1) != 0 || readers.load() != 0) broken = true;
                    // Deliberately not atomic: the exclusive hold alone protects it, and a lost
                    // increment would leave the total below 8 * 125 = 1000.
                    ++guarded;
                    writers.fetch_sub(1);
                } else {
                    readers.fetch_add(1);
                    if (writers.load() != 0) broken = true;
                    readers.fetch_sub(1);
                }
                ReleaseRwLock(lock);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_FALSE(broken);
    EXPECT_EQ(guarded, 8 * 125);
    EXPECT_EQ(Look(lock).state, Free);
}

}  // namespace
