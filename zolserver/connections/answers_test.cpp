#include "connections/answers.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "connections/block_framing.h"
#include "connections/connection_tables.h"
#include "connections/net_endpoint.h"
#include "core/config.h"
#include "log_capture.h"
#include "loopback_pair.h"
#include "platform/environment.h"
#include "program_directory.h"
#include "temp_dir.h"

namespace {

using testing_support::LoopbackPair;
using testing_support::ReadBytes;
using testing_support::ReadLogMessages;

constexpr const char* kFailure = "发送返回错误信息失败,网络异常错误代码(%d)...";

// The program directory `dir` and a network that is up or down, while the object lives.
class LogAndNetwork : public platform::ScopedEnvironment {
public:
    LogAndNetwork(const std::string& dir, bool alive)
        : ScopedEnvironment([&](platform::Environment& e) {
              e.programDirectory = dir;
              e.networkAlive = alive ? +[] { return true; } : +[] { return false; };
          }) {}
};

class AnswerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pair.ok());
        endpoint.m_socket = pair.server;
    }
    void TearDown() override {
        endpoint.m_socket = platform::kInvalidSocket;  // the pair closes it
    }
    std::vector<std::string> Log() const { return ReadLogMessages(dir.path()); }
    // The peer resets the connection; the service's side has seen it when this returns.
    void PeerResets() {
        linger hard{1, 0};
        ::setsockopt(pair.client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        pair.CloseClient();
        ASSERT_EQ(platform::WaitSocketEvent(pair.server, false, 5000).event, platform::SocketEvent::kClose);
    }

    testing_support::TempDir dir;
    testing_support::ProgramDirectory programDirectory{dir.path()};
    LoopbackPair pair;
    CNetWork_KP endpoint;
};

TEST_F(AnswerTest, EveryRouteDeliversTheWholeAnswerSilently) {
    constexpr int kConn = 21;
    const std::string block = BuildBlock(std::string(30000, 'x'));
    const struct {
        AnswerPeer peer;
        std::string answer;
    } cases[] = {
        {AnswerPeer::Session(&endpoint), "#111\r\n"}, {AnswerPeer::Session(&endpoint), block},
        {AnswerPeer::Kt310(kConn), "#110\r\n"},       {AnswerPeer::Stb(kConn), "#111\r\n"},
        {AnswerPeer::WebClient(kConn), "text\r\n"},
    };
    g_kt310Connections.Sockets().Set(kConn, pair.server);
    g_stbConnections.Sockets().Set(kConn, pair.server);
    g_webClientConnections.Sockets().Set(kConn, pair.server);
    for (const auto& c : cases) {
        EXPECT_TRUE(SendAnswer(c.peer, c.answer, AnswerLog{"测试", kFailure}));
        EXPECT_EQ(ReadBytes(pair.client, c.answer.size()), c.answer);
    }
    g_kt310Connections.Sockets().Invalidate(kConn);
    g_stbConnections.Sockets().Invalidate(kConn);
    g_webClientConnections.Sockets().Invalidate(kConn);
    EXPECT_TRUE(Log().empty());
}

// A failed send writes the failure line with the error code, and the network line only while the
// host has no network; without a failure line it writes nothing.
TEST_F(AnswerTest, AFailedSendWritesTheLinesItIsGiven) {
    const struct {
        bool alive;
        const char* failure;
        std::vector<std::string> lines;
    } cases[] = {
        {true, kFailure, {"ZolServer(测试) 发送返回错误信息失败,网络异常错误代码(9)..."}},
        {false,
         kFailure,
         {"ZolServer(测试) 发送返回错误信息失败,网络异常错误代码(9)...",
          "ZolServer(测试) 服务器网络不通..."}},
        {false, nullptr, {}},
    };
    for (const auto& c : cases) {
        testing_support::TempDir own;
        LogAndNetwork environment(own.path(), c.alive);
        // Entry 0 is never a connection: its socket is always missing.
        EXPECT_FALSE(SendAnswer(AnswerPeer::Kt310(0), "#110\r\n", AnswerLog{"测试", c.failure}));
        EXPECT_EQ(ReadLogMessages(own.path()), c.lines);
    }
}

TEST_F(AnswerTest, ASessionWhosePeerHasGoneFailsWithTheErrorCode) {
    PeerResets();
    LogAndNetwork environment(dir.path(), true);
    // The first sends may still be taken by the kernel; the reset shows on a later one.
    bool sent = true;
    const std::string big(1 << 20, 'x');
    for (int i = 0; i < 50 && sent; ++i)
        sent = SendAnswer(AnswerPeer::Session(&endpoint), big, AnswerLog{"测试", kFailure});
    EXPECT_FALSE(sent);
    const auto log = Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].rfind("ZolServer(测试) 发送返回错误信息失败,网络异常错误代码(", 0), 0u) << log[0];
    EXPECT_EQ(log[0].find("(9)"), std::string::npos) << log[0];
}

TEST_F(AnswerTest, ASessionWithoutEndpointSendsNothing) {
    for (bool alive : {true, false}) {
        testing_support::TempDir own;
        LogAndNetwork environment(own.path(), alive);
        EXPECT_FALSE(SendAnswer(AnswerPeer::Session(nullptr), "#111\r\n", AnswerLog{"测试", kFailure}));
        EXPECT_EQ(ReadLogMessages(own.path()),
                  alive ? std::vector<std::string>{}
                        : std::vector<std::string>{"ZolServer(测试) 服务器网络不通..."});
    }
}

}  // namespace
