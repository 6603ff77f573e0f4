#include "connections/net_endpoint.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "connections/remote_device_watch.h"
#include "core/config.h"
#include "log_capture.h"
#include "loopback_pair.h"
#include "platform/environment.h"
#include "platform/thread_check.h"
#include "program_directory.h"
#include "protocol/command_executor.h"
#include "protocol/command_interpreter.h"
#include "scoped_global.h"
#include "temp_dir.h"

namespace {

using testing_support::LoopbackPair;

class EndpointTest : public ::testing::Test {
protected:
    testing_support::TempDir dir;
    testing_support::ProgramDirectory programDirectory{dir.path()};
};

TEST_F(EndpointTest, CountFollowsConstructionAndDestruction) {
    int before = GetEndpointCount();
    {
        CNetWork_KP a;
        EXPECT_EQ(GetEndpointCount(), before + 1);
        {
            CNetWork_KP b;
            EXPECT_EQ(GetEndpointCount(), before + 2);
        }
        EXPECT_EQ(GetEndpointCount(), before + 1);
    }
    EXPECT_EQ(GetEndpointCount(), before);
}

TEST_F(EndpointTest, ConstructedEmpty) {
    CNetWork_KP e;
    EXPECT_EQ(e.m_socket, platform::kInvalidSocket);
    EXPECT_EQ(e.m_webClientNo + e.m_netDeviceNo + e.m_kt310No + e.m_stbNo, 0);
    EXPECT_EQ(e.m_kind, 0);
    EXPECT_EQ(e.m_stop.load(), 0);
    EXPECT_EQ(e.m_workers.load(), 0);
    EXPECT_EQ(e.m_cmd, nullptr);
}

TEST_F(EndpointTest, StartRefusesUnknownKindsAndSessionsWithoutSocket) {
    for (int kind : {0, 11, -1}) {
        CNetWork_KP e;
        EXPECT_FALSE(e.Start(0, kind, nullptr, 0)) << kind;
    }
    for (int kind : {WebClientSession, NetDeviceSession, KT310Session, StbSession}) {
        CNetWork_KP e;
        EXPECT_FALSE(e.Start(0, kind, nullptr, 0)) << kind;
        EXPECT_EQ(e.m_kind, kind);
    }
}

// The address a watch connects to: its first 16 characters. Neither connects (no such address;
// nothing listens on port 1 of loopback), and each watch, given an interpreter, goes on trying
// until it is stopped: its endpoint lives until then. (Without one the watch ends at once and
// deletes its endpoint: remote_device_watch_test.cpp.)
TEST_F(EndpointTest, StartKeepsAtMostSixteenAddressCharacters) {
    const testing_support::ScopedGlobal<SessionTextHandlerFactory> factory{&SetSessionTextHandlerFactory,
                                                                           &NewCommandInterpreter};
    const struct {
        const char* address;
        const char* kept;
    } cases[] = {{"192.168.100.2001234", "192.168.100.2001"}, {"127.255.255.254", "127.255.255.254"}};
    for (const auto& c : cases) {
        auto* e = new CNetWork_KP;
        const auto stop = std::make_shared<RemoteDeviceWatchStop>();
        ASSERT_TRUE(stop->ok());
        e->m_watchStop = stop;
        EXPECT_FALSE(e->Start(3, RemoteDeviceWatch, c.address, 1));
        // The thread never writes these, and the endpoint lives until the stop.
        EXPECT_STREQ(e->m_ip, c.kept);
        EXPECT_EQ(e->m_port, 1);
        EXPECT_EQ(e->m_peerId, 3);
        stop->Stop();
    }
}

// A connection that the device loop serves is touched on the loop's thread only: there a hold-off
// holds it; from any other thread the call ends the process.
TEST_F(EndpointTest, ALoopConnectionIsTouchedOnTheLoopsThreadOnly) {
    CNetWork_KP e;
    e.m_kind = StbSession;
    e.m_stbNo = 1;
    e.m_servedBy = ServedBy::kLoop;
    e.m_loopThread = platform::CurrentThreadId();
    e.HoldOff(60000);
    EXPECT_TRUE(e.HeldOff());
    EXPECT_EQ(e.AwaitServedRequests(), RequestsServed::kLater);
    if (!platform::kThreadChecks) GTEST_SKIP() << "this build has no thread checks";
    testing_support::ScopedGlobal<std::string> style(::testing::GTEST_FLAG(death_test_style), "threadsafe");
    struct Case {
        const char* call;
        void (*touch)(CNetWork_KP&);
    } const cases[] = {
        {"CNetWork_KP::HoldOff", [](CNetWork_KP& endpoint) { endpoint.HoldOff(10); }},
        {"CNetWork_KP::AwaitServedRequests", [](CNetWork_KP& endpoint) { endpoint.AwaitServedRequests(); }},
    };
    for (const Case& c : cases) {
        EXPECT_DEATH(
            {
                std::thread other([&] { c.touch(e); });
                other.join();
            },
            std::string("thread check: ") + c.call + " called on thread")
            << c.call;
    }
}

TEST_F(EndpointTest, SendWithoutSocketSendsNothing) {
    CNetWork_KP e;
    EXPECT_EQ(e.Send("abc", 3), platform::SendResult::kNoSocket);
}

TEST_F(EndpointTest, SendToAClosedPeerFails) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    pair.CloseClient();
    CNetWork_KP e;
    e.m_socket = pair.server;
    std::string big(1 << 20, 'x');
    // The first send may still be taken by the kernel; the reset shows on a later one.
    platform::SendResult result = platform::SendResult::kSent;
    for (int i = 0; i < 50 && result == platform::SendResult::kSent; ++i)
        result = e.Send(big.data(), static_cast<int>(big.size()));
    EXPECT_EQ(result, platform::SendResult::kFailed);
    e.m_socket = platform::kInvalidSocket;
}

int g_pathCommands = 0;

bool CountPathCommand(CNetCmd_KP&, ScpiParsedCommandRecord&, const char*) {
    ++g_pathCommands;
    return true;
}

TEST_F(EndpointTest, ReceiveHandsEveryLineToTheInterpreter) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    CNetWork_KP e;
    e.m_socket = pair.server;
    e.m_webClientNo = 17;
    CNetCmd_KP cmd;
    // Only this definition: the shipped ones, when an earlier test loaded them, would match too.
    cmd.OwnDictionary().Clear();
    ASSERT_TRUE(cmd.OwnDictionary().ParseDefinitionText(
        "{inner character}\nstr;\n{command}\n20002 = ZOLWeb:FILE:PATH [<str>]\n"));
    cmd.endpoint = &e;
    e.m_cmd = &cmd;
    testing_support::ScopedGlobal<CommandHandler> counting(*FindCommandHandlerSlot(CmdSetFileSavePath),
                                                           &CountPathCommand);
    g_pathCommands = 0;

    // One full receive buffer of lines; TCP may cut it anywhere, lines are completed across receives.
    std::string line = "ZOLW:FILE:PATH\r\n";
    std::string text;
    while (text.size() < static_cast<std::size_t>(kEndpointBufferBytes)) text += line;
    ASSERT_EQ(text.size(), static_cast<std::size_t>(kEndpointBufferBytes));
    ASSERT_TRUE(testing_support::WriteAllBytes(pair.client, text));
    int receives = 0;
    while (g_pathCommands < kEndpointBufferBytes / static_cast<int>(line.size())) {
        ASSERT_TRUE(e.Receive());
        ++receives;
    }
    EXPECT_EQ(g_pathCommands, 2560);
    EXPECT_GE(receives, 1);
    EXPECT_EQ(cmd.webClientNumber, 17);
    EXPECT_TRUE(cmd.PendingLine().empty());
    e.m_cmd = nullptr;
    e.m_socket = platform::kInvalidSocket;
}

TEST_F(EndpointTest, ReceiveReportsAClosedPeer) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    pair.CloseClient();
    CNetWork_KP e;
    e.m_socket = pair.server;
    CNetCmd_KP cmd;
    e.m_cmd = &cmd;
    EXPECT_FALSE(e.Receive());
    e.m_cmd = nullptr;
    e.m_socket = platform::kInvalidSocket;
}

TEST_F(EndpointTest, DestructorWaitsForTheLastWorker) {
    platform::ScopedEnvironment quickPolls(
        [](platform::Environment& e) { e.endpoints.destructorPollMs = 1; });
    auto* e = new CNetWork_KP;
    e->m_workers = 1;
    std::atomic<bool> sawStop{false};
    std::thread worker([&] {
        while (e->m_stop.load() == 0) std::this_thread::yield();
        sawStop = true;
        e->m_workers.fetch_sub(1);
    });
    delete e;  // returns only once the worker has gone
    EXPECT_TRUE(sawStop.load());
    worker.join();
}

}  // namespace
