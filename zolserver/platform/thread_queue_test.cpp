/*
 * Checks the queues from both ends: what a poster gets back when a post is refused, and what the
 * owner receives and in which order. Where a second thread takes the messages, StartQueueThread
 * creates its queue before handing out its id, and a promise or flag holds the taker back when the
 * queue must fill first. Results written by a taker are read after its join, which makes plain
 * variables sufficient. Other tests let the test thread post to itself.
 */
#include "platform/thread_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>
#include <vector>

namespace platform {
namespace {

// Starts a thread that makes its queue, reports its id, then serves `body`.
template <typename Body>
std::thread StartQueueThread(ThreadId& id, Body body) {
    std::promise<ThreadId> ready;
    std::future<ThreadId> got = ready.get_future();
    // The promise can only be moved, and setting it changes it, hence the move capture and
    // `mutable`.
    std::thread t([ready = std::move(ready), body]() mutable {
        EnsureThreadQueue();
        ready.set_value(CurrentThreadId());
        body();
    });
    // Blocks until the new thread has its queue, so the caller's first post cannot fail for want
    // of one.
    id = got.get();
    return t;
}

TEST(ThreadQueueTest, ThreadIdsAreDistinctAndNeverZero) {
    std::set<ThreadId> ids;
    ids.insert(CurrentThreadId());
    EXPECT_EQ(CurrentThreadId(), *ids.begin());
    for (int i = 0; i < 4; ++i) {
        // Each thread is joined before the next starts, so the plain set needs no lock. Four of
        // them and the test thread make five ids.
        std::thread([&ids] { ids.insert(CurrentThreadId()); }).join();
    }
    EXPECT_EQ(ids.size(), 5u);
    EXPECT_EQ(ids.count(0), 0u);
}

TEST(ThreadQueueTest, DeliversInOrderWithFullWidthParametersAndPayloads) {
    std::vector<ThreadMessage> got;
    ThreadId id = 0;
    std::thread t = StartQueueThread(id, [&got] {
        ThreadMessage m;
        while (GetThreadMessage(m)) got.push_back(std::move(m));
        // GetThreadMessage returns false for WM_QUIT but still fills the record, which is kept
        // here for checking.
        got.push_back(std::move(m));  // the WM_QUIT itself
    });
    // This is 500000040960, far above the 4294967295 that fits in 32 bits, so a truncated
    // parameter would show.
    const std::uint64_t big = 5000000ull * 100000ull + 40960ull;  // needs more than 32 bits
    // The bytes above 0x7F must arrive unchanged, as a payload is plain bytes whatever their
    // encoding.
    std::string payload = "\xB1\xA8\xBE\xAF data";
    ASSERT_TRUE(PostThreadMessage(id, WM_USER + 107, 0xFFFFFFFFFFFFFFFFull, big, std::move(payload)));
    ASSERT_TRUE(PostThreadMessage(id, WM_USER + 100, 0, 0));
    ASSERT_TRUE(PostThreadMessage(id, WM_QUIT, 0, 0));
    t.join();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].message, WM_USER + 107);
    EXPECT_EQ(got[0].wParam, 0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ(got[0].lParam, big);
    EXPECT_EQ(got[0].payload, "\xB1\xA8\xBE\xAF data");
    EXPECT_EQ(got[0].generation, 0u) << "a plain post carries no generation";
    EXPECT_EQ(got[1].message, WM_USER + 100);
    EXPECT_EQ(got[1].payload, "");
    EXPECT_EQ(got[2].message, WM_QUIT);
}

TEST(ThreadQueueTest, PostToAThreadWithoutQueueFailsAndLeavesThePayload) {
    std::string payload = "keep me";
    // No thread has the number 0, so there is no queue to find. The payload is read after the move
    // on purpose: a refused post must leave it in place.
    EXPECT_FALSE(PostThreadMessage(0, WM_USER, 1, 2, std::move(payload)));
    EXPECT_EQ(payload, "keep me");

    ThreadId ended = 0;
    // The join returns after the thread's thread-local objects are destroyed, so its queue is
    // already unregistered when the next post is made.
    std::thread([&ended] {
        EnsureThreadQueue();
        ended = CurrentThreadId();
    }).join();
    // Its queue went with the thread.
    EXPECT_FALSE(PostThreadMessage(ended, WM_USER, 0, 0, std::move(payload)));
    EXPECT_EQ(payload, "keep me");
}

// A message built by the poster arrives whole, its generation with it; a refused one stays the
// poster's.
TEST(ThreadQueueTest, BuiltMessageKeepsItsGenerationAndStaysWithThePosterWhenRefused) {
    ThreadMessage refused;
    refused.message = WM_USER + 108;
    refused.payload = "keep me";
    refused.generation = 7;
    // std::move only permits the move; the post refuses before it takes anything out.
    EXPECT_FALSE(PostThreadMessage(0, std::move(refused)));
    EXPECT_EQ(refused.payload, "keep me");
    EXPECT_EQ(refused.generation, 7u);

    ThreadMessage got;
    ThreadId id = 0;
    std::thread t = StartQueueThread(id, [&got] {
        ThreadMessage m;
        if (GetThreadMessage(m)) got = std::move(m);
        // Keeps taking until WM_QUIT, so that the thread and its queue still exist when the second
        // post is made.
        while (GetThreadMessage(m)) {
        }
    });
    ThreadMessage sent;
    sent.message = WM_USER + 110;
    sent.wParam = 3;
    sent.lParam = 5000000;
    sent.payload = "text";
    // The largest value, so that a narrower or signed field on the way would show.
    sent.generation = 0xFFFFFFFFu;
    ASSERT_TRUE(PostThreadMessage(id, std::move(sent)));
    ASSERT_TRUE(PostThreadMessage(id, WM_QUIT, 0, 0));
    t.join();
    EXPECT_EQ(got.message, WM_USER + 110);
    EXPECT_EQ(got.wParam, 3u);
    EXPECT_EQ(got.lParam, 5000000u);
    EXPECT_EQ(got.payload, "text");
    EXPECT_EQ(got.generation, 0xFFFFFFFFu);
}

TEST(ThreadQueueTest, FullQueueRefusesPostsButNotAStop) {
    std::promise<void> go;
    std::shared_future<void> started = go.get_future().share();
    std::atomic<std::size_t> taken{0};
    ThreadId id = 0;
    std::thread t = StartQueueThread(id, [started, &taken] {
        // Holds the taker back, so the queue stays exactly full while the refused post and the
        // stop are tried.
        started.wait();
        ThreadMessage m;
        while (GetThreadMessage(m)) ++taken;
    });
    for (std::size_t i = 0; i < kThreadQueueCapacity; ++i) {
        ASSERT_TRUE(PostThreadMessage(id, WM_USER + 1, i, 0)) << i;
    }
    std::string payload(100, 'x');
    EXPECT_FALSE(PostThreadMessage(id, WM_USER + 1, 0, 0, std::move(payload)));
    EXPECT_EQ(payload.size(), 100u);
    // Goes in as message 10001, behind all the others.
    EXPECT_TRUE(PostThreadMessage(id, WM_QUIT, 0, 0));
    go.set_value();
    t.join();
    // Everything queued before the stop was still delivered; the stop itself ends the loop and is
    // not counted.
    EXPECT_EQ(taken.load(), kThreadQueueCapacity);
}

TEST(ThreadQueueTest, ManyPostersLoseNothing) {
    constexpr int kPosters = 8;
    constexpr int kEach = 1000;
    // The sequence number expected next from each poster. Only the consumer touches it while the
    // threads run.
    std::vector<int> next(kPosters, 0);
    bool ordered = true;
    int count = 0;
    ThreadId id = 0;
    std::thread consumer = StartQueueThread(id, [&] {
        ThreadMessage m;
        while (GetThreadMessage(m)) {
            int poster = static_cast<int>(m.wParam);
            // Order is promised for the messages of one poster; how the posters interleave is left
            // open.
            if (static_cast<int>(m.lParam) != next[poster]) ordered = false;
            next[poster] = static_cast<int>(m.lParam) + 1;
            if (m.payload != std::to_string(m.lParam)) ordered = false;
            ++count;
        }
    });
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
        posters.emplace_back([id, p] {
            for (int i = 0; i < kEach; ++i) {
                // Built once per message, not per try: a refused post hands the text back, and the
                // next try sends it again.
                std::string text = std::to_string(i);
                while (!PostThreadMessage(id, WM_USER + 2, p, i, std::move(text))) std::this_thread::yield();
            }
        });
    }
    for (auto& th : posters) th.join();
    // Posted after all posters have been joined, so it stands behind their last messages and cuts
    // none off.
    ASSERT_TRUE(PostThreadMessage(id, WM_QUIT, 0, 0));
    consumer.join();
    EXPECT_EQ(count, kPosters * kEach);
    EXPECT_TRUE(ordered);
}

TEST(ThreadQueueTest, TheTimedWaitTellsAMessageAQuitAndAnEmptyWait) {
    EnsureThreadQueue();
    const ThreadId self = CurrentThreadId();
    ThreadMessage m;
    // A marker value that shows whether the empty wait wrote to the record.
    m.message = 7;
    EXPECT_EQ(GetThreadMessageFor(m, std::chrono::milliseconds(1)), MessageWait::kTimeout);
    EXPECT_EQ(m.message, 7u) << "an empty wait leaves the record alone";

    // A message posted while the thread waits ends the wait, whatever is left of the limit.
    std::thread poster([self] { PostThreadMessage(self, WM_USER + 115, 3, 4, std::string("late")); });
    EXPECT_EQ(GetThreadMessageFor(m, std::chrono::hours(1)), MessageWait::kMessage);
    poster.join();
    EXPECT_EQ(m.message, WM_USER + 115);
    EXPECT_EQ(m.payload, "late");

    ASSERT_TRUE(PostThreadMessage(self, WM_QUIT, 0, 0));
    EXPECT_EQ(GetThreadMessageFor(m, std::chrono::hours(1)), MessageWait::kQuit);
}

bool BelowThree(const ThreadMessage& m) { return m.lParam < 3; }

// The batch's take: what the queue holds at its front, in order, as long as it is accepted and
// not more than asked; what it refuses stays first, and an empty queue gives nothing at once.
TEST(ThreadQueueTest, TakingWhileAcceptedStopsAtTheFirstRefusedAndAtTheLimit) {
    EnsureThreadQueue();
    const ThreadId self = CurrentThreadId();
    std::vector<ThreadMessage> taken;
    EXPECT_EQ(TakeThreadMessagesWhile(taken, 10, BelowThree), 0u);
    EXPECT_TRUE(taken.empty());
    // The last 0 would be accepted by itself, but it stands behind the 3, which must block it.
    for (std::uint64_t i : {0, 1, 2, 3, 0}) {
        ASSERT_TRUE(PostThreadMessage(self, WM_USER, 0, i, std::to_string(i)));
    }
    // One element is already there, so the test can tell appending from overwriting.
    taken.resize(1);
    // Takes 0 and 1 and stops at the limit; the next call takes 2 and stops at the refused 3.
    EXPECT_EQ(TakeThreadMessagesWhile(taken, 2, BelowThree), 2u);
    EXPECT_EQ(TakeThreadMessagesWhile(taken, 10, BelowThree), 1u);
    ASSERT_EQ(taken.size(), 4u) << "added after what was there";
    for (std::uint64_t i = 0; i < 3; ++i) {
        EXPECT_EQ(taken[i + 1].lParam, i);
        EXPECT_EQ(taken[i + 1].payload, std::to_string(i));
    }
    EXPECT_EQ(TakeThreadMessagesWhile(taken, 10, BelowThree), 0u);
    EXPECT_EQ(QueuedMessages(self), 2u);
    ThreadMessage m;
    // Even a wait of zero delivers a message that is already queued.
    ASSERT_EQ(GetThreadMessageFor(m, std::chrono::milliseconds(0)), MessageWait::kMessage);
    EXPECT_EQ(m.lParam, 3u) << "the refused one is still first";
    ASSERT_EQ(GetThreadMessageFor(m, std::chrono::milliseconds(0)), MessageWait::kMessage);
    EXPECT_EQ(m.lParam, 0u);
}

// The notice that a queue has drained comes once, from the thread that takes the messages, when
// the queue holds fewer than asked; at once, from the caller, when it does already.
std::atomic<int> g_drainNotices{0};
std::atomic<ThreadId> g_drainNoticeThread{0};
void CountDrainNotice(std::uint64_t tag) {
    // The notice hands over the tag it was made with. A tag of 1 makes the sum a count of calls.
    g_drainNotices.fetch_add(static_cast<int>(tag));
    g_drainNoticeThread.store(CurrentThreadId());
}

TEST(ThreadQueueTest, ADrainNoticeComesOnceTheQueueHoldsFewerThanAsked) {
    EnsureThreadQueue();
    const ThreadId self = CurrentThreadId();
    g_drainNotices = 0;
    NotifyWhenQueueBelow(self, 1, Notice{CountDrainNotice, 1});
    EXPECT_EQ(g_drainNotices.load(), 1) << "an empty queue is below at once";

    g_drainNotices = 0;
    ThreadId taker = 0;
    std::atomic<bool> take{false};
    // Waits for the flag, so that all ten messages are queued and the notice is recorded before
    // the first is taken.
    std::thread t = StartQueueThread(taker, [&take] {
        while (!take.load()) std::this_thread::yield();
        ThreadMessage m;
        for (int i = 0; i < 10; ++i) GetThreadMessage(m);
    });
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(PostThreadMessage(taker, WM_USER, 0, static_cast<std::uint64_t>(i)));
    EXPECT_EQ(QueuedMessages(taker), 10u);
    // Ten is not below four, so the notice is kept. The takes leave nine, eight and so on; the
    // seventh leaves three and gives it.
    NotifyWhenQueueBelow(taker, 4, Notice{CountDrainNotice, 1});
    EXPECT_EQ(g_drainNotices.load(), 0);
    take = true;
    t.join();
    EXPECT_EQ(QueuedMessages(taker), 0u);
    EXPECT_EQ(g_drainNotices.load(), 1) << "once, not for every message below";
    EXPECT_EQ(g_drainNoticeThread.load(), taker);
}

}  // namespace
}  // namespace platform
