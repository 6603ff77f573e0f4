/*
 * Feeds command lines to the interpreter and compares three results: the messages posted, the
 * bytes sent back and the log. The fixture registers one box in the global connection table and
 * makes the test's thread the receiver, so a test reads the queue itself after each command. The
 * GIS test uses the same queue but marks its own instrument as enrolled.
 */
#include "protocol/stb_commands.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "connections/connection_tables.h"
#include "core/main_thread.h"
#include "platform/environment.h"
#include "platform/thread_queue.h"
#include "protocol_harness.h"

namespace {

using testing_support::ProtocolHarness;

// The expected log texts and the table entry both depend on this number.
constexpr int kBox = 8;

// The test's own thread stands for the main thread and takes what the handler posts.
class StbMacCommand : public ::testing::Test {
protected:
    void SetUp() override {
        savedMain = g_mainThreadId;
        // The queue is set up before the thread id is published, so a post to that id has
        // somewhere to go.
        platform::EnsureThreadQueue();
        g_mainThreadId = platform::CurrentThreadId();
        h.interpreter.stbConnectionNumber = kBox;
        std::strcpy(g_stbConnections.At(kBox).serials, "1234567800000012");
        g_stbConnections.At(kBox).flags[0].store(1);
    }
    // The table and the thread id are global and outlive the fixture, so they are put back for
    // later tests.
    void TearDown() override {
        g_mainThreadId = savedMain;
        std::memset(g_stbConnections.At(kBox).serials, 0, sizeof g_stbConnections.At(kBox).serials);
        g_stbConnections.At(kBox).flags[0].store(0);
    }
    // Every message posted so far.
    static std::vector<platform::ThreadMessage> Posted() {
        std::vector<platform::ThreadMessage> out;
        // The marker queues behind the handler's messages, so the loop below ends at it instead of
        // waiting on an empty queue.
        EXPECT_TRUE(platform::PostThreadMessage(platform::CurrentThreadId(), platform::WM_USER, 0, 0));
        platform::ThreadMessage m;
        while (platform::GetThreadMessage(m) && m.message != platform::WM_USER) out.push_back(m);
        return out;
    }

    // Work handed to the main thread is not waited for.
    platform::ScopedEnvironment noPauses_{[](platform::Environment& e) { e.executor.postFailureMs = 0; }};
    platform::ThreadId savedMain{};
    ProtocolHarness h;
};

TEST_F(StbMacCommand, AValidAddressGoesToTheMainThreadWithoutReply) {
    // Both separators and both letter cases pass, and the payload must keep the text exactly as
    // typed.
    for (const char* mac : {"00:1A:2B:3C:4D:5E", "00-1a-2b-3c-4d-5e"}) {
        EXPECT_TRUE(h.Feed(std::string("ZOLS:MAC ") + mac + "\r\n")) << mac;
        const auto posted = Posted();
        ASSERT_EQ(posted.size(), 1u) << mac;
        EXPECT_EQ(posted[0].message, WM_ZOL_STB_MAC_REGISTRATION);
        EXPECT_EQ(posted[0].wParam, 0u);
        EXPECT_EQ(posted[0].lParam, static_cast<std::uint64_t>(kBox));
        EXPECT_EQ(posted[0].payload, mac);
        // The address is plain ASCII, so widening each char gives the same text as the GBK
        // conversion.
        std::u16string expected(mac, mac + std::strlen(mac));
        EXPECT_EQ(h.interpreter.paramCopies[29], expected);
    }
    EXPECT_EQ(h.Sent(), "");
    EXPECT_TRUE(h.Log().empty());
}

TEST_F(StbMacCommand, RefusedCommandsAnswerTheFailureWordAndPostNothing) {
    // The cases follow the order of the handler's checks. An address with one extra digit has 19
    // characters, passes the length limit and fails the format; with two it has 20 and is already
    // refused for its length.
    struct Case {
        const char* line;
        bool registered;
        const char* log;
    } cases[] = {
        {"ZOLS:MAC 00:1A:2B:3C:4D:5E\r\n", false,
         "ZolServer(广电机顶盒(STB)发送设备的MAC地址) "
         "设备没有进行仪器类别和功能名称设置及注册,不能进行任何操作(网络连接号码:8,设备序列号:"
         "1234567800000012)..."},
        {"ZOLS:MAC 001A2B3C4D5E\r\n", true,
         "ZolServer(广电机顶盒(STB)发送设备的MAC地址) 协议解析出的MAC地址(001A2B3C4D5E)异常..."},
        {"ZOLS:MAC 00:1A:2B:3C:4D:5Z\r\n", true, "协议解析出的MAC地址(00:1A:2B:3C:4D:5Z)异常..."},
        {"ZOLS:MAC 00:1A:2B:3C:4D:5E:F\r\n", true, "协议解析出的MAC地址(00:1A:2B:3C:4D:5E:F)异常..."},
        {"ZOLS:MAC 00:1A:2B:3C:4D:5E:FF\r\n", true, "协议解析出的参数长度(20)异常..."},
        {"ZOLS:MAC 00:1A:2B:3C:4D:5E,00:1A:2B:3C:4D:5F\r\n", true,
         "协议解析出的参数数量(2个)与协议规定数量不符异常错误..."},
        {"ZOLS:MAC\r\n", true, "协议解析出的参数异常..."},
    };
    for (const Case& c : cases) {
        // Set anew for each case, because the first one runs unregistered and the others must get
        // past that check.
        g_stbConnections.At(kBox).flags[0].store(c.registered ? 1 : 0);
        EXPECT_FALSE(h.Feed(c.line)) << c.line;
        EXPECT_EQ(h.Sent(), "#110\r\n") << c.line;
        EXPECT_TRUE(h.Logged(c.log)) << c.line;
        EXPECT_TRUE(Posted().empty()) << c.line;
    }
}

TEST_F(StbMacCommand, AFailedHandOverAnswersTheFailureWord) {
    // With no main thread id the post fails, although the command itself is valid, so the failure
    // text built by the handler reaches the log.
    g_mainThreadId = 0;
    EXPECT_FALSE(h.Feed("ZOLS:MAC 00:1A:2B:3C:4D:5E\r\n"));
    EXPECT_EQ(h.Sent(), "#110\r\n");
    EXPECT_TRUE(
        h.Logged("ZolServer(广电机顶盒(STB)发送设备的MAC地址) "
                 "(网络连接号码:8,设备序列号:1234567800000012)给消息线程发送信息异常(1)..."));
}

TEST_F(StbMacCommand, TheReservedNeighbourAcceptsAnything) {
    // Clearing the flag shows that this command is accepted without registration, unlike the MAC
    // command beside it.
    g_stbConnections.At(kBox).flags[0].store(0);
    EXPECT_TRUE(h.Feed("ZOLS:RESE a,b,c\r\n"));
    EXPECT_EQ(h.Sent(), "");
    EXPECT_TRUE(Posted().empty());
}

}  // namespace

namespace {

TEST_F(StbMacCommand, GisRequestsOfARegisteredInstrumentGoToTheMainThread) {
    h.interpreter.kt310ConnectionNumber = 5;
    g_kt310Connections.At(5).sessions.enrolled = 1;
    EXPECT_TRUE(h.Feed("ZOLG:FILE:CHEC?\r\n"));
    EXPECT_TRUE(h.Feed("ZOLG:FILE:DATA?\r\n"));
    const auto posted = Posted();
    ASSERT_EQ(posted.size(), 2u);
    // The index doubles as the expected request number: the check was fed first and carries 0, the
    // download second and carries 1.
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(posted[i].message, WM_ZOL_GIS_FILE_REQUEST);
        EXPECT_EQ(posted[i].wParam, 5u);
        EXPECT_EQ(posted[i].lParam, i);
    }
    EXPECT_EQ(h.Sent(), "");
    g_kt310Connections.At(5).sessions.enrolled = 0;
}

}  // namespace
