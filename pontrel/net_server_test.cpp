#include "net_server.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "loopback_test_util.h"
#include "relay_environment.h"
#include "tick.h"

namespace {

// A server that records the handler calls; what it does otherwise is the default's.
class RecordingServer : public CNetServer {
public:
    ~RecordingServer() override { Close(); }
    ConnectionVerdict OnAccept(CSocketEx* s, CMonitorSocket** slot) override {
        ++accepts;
        std::lock_guard<std::mutex> hold(lock);
        sockets.push_back(s);
        return refuse ? GiveUpConnection : CNetServer::OnAccept(s, slot);
    }
    ConnectionVerdict OnReceive(CSocketEx* s, int n) override {
        ++receives;
        received += n;
        return CNetServer::OnReceive(s, n);
    }
    void OnClose(CSocketEx* s) override {
        ++closes;
        CNetServer::OnClose(s);
    }
    ConnectionVerdict OnIdle(CSocketEx* s) override {
        ++idles;
        return keepIdle ? KeepConnection : CNetServer::OnIdle(s);
    }
    CSocketEx* Socket(size_t i) {
        std::lock_guard<std::mutex> hold(lock);
        return i < sockets.size() ? sockets[i] : nullptr;
    }
    std::atomic<int> accepts{0}, receives{0}, closes{0}, idles{0}, received{0};
    std::atomic<bool> refuse{false}, keepIdle{false};
    std::mutex lock;
    std::vector<CSocketEx*> sockets;
};

TEST(NetServer, AClientThatConnectsAndClosesIsFreed) {
    RecordingServer server;
    ASSERT_TRUE(server.Listen(0));
    ASSERT_NE(server.m_wPort, 0);
    int client = loopback::Connect(server.m_wPort);
    ASSERT_TRUE(loopback::WaitFor([&] { return server.SocketCount() == 1; }));
    ::close(client);
    ASSERT_TRUE(loopback::WaitFor([&] { return server.closes == 1 && server.SocketCount() == 0; }));
    EXPECT_EQ(server.receives, 0);
    EXPECT_EQ(server.MonitorCount(), server.PollThreads) << "the poll threads stay for the next clients";
}

// A process held to some cores gets one poll thread for each of them.
TEST(NetServer, PollThreadsFollowTheCoresTheProcessMayRunOn) {
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    std::vector<int> usable;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &all)) usable.push_back(c);
    ASSERT_FALSE(usable.empty());
    {
        RecordingServer server;
        EXPECT_EQ(server.PollThreads, usable.size());
    }
    // The mask is this thread's; it is put back however the checks end.
    struct Restore {
        cpu_set_t mask;
        ~Restore() { ::sched_setaffinity(0, sizeof mask, &mask); }
    } restore{all};
    for (size_t count : {size_t{1}, std::min<size_t>(2, usable.size())}) {
        cpu_set_t some;
        CPU_ZERO(&some);
        for (size_t i = 0; i < count; ++i) CPU_SET(usable[i], &some);
        ASSERT_EQ(::sched_setaffinity(0, sizeof some, &some), 0);
        RecordingServer server;
        EXPECT_EQ(server.PollThreads, count);
        ASSERT_TRUE(server.Listen(0));
        EXPECT_EQ(server.MonitorCount(), count);
    }
}

// Connections go to the monitor with the fewest sockets: a burst is spread evenly over the poll
// threads, each serving several connections.
TEST(NetServer, ConnectionsAreSpreadEvenlyOverThePollThreads) {
    RecordingServer server;
    server.PollThreads = 3;
    ASSERT_TRUE(server.Listen(0));
    ASSERT_EQ(server.MonitorCount(), 3u);
    std::vector<int> clients;
    for (int i = 0; i < 9; ++i) clients.push_back(loopback::Connect(server.m_wPort));
    ASSERT_TRUE(loopback::WaitFor([&] { return server.SocketCount() == 9; }));
    {
        std::lock_guard<std::mutex> hold(server.m_csMonitors);
        for (CMonitorSocket* monitor : server.m_monitors) EXPECT_EQ(monitor->SocketCount(), 3u);
    }
    // Each is served: bytes from every client reach OnReceive.
    for (int c : clients) ASSERT_TRUE(loopback::SendAll(c, "x"));
    EXPECT_TRUE(loopback::WaitFor([&] { return server.received == 9; }));
    for (int c : clients) ::close(c);
    EXPECT_TRUE(loopback::WaitFor([&] { return server.closes == 9 && server.SocketCount() == 0; }));
}

TEST(NetServer, ReceivedBytesReachOnReceiveAndAreDrainedInPieces) {
    RecordingServer server;
    ASSERT_TRUE(server.Listen(0));
    int client = loopback::Connect(server.m_wPort);
    ASSERT_TRUE(loopback::SendAll(client, std::string(10000, 'a')));
    // The default handler reads at most 4096 bytes a call.
    EXPECT_TRUE(loopback::WaitFor([&] { return server.receives >= 3; }));
    ::close(client);
    EXPECT_TRUE(loopback::WaitFor([&] { return server.closes == 1; }));
}

TEST(NetServer, ARefusedClientSeesItsConnectionClosed) {
    RecordingServer server;
    server.refuse = true;
    ASSERT_TRUE(server.Listen(0));
    int client = loopback::Connect(server.m_wPort);
    std::string rest;
    EXPECT_TRUE(loopback::ReadToEnd(client, rest));
    EXPECT_EQ(server.SocketCount(), 0u);
    EXPECT_EQ(server.closes, 0);
    ::close(client);
}

TEST(NetServer, ListenOnAPortAnotherSocketHoldsFails) {
    uint16_t port = 0;
    int holder = loopback::Listen(port);
    CNetServer server;
    EXPECT_FALSE(server.Listen(port));
    EXPECT_EQ(server.m_listenSocket.m_hSocket, -1);
    EXPECT_FALSE(server.m_listenMonitor.HasThread());
    ::close(holder);
}

TEST(NetServer, ASecondListenDropsEveryConnectionWithoutOnClose) {
    RecordingServer server;
    ASSERT_TRUE(server.Listen(0));
    int client = loopback::Connect(server.m_wPort);
    ASSERT_TRUE(loopback::WaitFor([&] { return server.SocketCount() == 1; }));
    ASSERT_TRUE(server.Listen(0));
    EXPECT_EQ(server.SocketCount(), 0u);
    EXPECT_EQ(server.closes, 0);
    std::string rest;
    EXPECT_TRUE(loopback::ReadToEnd(client, rest));
    ::close(client);
}

TEST(NetServer, ACloseRequestEndsTheConnectionWithoutReadingWhatWaits) {
    RecordingServer server;
    server.IdleTimeoutMs = 0;
    ASSERT_TRUE(server.Listen(0));
    int client = loopback::Connect(server.m_wPort);
    ASSERT_TRUE(loopback::WaitFor([&] { return server.Socket(0) != nullptr && server.SocketCount() == 1; }));
    // Stop every poll thread (the socket may still wait to be taken in by its own, so it is not
    // known yet which one), set the flag and leave data waiting, then let them run again.
    CSocketEx* socket = server.Socket(0);
    {
        std::lock_guard<std::mutex> hold(server.m_csMonitors);
        for (CMonitorSocket* monitor : server.m_monitors)
            ASSERT_TRUE(monitor->StopThread(CMonitorSocket::kInfinite));
        loopback::SendAll(client, "data");
        pollfd waiting{socket->m_hSocket, POLLIN, 0};
        ASSERT_EQ(::poll(&waiting, 1, loopback::kWaitMs), 1);
        socket->m_bCloseRequested = true;
        for (CMonitorSocket* monitor : server.m_monitors) ASSERT_TRUE(monitor->StartThread());
    }
    std::string rest;
    EXPECT_TRUE(loopback::ReadToEnd(client, rest));
    EXPECT_TRUE(loopback::WaitFor([&] { return server.closes == 1; }));
    EXPECT_EQ(server.receives, 0);
    ::close(client);
}

struct IdleCase {
    const char* name;
    uint32_t idleMs;
    uint32_t tickBias;  // places the wrap of the tick count inside the wait
    bool expectClosed;
};

class NetServerIdle : public ::testing::TestWithParam<IdleCase> {};

TEST_P(NetServerIdle, AQuietConnectionIsClosedOnlyWhenTheIdleCheckIsOn) {
    const IdleCase& c = GetParam();
    RelayEnvironment environment;
    environment.tickBias = c.tickBias ? c.tickBias - GetTickCount() : 0;
    ScopedRelayEnvironment shifted(std::move(environment));
    RecordingServer server;
    server.IdleTimeoutMs = c.idleMs;
    ASSERT_TRUE(server.Listen(0));
    int client = loopback::Connect(server.m_wPort);
    auto start = std::chrono::steady_clock::now();
    if (c.expectClosed) {
        std::string rest;
        EXPECT_TRUE(loopback::ReadToEnd(client, rest));
        auto quiet = std::chrono::steady_clock::now() - start;
        EXPECT_GE(quiet, std::chrono::milliseconds(c.idleMs - 20));
        EXPECT_EQ(server.idles, 1);
    } else {
        EXPECT_TRUE(loopback::StaysQuiet(client, 300));
        EXPECT_EQ(server.idles, 0);
    }
    ::close(client);
}

INSTANTIATE_TEST_SUITE_P(Cases, NetServerIdle,
                         ::testing::Values(IdleCase{"off", 0, 0, false}, IdleCase{"on", 150, 0, true},
                                           // The tick passes 0xFFFFFFFF about 60 ms into the quiet time.
                                           IdleCase{"across_the_wrap", 150, 0xFFFFFFFFu - 60, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NetServer, AnIdleHandlerThatKeepsTheConnectionIsAskedAgain) {
    RecordingServer server;
    server.IdleTimeoutMs = 50;
    server.keepIdle = true;
    ASSERT_TRUE(server.Listen(0));
    int client = loopback::Connect(server.m_wPort);
    EXPECT_TRUE(loopback::WaitFor([&] { return server.idles >= 3; }));
    EXPECT_EQ(server.closes, 0);
    ::close(client);
}

// The process's threads, by their ids.
std::set<std::string> Threads() {
    std::set<std::string> ids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ids.insert(entry.path().filename().string());
    return ids;
}

// Close returns once every poll thread of the server has ended (the relay's stop, before the
// process ends): none is left over that was not there before the server listened.
TEST(NetServer, CloseReturnsOnceEveryPollThreadHasEnded) {
    const std::set<std::string> before = Threads();
    RecordingServer server;
    server.PollThreads = 3;
    ASSERT_TRUE(server.Listen(0));
    int client = loopback::Connect(server.m_wPort);
    ASSERT_TRUE(loopback::WaitFor([&] { return server.SocketCount() == 1; }));
    EXPECT_GE(Threads().size(), before.size() + 4);
    server.Close();
    for (const std::string& id : Threads()) EXPECT_TRUE(before.count(id)) << "thread " << id << " runs on";
    ::close(client);
}

TEST(NetServer, CloseWhileAClosePathWaitsForTheLockFinishes) {
    RecordingServer server;
    // A poll thread for each connection, however few cores the process may use: a close path
    // that waits for the lock holds up the other connections of its thread.
    server.PollThreads = 8;
    ASSERT_TRUE(server.Listen(0));
    std::vector<int> clients;
    for (int i = 0; i < 8; ++i) clients.push_back(loopback::Connect(server.m_wPort));
    ASSERT_TRUE(loopback::WaitFor([&] { return server.SocketCount() == 8; }));
    std::unique_lock<std::mutex> hold(server.m_csMonitors);
    for (int c : clients) ::close(c);
    // Past OnClose, each close path goes on to take the lock: they all wait for it now.
    ASSERT_TRUE(loopback::WaitFor([&] { return server.closes == 8; }));
    hold.unlock();
    server.Close();
    EXPECT_EQ(server.MonitorCount(), 0u);
    EXPECT_EQ(server.SocketCount(), 0u);
}

}  // namespace
