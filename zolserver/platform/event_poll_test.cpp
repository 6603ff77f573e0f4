#include "platform/event_poll.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "scoped_global.h"

namespace platform {
namespace {

// A pair of connected descriptors, closed at the end.
struct SocketPair {
    int fd[2] = {-1, -1};
    SocketPair() { ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd); }
    ~SocketPair() {
        for (int f : fd) {
            if (f >= 0) ::close(f);
        }
    }
};

// Only the thread that recorded itself adds, changes, removes and waits: a call from another
// thread ends the process, naming the call.
TEST(EventPollThreadCheck, EveryCallButWakeFromAnotherThreadEndsTheProcess) {
    if (!kThreadChecks) GTEST_SKIP() << "this build has no thread checks";
    // The death test's process starts afresh, not as a fork of one that runs threads.
    testing_support::ScopedGlobal<std::string> style(::testing::GTEST_FLAG(death_test_style), "threadsafe");
    struct Case {
        const char* call;
        std::function<void(EventPoll&, int)> touch;
    } const cases[] = {
        {"EventPoll::Add", [](EventPoll& p, int fd) { p.Add(fd, EPOLLIN, 1); }},
        {"EventPoll::Change", [](EventPoll& p, int fd) { p.Change(fd, EPOLLOUT, 1); }},
        {"EventPoll::Remove", [](EventPoll& p, int fd) { p.Remove(fd); }},
        {"EventPoll::Wait",
         [](EventPoll& p, int) {
             epoll_event events[4];
             bool woken = false;
             p.Wait(events, 4, 0, woken);
         }},
    };
    for (const Case& c : cases) {
        EXPECT_DEATH(
            {
                SocketPair pair;
                EventPoll poll;
                poll.ServeFromThisThread();
                poll.Add(pair.fd[0], EPOLLIN, 1);
                std::thread other([&] { c.touch(poll, pair.fd[0]); });
                other.join();
            },
            std::string("thread check: ") + c.call + " called on thread")
            << c.call;
    }
}

// Wake is for every thread; the serving thread's own calls pass the check.
TEST(EventPollThreadCheck, WakeFromAnotherThreadEndsTheServingThreadsWait) {
    SocketPair pair;
    EventPoll poll;
    ASSERT_TRUE(poll.ok());
    poll.ServeFromThisThread();
    ASSERT_TRUE(poll.Add(pair.fd[0], EPOLLIN, 7));
    std::thread other([&] { poll.Wake(); });
    epoll_event events[4];
    bool woken = false;
    EXPECT_EQ(poll.Wait(events, 4, 60000, woken), 0);
    EXPECT_TRUE(woken);
    other.join();
    ASSERT_EQ(::write(pair.fd[1], "x", 1), 1);
    EXPECT_EQ(poll.Wait(events, 4, 60000, woken), 1);
    EXPECT_FALSE(woken);
    EXPECT_EQ(events[0].data.u64, 7u);
    EXPECT_TRUE(poll.Change(pair.fd[0], 0, 7));
    poll.Remove(pair.fd[0]);
}

}  // namespace
}  // namespace platform
