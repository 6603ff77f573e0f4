#include "monitor_socket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "loopback_test_util.h"
#include "net_server.h"

namespace {

// Counts the calls per socket and lets a test act inside a call.
class Recorder : public CNetObject {
public:
    void OnSocketEvent(CSocketEx* socket, bool readable, bool, bool) override {
        std::lock_guard<std::mutex> hold(lock);
        ++calls[socket];
        if (readable) ++readableCalls[socket];
        if (inside) inside(socket);
    }
    uint32_t MsUntilCheck(CSocketEx*) override { return 5; }
    std::mutex lock;
    std::map<CSocketEx*, int> calls, readableCalls;
    std::function<void(CSocketEx*)> inside;
    int Calls(CSocketEx* s) {
        std::lock_guard<std::mutex> hold(lock);
        return calls[s];
    }
};

struct Connected {
    CSocketEx socket;
    int peer = -1;
    Connected() { loopback::ConnectedPair(socket.m_hSocket, peer); }
    ~Connected() { ::close(peer); }
};

// A socket whose check comes due every 5 ms is reported each time without readiness, and
// reported readable once bytes wait.
TEST(MonitorSocket, ASocketIsReportedWhenItsCheckIsDueAndWhenItIsReadable) {
    Connected a;
    Recorder handler;
    CMonitorSocket monitor;
    monitor.SetHandler(&handler);
    monitor.Add(&a.socket);
    ASSERT_TRUE(monitor.StartThread());
    EXPECT_TRUE(loopback::WaitFor([&] { return handler.Calls(&a.socket) >= 3; }));
    {
        std::lock_guard<std::mutex> hold(handler.lock);
        EXPECT_EQ(handler.readableCalls[&a.socket], 0);
    }
    loopback::SendAll(a.peer, "x");
    EXPECT_TRUE(loopback::WaitFor([&] {
        std::lock_guard<std::mutex> hold(handler.lock);
        return handler.readableCalls[&a.socket] > 0;
    }));
    EXPECT_TRUE(monitor.StopThread(CMonitorSocket::kInfinite));
    EXPECT_FALSE(monitor.HasThread());
}

TEST(MonitorSocket, ASocketWithoutDescriptorIsNeverReported) {
    CSocketEx none;
    Connected a;
    Recorder handler;
    CMonitorSocket monitor;
    monitor.SetHandler(&handler);
    monitor.Add(&none);
    monitor.Add(&a.socket);
    monitor.StartThread();
    // Passes have run over both sockets: the one with a descriptor was reported in each.
    ASSERT_TRUE(loopback::WaitFor([&] { return handler.Calls(&a.socket) >= 3; }));
    monitor.StopThread(CMonitorSocket::kInfinite);
    EXPECT_EQ(handler.Calls(&none), 0);
}

// A socket added inside a call is watched from then on, without waiting for anything else to
// happen on the monitor: its due check comes, and so does its readiness.
TEST(MonitorSocket, ASocketAddedInsideACallIsWatchedAtOnce) {
    Connected a, b;
    Recorder handler;
    CMonitorSocket monitor;
    std::atomic<int> pass{0};
    std::atomic<bool> added{false};
    handler.inside = [&](CSocketEx* s) {
        if (s == &a.socket && ++pass == 2) {
            monitor.Add(&b.socket);
            added = true;
        }
    };
    monitor.SetHandler(&handler);
    monitor.Add(&a.socket);
    monitor.StartThread();
    ASSERT_TRUE(loopback::WaitFor([&] { return added.load(); }));
    EXPECT_TRUE(loopback::WaitFor([&] { return handler.Calls(&b.socket) >= 2; }));
    loopback::SendAll(b.peer, "x");
    EXPECT_TRUE(loopback::WaitFor([&] {
        std::lock_guard<std::mutex> hold(handler.lock);
        return handler.readableCalls[&b.socket] > 0;
    }));
    monitor.StopThread(CMonitorSocket::kInfinite);
    EXPECT_EQ(monitor.SocketCount(), 2u);
}

// Sockets handed over from another thread while the poll thread runs are taken in without a new
// thread, and a socket taken out is reported no more.
TEST(MonitorSocket, SocketsHandedOverFromAnotherThreadJoinTheRunningThread) {
    Connected a, b;
    Recorder handler;
    CMonitorSocket monitor;
    monitor.SetHandler(&handler);
    ASSERT_TRUE(monitor.StartThread());
    monitor.Add(&a.socket);
    monitor.Add(&b.socket);
    EXPECT_EQ(monitor.SocketCount(), 2u);
    EXPECT_TRUE(
        loopback::WaitFor([&] { return handler.Calls(&a.socket) > 0 && handler.Calls(&b.socket) > 0; }));
    EXPECT_EQ(monitor.ThreadsStarted(), 1);
    monitor.Remove(&a.socket);  // from this thread: the poll thread stops and starts again
    EXPECT_EQ(monitor.SocketCount(), 1u);
    EXPECT_EQ(a.socket.m_pMonitor, nullptr);
    const int callsOfA = handler.Calls(&a.socket), callsOfB = handler.Calls(&b.socket);
    loopback::SendAll(a.peer, "x");
    // Several of b's checks later, a has had no call.
    EXPECT_TRUE(loopback::WaitFor([&] { return handler.Calls(&b.socket) >= callsOfB + 5; }));
    EXPECT_EQ(handler.Calls(&a.socket), callsOfA);
    monitor.StopThread(CMonitorSocket::kInfinite);
}

TEST(MonitorSocket, SetHandlerWhileRunningStartsANewThread) {
    Connected a;
    Recorder first, second;
    CMonitorSocket monitor;
    monitor.SetHandler(&first);
    monitor.Add(&a.socket);
    monitor.StartThread();
    ASSERT_TRUE(loopback::WaitFor([&] { return first.Calls(&a.socket) > 0; }));
    monitor.SetHandler(&second);
    EXPECT_EQ(monitor.ThreadsStarted(), 2);
    EXPECT_TRUE(monitor.HasThread());
    EXPECT_TRUE(loopback::WaitFor([&] { return second.Calls(&a.socket) > 0; }));
    int firstCalls = first.Calls(&a.socket);
    // Several passes of the new thread later, the old handler has had no call.
    int secondCalls = second.Calls(&a.socket);
    EXPECT_TRUE(loopback::WaitFor([&] { return second.Calls(&a.socket) >= secondCalls + 3; }));
    EXPECT_EQ(first.Calls(&a.socket), firstCalls);
}

TEST(MonitorSocket, AStopThatTimesOutCompletesOnALaterCall) {
    Connected a;
    Recorder handler;
    std::atomic<bool> release{false}, inCall{false};
    handler.inside = [&](CSocketEx*) {
        inCall = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    CMonitorSocket monitor;
    monitor.SetHandler(&handler);
    monitor.Add(&a.socket);
    monitor.StartThread();
    ASSERT_TRUE(loopback::WaitFor([&] { return inCall.load(); }));
    EXPECT_FALSE(monitor.StopThread(10));
    EXPECT_TRUE(monitor.HasThread());
    release = true;
    EXPECT_TRUE(monitor.StopThread(CMonitorSocket::kInfinite));
    EXPECT_FALSE(monitor.HasThread());
}

// Tells when the thread that first used it has ended (thread-local objects are destroyed then).
struct ThreadEnd {
    std::atomic<bool>* ended = nullptr;
    ~ThreadEnd() {
        if (ended) ended->store(true);
    }
};

// The stop returns once the thread has ended, its thread-local objects destroyed: nothing of it
// runs on while the process ends.
TEST(MonitorSocket, AStopFromAnotherThreadReturnsOnceTheThreadHasEnded) {
    Connected a;
    Recorder handler;
    std::atomic<bool> called{false}, threadEnded{false};
    handler.inside = [&](CSocketEx*) {
        thread_local ThreadEnd end;
        end.ended = &threadEnded;
        called = true;
    };
    CMonitorSocket monitor;
    monitor.SetHandler(&handler);
    monitor.Add(&a.socket);
    ASSERT_TRUE(monitor.StartThread());
    ASSERT_TRUE(loopback::WaitFor([&] { return called.load(); }));
    ASSERT_TRUE(monitor.StopThread(CMonitorSocket::kInfinite));
    EXPECT_TRUE(threadEnded.load());
}

TEST(MonitorSocket, AHandlerMayDeleteItsOwnMonitor) {
    Connected a;
    Recorder handler;
    auto* monitor = new CMonitorSocket;
    std::atomic<bool> deleted{false}, threadEnded{false};
    std::atomic<int> callsAfter{0};
    handler.inside = [&](CSocketEx*) {
        if (deleted) {
            ++callsAfter;
            return;
        }
        thread_local ThreadEnd end;
        end.ended = &threadEnded;
        EXPECT_TRUE(monitor->StopThread(CMonitorSocket::kInfinite));  // retires at once, no wait
        monitor->RemoveAll();
        delete monitor;
        deleted = true;
    };
    monitor->SetHandler(&handler);
    monitor->Add(&a.socket);
    monitor->StartThread();
    ASSERT_TRUE(loopback::WaitFor([&] { return deleted.load(); }));
    // The retired thread has ended without another call.
    ASSERT_TRUE(loopback::WaitFor([&] { return threadEnded.load(); }));
    EXPECT_EQ(callsAfter.load(), 0);
}

// Asks for one time check at a set moment and records when each call comes.
class DeadlineHandler : public CNetObject {
public:
    using Clock = std::chrono::steady_clock;
    explicit DeadlineHandler(int dueInMs) : start(Clock::now()) {
        if (dueInMs >= 0) due = start + std::chrono::milliseconds(dueInMs);
    }
    void OnSocketEvent(CSocketEx*, bool readable, bool, bool) override {
        std::lock_guard<std::mutex> hold(lock);
        calls.push_back({Clock::now() - start, readable});
        if (!readable) due.reset();  // the check was made
        changed.notify_all();
    }
    uint32_t MsUntilCheck(CSocketEx*) override {
        std::lock_guard<std::mutex> hold(lock);
        ++waits;
        changed.notify_all();
        if (!due) return CMonitorSocket::kInfinite;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now()).count();
        return left <= 0 ? 0 : static_cast<uint32_t>(left);
    }
    struct Call {
        Clock::duration at;
        bool readable;
    };
    std::vector<Call> Calls() {
        std::lock_guard<std::mutex> hold(lock);
        return calls;
    }
    // Waits up to `ms` for the condition on the calls and the number of passes begun.
    template <typename Condition>
    bool WaitUntil(int ms, Condition condition) {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, std::chrono::milliseconds(ms), [&] { return condition(calls, waits); });
    }
    const Clock::time_point start;
    std::mutex lock;
    std::condition_variable changed;
    std::optional<Clock::time_point> due;
    std::vector<Call> calls;
    int waits = 0;  // passes that asked for the next check, each before waiting in poll()
};

struct DeadlineCase {
    const char* name;
    int dueInMs;  // -1: no time check at all
};

class MonitorDeadline : public ::testing::TestWithParam<DeadlineCase> {};

// A pass comes for readiness or a due check and for nothing else: a quiet socket with no check
// due keeps its thread asleep (longer than any fixed pass interval would allow), and a check
// comes once, not before its time.
TEST_P(MonitorDeadline, AQuietSocketGetsAPassOnlyWhenItsCheckIsDue) {
    const DeadlineCase& c = GetParam();
    Connected a;
    DeadlineHandler handler(c.dueInMs);
    CMonitorSocket monitor;
    monitor.SetHandler(&handler);
    monitor.Add(&a.socket);
    ASSERT_TRUE(monitor.StartThread());
    const size_t expected = c.dueInMs >= 0 ? 1u : 0u;
    using Calls = std::vector<DeadlineHandler::Call>;
    // The thread waits in poll() with its check asked for (and made, when one is due)...
    ASSERT_TRUE(handler.WaitUntil(loopback::kWaitMs, [&](const Calls& calls, int waits) {
        return waits >= static_cast<int>(expected) + 1 && calls.size() == expected;
    }));
    // ...and no further pass comes for longer than any fixed pass interval would allow.
    EXPECT_FALSE(handler.WaitUntil(1100, [&](const Calls& calls, int) { return calls.size() > expected; }));
    std::vector<DeadlineHandler::Call> calls = handler.Calls();
    ASSERT_EQ(calls.size(), expected);
    if (c.dueInMs >= 0) {
        EXPECT_GE(calls[0].at, std::chrono::milliseconds(c.dueInMs));
        EXPECT_FALSE(calls[0].readable);
    }
    // Readiness still wakes the thread at once.
    loopback::SendAll(a.peer, "x");
    EXPECT_TRUE(loopback::WaitFor([&] {
        std::vector<DeadlineHandler::Call> now = handler.Calls();
        return !now.empty() && now.back().readable;
    }));
    EXPECT_TRUE(monitor.StopThread(CMonitorSocket::kInfinite));
}

INSTANTIATE_TEST_SUITE_P(Cases, MonitorDeadline,
                         ::testing::Values(DeadlineCase{"no_check", -1}, DeadlineCase{"check_at_300ms", 300},
                                           DeadlineCase{"check_at_once", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
