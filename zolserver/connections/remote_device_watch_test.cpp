#include "connections/remote_device_watch.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "connections/net_endpoint.h"
#include "log_capture.h"
#include "loopback_pair.h"
#include "platform/environment.h"
#include "program_directory.h"
#include "protocol/command_dictionary.h"
#include "protocol/command_interpreter.h"
#include "scoped_global.h"
#include "temp_dir.h"

namespace {

using testing_support::ReadBytes;
using testing_support::WriteAllBytes;

bool WaitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 3000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

// The peer a watch connects to, on loopback, on a port held for the test: between a stop of its
// listening and the next, nobody else takes it.
class Peer {
public:
    Peer() : listener_(platform::OpenListener("127.0.0.1", held_.port())) {}
    ~Peer() {
        platform::CloseSocket(connection);
        platform::CloseSocket(listener_);
    }
    bool ok() const { return held_.ok() && listener_ != platform::kInvalidSocket; }
    int port() const { return held_.port(); }
    // Nothing listens on the port any more: a connect is refused.
    void StopListening() { platform::CloseSocket(listener_); }
    bool ListenAgain() {
        listener_ = platform::OpenListener("127.0.0.1", held_.port());
        return listener_ != platform::kInvalidSocket;
    }
    // The watch's next connection, within 15 s.
    bool Accept() {
        platform::CloseSocket(connection);
        if (platform::WaitSocketEvent(listener_, true, 15000).event != platform::SocketEvent::kAccept)
            return false;
        connection = platform::AcceptConnection(listener_, nullptr);
        return connection != platform::kInvalidSocket;
    }
    // Ends the connection with a reset instead of a close.
    void Reset() {
        const linger abort{1, 0};
        ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        platform::CloseSocket(connection);
    }

    platform::SocketHandle connection = platform::kInvalidSocket;

private:
    const testing_support::HeldPort held_;
    platform::SocketHandle listener_;
};

// A watch started on an endpoint of its own, stopped when the object goes.
class StartedWatch {
public:
    explicit StartedWatch(int port, bool logNextAlone = false, const char* address = "127.0.0.1") {
        auto* endpoint = new CNetWork_KP;
        endpoint->m_watchStop = stop;
        endpoint->m_watchLogNext = logNextAlone ? 1 : 0;
        connected = endpoint->Start(7, RemoteDeviceWatch, address, port);
    }
    ~StartedWatch() { stop->Stop(); }

    const std::shared_ptr<RemoteDeviceWatchStop> stop = std::make_shared<RemoteDeviceWatchStop>();
    bool connected = false;
};

class WatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(peer.ok());
        ASSERT_TRUE(g_scpiDictionary.IsLoaded() ||
                    g_scpiDictionary.LoadDefinitions(std::string(ZOL_SOURCE_DIR) + "/config"));
        endpoints_ = GetEndpointCount();
    }
    // Every watch was stopped: its thread deleted its endpoint. A failed case shows the log.
    void TearDown() override {
        EXPECT_EQ(GetEndpointCount(), endpoints_);
        if (HasFailure()) {
            for (const std::string& line : testing_support::ReadLogMessages(dir.path()))
                ADD_FAILURE() << line;
        }
    }

    int Count(const std::string& message) const {
        const auto lines = testing_support::ReadLogMessages(dir.path());
        return static_cast<int>(std::count(lines.begin(), lines.end(), message));
    }
    bool Logged(const std::string& message, int times = 1) const {
        return WaitFor([&] { return Count(message) >= times; });
    }
    std::string Line(const std::string& middle) const {
        return "ZolServer 服务器(端口号:" + std::to_string(peer.port()) + ")" + middle;
    }
    std::string Connected() const {
        return "ZolServer 服务器与其他网络设备(端口号:" + std::to_string(peer.port()) + ")连接成功...";
    }
    // A line the interpreter takes without an answer; true once the watch logged it (the n-th time).
    bool Heartbeat(int n = 1) {
        return WriteAllBytes(peer.connection, "#14LIVE\r\n") && Logged(Line("网络连接收到消息 #14LIVE"), n);
    }

    // A Web client's command: a watch connection has no connection number, so the executor refuses
    // it with the command's failure answer, without touching any connection's entry.
    static constexpr char kCommand[] = "ZOLW:CSV:SAVE 5310000000000031,1\r\n";
    // Its parameters never reach the log.
    static constexpr char kLogged[] = "ZOLW:CSV:SAVE ***";

    testing_support::TempDir dir;
    testing_support::ProgramDirectory programDirectory{dir.path()};
    platform::ScopedEnvironment quickRetries{
        [](platform::Environment& e) { e.remoteDevices.watchRetryMs = 20; }};
    testing_support::ScopedGlobal<Cdev_scpi> dictionary_{g_scpiDictionary};
    testing_support::ScopedGlobal<SessionTextHandlerFactory> factory_{&SetSessionTextHandlerFactory,
                                                                      &NewCommandInterpreter};
    Peer peer;

private:
    int endpoints_ = 0;
};

TEST_F(WatchTest, HandsWhatItsPeerSendsToTheInterpreterAndConnectsAgainWhenThePeerCloses) {
    StartedWatch watch(peer.port());
    EXPECT_TRUE(watch.connected);
    ASSERT_TRUE(peer.Accept());
    EXPECT_TRUE(Logged(Connected()));
    EXPECT_TRUE(Heartbeat());

    platform::CloseSocket(peer.connection);
    EXPECT_TRUE(Logged(Line("网络连接中断...")));
    ASSERT_TRUE(peer.Accept()) << "the watch connects again";
    EXPECT_TRUE(Logged(Connected(), 2));
    EXPECT_TRUE(Heartbeat(2));
}

// What the interpreter refuses it answers itself; the watch then closes the connection with its
// line and connects again.
TEST_F(WatchTest, WhatTheInterpreterRefusesClosesTheConnectionWithItsLineAndTheWatchConnectsAgain) {
    const struct {
        const char* sent;
        const char* answer;
        std::string logged;
        std::string interpreterLine;
    } cases[] = {
        {kCommand, "#110\r\n", kLogged,
         "ZolServer(记录CSV历史记录数据并保存成文件功能) 该命令不属于本连接类型,连接号码为0,拒绝执行..."},
        {"abc def\r\n", "#16err:-3\r\n", "abc ***", "ZolServer 网络命令解析错误 - abc ***"},
    };
    StartedWatch watch(peer.port());
    ASSERT_TRUE(peer.Accept());
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent);
        ASSERT_TRUE(WriteAllBytes(peer.connection, c.sent));
        EXPECT_EQ(testing_support::ReadUntilClosed(peer.connection), c.answer);
        EXPECT_TRUE(Logged(c.interpreterLine));
        EXPECT_TRUE(Logged(Line("网络连接错误...") + c.logged));
        ASSERT_TRUE(peer.Accept());
        EXPECT_TRUE(Heartbeat(++round));
    }
    EXPECT_EQ(Count(Line("网络连接中断...")), 0);
}

TEST_F(WatchTest, AResetIsLoggedWithItsErrorCodeAndTheWatchConnectsAgain) {
    StartedWatch watch(peer.port());
    ASSERT_TRUE(peer.Accept());
    EXPECT_TRUE(Heartbeat());
    peer.Reset();
    EXPECT_TRUE(Logged(
        "ZolServer ZolServer服务器与设备服务器等的连接关闭断开时可能出现非法异常关闭断开情况,错误码号:" +
        std::to_string(ECONNRESET) + "..."));
    ASSERT_TRUE(peer.Accept());
    EXPECT_TRUE(Heartbeat(2));
    EXPECT_EQ(Count(Line("网络连接中断...")), 0) << "a reset is no plain close";
}

// The start's connect fails; the watch keeps trying and connects once the peer listens.
TEST_F(WatchTest, AConnectThatFailedAtTheStartIsMadeOnceThePeerListens) {
    peer.StopListening();
    StartedWatch watch(peer.port());
    EXPECT_FALSE(watch.connected);
    ASSERT_TRUE(peer.ListenAgain());
    ASSERT_TRUE(peer.Accept());
    EXPECT_TRUE(Logged(Connected()));
    EXPECT_TRUE(Heartbeat());
}

// Without a text handler for its connection (none installed) the watch serves nothing: its
// thread logs so and ends at once, deleting the endpoint, before any stop; the stop then finds it
// ended and nothing connected to the peer.
TEST_F(WatchTest, WithoutATextHandlerTheWatchEndsAtOnceAndDeletesItsEndpoint) {
    SetSessionTextHandlerFactory(nullptr);
    const int before = GetEndpointCount();
    StartedWatch watch(peer.port());
    ASSERT_TRUE(peer.Accept()) << "the start connects before the thread runs";
    EXPECT_TRUE(Logged("ZolServer(网络端点) 连接类型(9)的命令解释器不可用..."));
    EXPECT_TRUE(WaitFor([&] { return GetEndpointCount() == before; }));
    EXPECT_TRUE(testing_support::ClosedByPeer(peer.connection, 5000));
}

// The stop ends each of the watch's waits at once: the one for data and the pause between
// connects, here both far longer than the test waits.
TEST_F(WatchTest, StopEndsTheWatchAtOnceWhateverItWaitsFor) {
    platform::ScopedEnvironment longWaits{[](platform::Environment& e) {
        e.remoteDevices.watchWaitMs = 600000;
        e.remoteDevices.watchRetryMs = 600000;
    }};
    for (const bool listening : {true, false}) {
        SCOPED_TRACE(listening ? "waiting for data" : "waiting to connect again");
        if (!listening) peer.StopListening();
        auto watch = std::make_unique<StartedWatch>(peer.port());
        if (listening) {
            ASSERT_TRUE(peer.Accept());
            EXPECT_TRUE(Heartbeat());
        }
        std::future<void> stopped = std::async(std::launch::async, [&watch] { watch.reset(); });
        ASSERT_EQ(stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        if (listening) {
            EXPECT_TRUE(testing_support::ClosedByPeer(peer.connection, 5000));
        }
    }
}

// A receive marked to be logged alone is logged without its text and not run (a command would
// have been refused and its connection closed); the next one runs.
TEST_F(WatchTest, TheReceiveMarkedToBeLoggedAloneIsNotRun) {
    StartedWatch watch(peer.port(), true);
    ASSERT_TRUE(peer.Accept());
    ASSERT_TRUE(WriteAllBytes(peer.connection, kCommand));
    EXPECT_TRUE(Logged(Line("网络连接收到消息 ")));
    EXPECT_TRUE(Heartbeat());
    // What would have answered the command comes before the heartbeat's log line.
    EXPECT_EQ(ReadBytes(peer.connection, 1, 200), "");
    EXPECT_EQ(Count(Line("网络连接错误...") + kLogged), 0);
}

}  // namespace
