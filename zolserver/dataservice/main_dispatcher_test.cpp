#include "dataservice/main_dispatcher.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <thread>

#include "connections/block_framing.h"
#include "connections/connection_busy.h"
#include "connections/connection_tables.h"
#include "core/main_thread.h"
#include "platform/environment.h"
#include "platform/thread_check.h"
#include "protocol_harness.h"
#include "scoped_global.h"

namespace {

using testing_support::ProtocolHarness;

// The generation that the connection named by the message has now (0 for other messages).
std::uint32_t CurrentGeneration(std::uint32_t number, std::uint64_t wParam, std::uint64_t lParam) {
    if (number == WM_ZOL_DEVICE_REQUEST && wParam <= kKt310ConnectionCount)
        return g_kt310Connections.Generation(wParam).load();
    if (number == WM_ZOL_SET_DEVICE_CATEGORY && lParam <= kKt310ConnectionCount)
        return g_kt310Connections.Generation(lParam).load();
    if (number >= WM_ZOL_SET_STB_CATEGORY && number <= WM_ZOL_STB_MAC_REGISTRATION && lParam <= kStbCount) {
        return g_stbConnections.Generation(lParam).load();
    }
    return 0;
}

// A message as its connection posts it now.
platform::ThreadMessage Message(std::uint32_t number, std::uint64_t wParam = 0, std::uint64_t lParam = 0,
                                std::string payload = {}) {
    platform::ThreadMessage m;
    m.message = number;
    m.wParam = wParam;
    m.lParam = lParam;
    m.payload = std::move(payload);
    m.generation = CurrentGeneration(number, wParam, lParam);
    return m;
}

TEST(MainDispatcher, TakesTheProgramsMessagesOnly) {
    ProtocolHarness h;
    struct Case {
        std::uint32_t number;
        bool handled;
    } cases[] = {
        {platform::WM_USER + 99, false},  {platform::WM_USER + 117, false}, {platform::WM_USER + 102, false},
        {platform::WM_USER + 105, false}, {platform::WM_USER + 100, true},  {platform::WM_USER + 104, true},
        {platform::WM_QUIT, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DispatchMainThreadMessage(Message(c.number)), c.handled) << c.number;
    EXPECT_TRUE(h.Log().empty());
}

// Codes that have no handler here are taken and ignored: no busy flag, no answer.
TEST(MainDispatcher, DeviceRequestsWithoutHandlerDoNothing) {
    ProtocolHarness h;
    constexpr int kConn = 11;
    g_kt310Connections.Sockets().Set(kConn, h.pair.server);
    for (std::int64_t code : {3, 33, 55, 66, -1}) {
        EXPECT_TRUE(DispatchMainThreadMessage(
            Message(WM_ZOL_DEVICE_REQUEST, kConn, static_cast<std::uint64_t>(code))))
            << code;
        EXPECT_EQ(g_kt310Connections.DbBusy(kConn).load(), 0);
    }
    EXPECT_EQ(h.Sent(), "");
    g_kt310Connections.Sockets().Invalidate(kConn);
}

// A device request for a connection number outside 1 to 1000 names no connection: it is dropped,
// and the log says so, whatever its code.
TEST(MainDispatcher, DeviceRequestsOfNoConnectionAreDroppedWithTheirLine) {
    ProtocolHarness h;
    for (const std::uint64_t connection : {std::uint64_t{0}, std::uint64_t{kKt310ConnectionCount + 1}}) {
        for (const std::uint64_t code : {8u, 20u, 40u, 57u, 64u}) {
            EXPECT_TRUE(DispatchMainThreadMessage(Message(WM_ZOL_DEVICE_REQUEST, connection, code)));
            EXPECT_TRUE(h.Logged("ZolServer(主线程消息处理) 线程消息(" +
                                 std::to_string(WM_ZOL_DEVICE_REQUEST) + ")的连接号(" +
                                 std::to_string(connection) + ")超出范围,消息被丢弃..."));
        }
    }
    EXPECT_EQ(h.Sent(), "");
}

TEST(MainDispatcher, OfflineWithoutSerialLogsAndLeavesTheFlag) {
    ProtocolHarness h;
    EXPECT_TRUE(DispatchMainThreadMessage(Message(WM_ZOL_DEVICE_OFFLINE, 0, 5, "")));
    EXPECT_EQ(g_kt310Connections.DbBusy(5).load(), 0);
    EXPECT_TRUE(
        h.Logged("ZolServer(远程连接便携设备离线修改状态位为零(NB-7和KT310单台设备)) "
                 "线程接收到相关参数为空值异常失败..."));
    EXPECT_TRUE(DispatchMainThreadMessage(Message(WM_ZOL_STB_OFFLINE, 0, 9, "")));
    EXPECT_TRUE(
        h.Logged("ZolServer(远程连接便携设备离线修改状态位为零(广电机顶盒(STB)单台设备)) "
                 "线程接收到相关参数为空值异常失败..."));
}

// A category text that cannot be taken is refused before any database work.
TEST(MainDispatcher, UnusableCategoryTextIsRefusedWithoutBusyFlag) {
    ProtocolHarness h;
    constexpr int kConn = 12;
    g_kt310Connections.Sockets().Set(kConn, h.pair.server);
    for (const char* text : {"12,name,slm", "12345,name,slm", "100"}) {
        EXPECT_TRUE(DispatchMainThreadMessage(Message(WM_ZOL_SET_DEVICE_CATEGORY, 0, kConn, text)));
        EXPECT_EQ(h.Sent(), "#110\r\n") << text;
    }
    EXPECT_TRUE(DispatchMainThreadMessage(Message(WM_ZOL_SET_DEVICE_CATEGORY, 0, kConn, "")));
    EXPECT_EQ(h.Sent(), "#110\r\n");
    EXPECT_TRUE(h.Logged("ZolServer(KT310(RX9等)设置仪器类别及功能名称) 线程解析相关参数异常失败..."));
    EXPECT_TRUE(
        h.Logged("ZolServer(KT310(RX9等)设置仪器类别及功能名称) 线程接收到相关参数为空值异常失败..."));
    g_kt310Connections.Sockets().Invalidate(kConn);
}

// An answer that cannot be sent: one line while the network is up, two while it is down.
TEST(MainDispatcher, FailedSendLogsOnceOrTwice) {
    for (int alive : {1, 0}) {
        ProtocolHarness h;
        {
            platform::ScopedEnvironment network([alive](platform::Environment& e) {
                e.networkAlive = alive ? +[] { return true; } : +[] { return false; };
            });
            EXPECT_TRUE(DispatchMainThreadMessage(Message(WM_ZOL_STB_MAC_REGISTRATION, 0, 77, "")));
        }
        const auto log = h.Log();
        ASSERT_EQ(log.size(), alive ? 2u : 3u);
        EXPECT_EQ(log[1],
                  "ZolServer(广电机顶盒(STB)STB的MAC地址注册) 发送返回错误信息失败,网络异常错误代码(9)...");
        if (!alive) {
            EXPECT_EQ(log[2], "ZolServer(广电机顶盒(STB)STB的MAC地址注册) 服务器网络不通...");
        }
        EXPECT_EQ(g_stbConnections.DbBusy(77).load(), 0);
    }
}

// Work of a connection that has ended since it was posted is dropped before anything of the number
// is read or answered: one log line, no answer, no transaction, the busy flag 0 again.
TEST(MainDispatcher, WorkOfAnEndedConnectionIsDroppedWithoutAnswer) {
    ProtocolHarness h;
    constexpr int kKt310 = 13;
    constexpr int kStb = 14;
    g_kt310Connections.Sockets().Set(kKt310, h.pair.server);
    g_stbConnections.Sockets().Set(kStb, h.pair.server);
    const struct {
        platform::ThreadMessage message;
        bool kt310;
    } cases[] = {
        {Message(WM_ZOL_DEVICE_REQUEST, kKt310, 7), true},
        {Message(WM_ZOL_DEVICE_REQUEST, kKt310, 15), true},
        {Message(WM_ZOL_SET_DEVICE_CATEGORY, 0, kKt310, "1,a,slm"), true},
        {Message(WM_ZOL_SET_DEVICE_CATEGORY, 0, kKt310, ""), true},
        {Message(WM_ZOL_SET_STB_CATEGORY, 0, kStb, "1,a,stb"), false},
        {Message(WM_ZOL_STB_REGISTRATION, 0, kStb, "5310000000000003,stb-100000003,v1"), false},
        {Message(WM_ZOL_STB_MAC_REGISTRATION, 0, kStb, "00:11:22:33:44:55"), false},
    };
    // The connections end, as their sessions do.
    RetireConnectionWork(g_kt310Connections.Generation(kKt310), g_kt310Connections.DbBusy(kKt310),
                         g_kt310Connections.At(kKt310).requestsInFlight);
    RetireConnectionWork(g_stbConnections.Generation(kStb), g_stbConnections.DbBusy(kStb),
                         g_stbConnections.At(kStb).requestsInFlight);
    for (const auto& c : cases) {
        const int n = c.kt310 ? kKt310 : kStb;
        EXPECT_TRUE(DispatchMainThreadMessage(c.message));
        const auto log = h.Log();
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back(), "ZolServer(主线程消息处理) 线程消息(" + std::to_string(c.message.message) +
                                  ")所属的连接(" + std::to_string(n) + ")已经断开,消息被丢弃...");
        EXPECT_EQ(c.kt310 ? g_kt310Connections.DbBusy(n).load() : g_stbConnections.DbBusy(n).load(), 0);
    }
    EXPECT_EQ(h.Log().size(), std::size(cases));
    EXPECT_EQ(h.Sent(), "");
    // The connection now on the numbers is served.
    EXPECT_TRUE(DispatchMainThreadMessage(Message(WM_ZOL_SET_DEVICE_CATEGORY, 0, kKt310, "")));
    EXPECT_EQ(h.Sent(), "#110\r\n");
    g_kt310Connections.Sockets().Invalidate(kKt310);
    g_stbConnections.Sockets().Invalidate(kStb);
}

}  // namespace

// Work for a connection runs on the main thread only: from any other, once the main thread is
// recorded, the process ends, naming the call.
TEST(MainDispatcher, WorkForAConnectionFromAnotherThreadThanTheMainThreadEndsTheProcess) {
    if (!platform::kThreadChecks) GTEST_SKIP() << "this build has no thread checks";
    testing_support::ScopedGlobal<std::string> style(::testing::GTEST_FLAG(death_test_style), "threadsafe");
    EXPECT_DEATH(
        {
            g_mainThreadId = platform::CurrentThreadId();
            std::thread other(
                [] { DispatchMainThreadMessage(Message(WM_ZOL_SET_DEVICE_CATEGORY, 0, 12, "")); });
            other.join();
        },
        "thread check: RunForConnection called on thread");
}
