#include "platform/event_loop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "scoped_global.h"

namespace platform {
namespace {

using Clock = EventLoop::Clock;
using TimePoint = EventLoop::TimePoint;

// A client whose calls the test gives, and which notes the thread of each.
struct TestClient : EventLoop::Client {
    std::function<void(std::uint64_t, std::uint32_t)> event = [](std::uint64_t, std::uint32_t) {};
    std::function<void(std::uint64_t)> notice = [](std::uint64_t) {};
    std::function<void(std::uint64_t, TimePoint)> timer = [](std::uint64_t, TimePoint) {};
    TimePoint deadline = EventLoop::kNever;
    std::function<void(TimePoint)> time = [](TimePoint) {};
    std::vector<ThreadId> threads;

    void OnEvent(std::uint64_t data, std::uint32_t events) override {
        threads.push_back(CurrentThreadId());
        event(data, events);
    }
    void OnNotice(std::uint64_t tag) override {
        threads.push_back(CurrentThreadId());
        notice(tag);
    }
    void OnTimer(std::uint64_t tag, TimePoint at) override {
        threads.push_back(CurrentThreadId());
        timer(tag, at);
    }
    TimePoint Deadline() const override { return deadline; }
    void OnTime(TimePoint now) override { time(now); }
};

// Runs the loop on a thread of its own until it stops.
struct LoopThread {
    explicit LoopThread(EventLoop& loop) : thread([&loop] { loop.Run(); }) {}
    ~LoopThread() { thread.join(); }
    std::thread thread;
};

// Notices from several threads reach the client on the loop's thread, each once and in the order
// each thread gave them; work posted runs there too.
TEST(EventLoop, NoticesAndPostedWorkFromOtherThreadsRunOnTheLoopsThread) {
    TestClient client;
    EventLoop loop(client);
    ASSERT_TRUE(loop.ok());
    constexpr int kThreads = 4;
    constexpr std::uint64_t kEach = 2000;
    std::vector<std::vector<std::uint64_t>> seen(kThreads);
    std::uint64_t total = 0;
    client.notice = [&](std::uint64_t tag) {
        seen[tag >> 32].push_back(tag & 0xFFFFFFFFu);
        if (++total == kThreads * kEach) loop.Stop();
    };
    ThreadId postedOn = 0;
    {
        LoopThread running(loop);
        loop.Post([&] { postedOn = CurrentThreadId(); });
        std::vector<std::thread> givers;
        for (std::uint64_t t = 0; t < kThreads; ++t) {
            givers.emplace_back([&loop, t] {
                for (std::uint64_t i = 0; i < kEach; ++i) loop.Notify(t << 32 | i);
            });
        }
        for (std::thread& g : givers) g.join();
    }
    EXPECT_NE(postedOn, 0u);
    EXPECT_EQ(postedOn, loop.Thread());
    for (ThreadId t : client.threads) ASSERT_EQ(t, loop.Thread());
    for (const auto& each : seen) {
        ASSERT_EQ(each.size(), kEach);
        for (std::uint64_t i = 0; i < kEach; ++i) ASSERT_EQ(each[i], i);
    }
}

// Timers come due in the order of their deadlines, none before its time.
TEST(EventLoop, TimersComeDueInTheOrderOfTheirDeadlinesAndNotBefore) {
    TestClient client;
    EventLoop loop(client);
    std::vector<std::pair<std::uint64_t, TimePoint>> due;
    client.timer = [&](std::uint64_t tag, TimePoint at) {
        due.emplace_back(tag, Clock::now());
        EXPECT_LE(at, Clock::now());
        if (due.size() == 3) loop.Stop();
    };
    const TimePoint start = Clock::now();
    const TimePoint at[] = {start + std::chrono::milliseconds(60), start + std::chrono::milliseconds(20),
                            start + std::chrono::milliseconds(40)};
    {
        LoopThread running(loop);
        loop.Post([&] {
            for (std::uint64_t i = 0; i < 3; ++i) loop.AddTimer(at[i], i);
        });
    }
    ASSERT_EQ(due.size(), 3u);
    EXPECT_EQ(due[0].first, 1u);
    EXPECT_EQ(due[1].first, 2u);
    EXPECT_EQ(due[2].first, 0u);
    for (const auto& [tag, when] : due) EXPECT_GE(when, at[tag]) << tag;
}

// The client's own deadline ends the loop's wait as a timer would: it is seen long before a timer
// set far later, which would stop the loop otherwise.
TEST(EventLoop, TheClientsOwnDeadlineEndsTheWait) {
    TestClient client;
    EventLoop loop(client);
    const TimePoint start = Clock::now();
    TimePoint seen{};
    client.time = [&](TimePoint now) {
        if (now < client.deadline) return;
        seen = now;
        client.deadline = EventLoop::kNever;
        loop.Stop();
    };
    client.timer = [&](std::uint64_t, TimePoint) { loop.Stop(); };
    {
        LoopThread running(loop);
        loop.Post([&] {
            loop.AddTimer(start + std::chrono::seconds(30), 1);
            client.deadline = start + std::chrono::milliseconds(20);
        });
    }
    EXPECT_GE(seen, start + std::chrono::milliseconds(20));
    EXPECT_LT(seen, start + std::chrono::seconds(30));
}

// A descriptor's events come with the data it was added with.
TEST(EventLoop, ADescriptorsEventsComeWithItsData) {
    int fd[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0);
    TestClient client;
    EventLoop loop(client);
    std::string read;
    client.event = [&](std::uint64_t data, std::uint32_t events) {
        EXPECT_EQ(data, 42u);
        EXPECT_TRUE(events & EPOLLIN);
        char bytes[16];
        const long n = ::read(fd[0], bytes, sizeof bytes);
        if (n > 0) read.append(bytes, static_cast<std::size_t>(n));
        if (read == "ping") {
            loop.Remove(fd[0]);
            loop.Stop();
        }
    };
    {
        LoopThread running(loop);
        loop.Post([&] {
            EXPECT_TRUE(loop.Add(fd[0], EPOLLIN, 42));
            EXPECT_EQ(::write(fd[1], "ping", 4), 4);
        });
    }
    EXPECT_EQ(read, "ping");
    ::close(fd[0]);
    ::close(fd[1]);
}

// Only the loop's thread adds, changes and removes descriptors and sets timers: a call from
// another thread while the loop runs ends the process, naming the call.
TEST(EventLoop, ACallFromAnotherThreadThanTheLoopsEndsTheProcess) {
    if (!kThreadChecks) GTEST_SKIP() << "this build has no thread checks";
    testing_support::ScopedGlobal<std::string> style(::testing::GTEST_FLAG(death_test_style), "threadsafe");
    struct Case {
        const char* call;
        void (*touch)(EventLoop&, int);
    } const cases[] = {
        {"EventPoll::Add", [](EventLoop& l, int fd) { l.Add(fd, EPOLLIN, 1); }},
        {"EventPoll::Change", [](EventLoop& l, int fd) { l.Change(fd, EPOLLOUT, 1); }},
        {"EventPoll::Remove", [](EventLoop& l, int fd) { l.Remove(fd); }},
        {"EventLoop::AddTimer", [](EventLoop& l, int) { l.AddTimer(Clock::now(), 1); }},
    };
    for (const Case& c : cases) {
        EXPECT_DEATH(
            {
                int fd[2];
                ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd);
                TestClient client;
                EventLoop loop(client);
                std::atomic<bool> running{false};
                loop.Post([&] {
                    loop.Add(fd[0], EPOLLIN, 1);
                    running = true;
                });
                LoopThread serving(loop);
                while (!running) std::this_thread::yield();
                c.touch(loop, fd[0]);
                loop.Stop();
            },
            std::string("thread check: ") + c.call + " called on thread")
            << c.call;
    }
}

}  // namespace
}  // namespace platform
