#include "monitor_socket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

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

TEST(MonitorSocket, EverySocketIsReportedInEachPassReadyOrNot) {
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
    Recorder handler;
    CMonitorSocket monitor;
    monitor.SetHandler(&handler);
    monitor.Add(&none);
    monitor.StartThread();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    monitor.StopThread(CMonitorSocket::kInfinite);
    EXPECT_EQ(handler.Calls(&none), 0);
}

TEST(MonitorSocket, ASocketAddedInsideACallIsReportedInTheSamePass) {
    Connected a, b;
    Recorder handler;
    CMonitorSocket monitor;
    std::atomic<int> pass{0}, addedInPass{-1}, bSeenInPass{-1};
    handler.inside = [&](CSocketEx* s) {
        if (s == &a.socket) {
            ++pass;
            if (pass == 2) {
                monitor.Add(&b.socket);
                addedInPass = pass.load();
            }
        } else if (s == &b.socket && bSeenInPass < 0) {
            bSeenInPass = pass.load();
        }
    };
    monitor.SetHandler(&handler);
    monitor.Add(&a.socket);
    monitor.StartThread();
    ASSERT_TRUE(loopback::WaitFor([&] { return bSeenInPass >= 0; }));
    monitor.StopThread(CMonitorSocket::kInfinite);
    EXPECT_EQ(bSeenInPass.load(), addedInPass.load());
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
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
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

TEST(MonitorSocket, AHandlerMayDeleteItsOwnMonitor) {
    Connected a;
    Recorder handler;
    auto* monitor = new CMonitorSocket;
    std::atomic<bool> deleted{false};
    std::atomic<int> callsAfter{0};
    handler.inside = [&](CSocketEx*) {
        if (deleted) {
            ++callsAfter;
            return;
        }
        EXPECT_TRUE(monitor->StopThread(CMonitorSocket::kInfinite));  // retires at once, no wait
        monitor->RemoveAll();
        delete monitor;
        deleted = true;
    };
    monitor->SetHandler(&handler);
    monitor->Add(&a.socket);
    monitor->StartThread();
    ASSERT_TRUE(loopback::WaitFor([&] { return deleted.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(callsAfter.load(), 0);
}

}  // namespace
