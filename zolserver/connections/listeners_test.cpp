#include "connections/listeners.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connections/connection_busy.h"
#include "connections/device_sessions.h"
#include "connections/net_endpoint.h"
#include "connections/netport_links.h"
#include "connections/netport_registry.h"
#include "connections/session_record.h"
#include "connections/stb_session_record.h"
#include "connections/web_client_session.h"
#include "core/config.h"
#include "core/main_thread.h"
#include "dataservice/main_dispatcher.h"
#include "history/history_records.h"
#include "log_capture.h"
#include "protocol/command_dictionary.h"
#include "protocol/command_interpreter.h"
#include "temp_dir.h"

namespace {

using testing_support::ReadLogMessages;

bool WaitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 3000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

// A peer on loopback.
class Client {
public:
    explicit Client(std::uint16_t port) : fd_(platform::ConnectWithTimeout("127.0.0.1", port, 5000)) {}
    ~Client() { Close(); }
    bool ok() const { return fd_ >= 0; }
    void Send(const std::string& text) { ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL); }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // What arrives until the server closes the connection (or 10 s pass).
    std::string ReadToClose() {
        timeval limit{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::string all;
        char buffer[512];
        for (;;) {
            ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                closed_ = n == 0;
                return all;
            }
            all.append(buffer, static_cast<std::size_t>(n));
        }
    }
    bool closedByServer() const { return closed_; }

private:
    int fd_;
    bool closed_ = false;
};

// The first number that is taken now and was free in `before`.
int NewlyUsed(const std::atomic<std::uint8_t>* used, const std::vector<std::uint8_t>& before) {
    for (std::size_t n = 1; n < before.size(); ++n) {
        if (before[n] == 0 && used[n].load() != 0) return static_cast<int>(n);
    }
    return 0;
}

std::vector<std::uint8_t> UsedNow(const std::atomic<std::uint8_t>* used, int highest) {
    std::vector<std::uint8_t> now(static_cast<std::size_t>(highest) + 1);
    for (int n = 1; n <= highest; ++n) now[static_cast<std::size_t>(n)] = used[n].load();
    return now;
}

// Takes messages off the test thread's queue (the main thread's) until one of `number` for
// connection `connection` (in wParam or lParam) comes; those before it are dropped.
platform::ThreadMessage TakeMessage(std::uint32_t number, std::uint64_t connection) {
    platform::ThreadMessage m;
    while (platform::GetThreadMessage(m)) {
        if (m.message == number && (m.wParam == connection || m.lParam == connection)) return m;
    }
    return m;
}

int CountUsed(const std::atomic<std::uint8_t>* used, int highest) {
    int count = 0;
    for (int n = 1; n <= highest; ++n) count += used[n].load() != 0;
    return count;
}

class ListenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetModuleDirectoryForTesting(dir_.path());
        platform::EnsureThreadQueue();
        g_mainThreadId = platform::CurrentThreadId();
        SetSessionTextHandlerFactory(&NewCommandInterpreter);
        InitServerParameters();
        g_listenerTiming.acceptWaitMs = 20;
        g_deviceSessionTiming.eventWaitMs = 20;
        g_deviceSessionTiming.kt310BusyPollMs = 1;
        g_deviceSessionTiming.stbBusyPollAfterCloseMs = 1;
        g_deviceSessionTiming.stbBusyPollAfterFailureMs = 1;
        g_webClientTiming.waitMs = 10;
        g_webClientTiming.idleWaits = 60;
    }
    void TearDown() override { SetModuleDirectoryForTesting(""); }

    // A listener of the kind on a free port; it lives until the test process ends.
    std::uint16_t Listen(bool (CNetWork_KP::*listen)()) {
        auto* listener = new CNetWork_KP();
        listener->m_port = 0;
        EXPECT_TRUE((listener->*listen)());
        return platform::GetLocalPort(listener->m_socket);
    }

    std::vector<std::string> Log() const { return ReadLogMessages(dir_.path()); }
    bool LogHas(const std::string& line) const {
        return WaitFor([&] {
            auto log = Log();
            return std::find(log.begin(), log.end(), line) != log.end();
        });
    }

    testing_support::TempDir dir_;
};

TEST_F(ListenerTest, ConnectionsGetTheLowestFreeNumberAndAFreedNumberIsReused) {
    const std::uint16_t port = Listen(&CNetWork_KP::ListenKT310Devices);
    Client a(port), b(port), c(port);
    ASSERT_TRUE(a.ok() && b.ok() && c.ok());
    ASSERT_TRUE(WaitFor([] { return CountUsed(g_kt310SlotUsed, kKT310DeviceCount) == 3; }));
    EXPECT_EQ(g_kt310SlotUsed[1].load() + g_kt310SlotUsed[2].load() + g_kt310SlotUsed[3].load(), 3);
    EXPECT_STREQ(g_kt310PeerIps[1], "127.0.0.1");
    EXPECT_NE(g_kt310Sockets.Get(2), platform::kInvalidSocket);

    // Whichever number the first client holds is given to the next one.
    const int before = CountUsed(g_kt310SlotUsed, kKT310DeviceCount);
    a.Close();
    ASSERT_TRUE(WaitFor([&] { return CountUsed(g_kt310SlotUsed, kKT310DeviceCount) == before - 1; }));
    int freed = 0;
    for (int n = 1; n <= 3; ++n) freed = g_kt310SlotUsed[n].load() == 0 ? n : freed;
    ASSERT_NE(freed, 0);
    EXPECT_EQ(g_kt310Sockets.Get(freed), platform::kInvalidSocket);
    EXPECT_STREQ(g_kt310PeerIps[freed], "");
    Client d(port);
    ASSERT_TRUE(WaitFor([&] { return g_kt310SlotUsed[freed].load() == 1; }));
    EXPECT_EQ(g_kt310SlotUsed[4].load(), 0);
}

TEST_F(ListenerTest, AFullTableRefusesTheConnectionWithItsLogLine) {
    const struct {
        bool (CNetWork_KP::*listen)();
        int ConnectionLimits::*limit;
        char* portSetting;
        const char* line;
    } cases[] = {
        {&CNetWork_KP::ListenWebClients, &ConnectionLimits::webClients, g_cfgPortZolWebClient,
         "ZolServer(客户端(Web)网络监听) "
         "服务器的监听端口(6101)所监听到的同时在线客户端(Web)数量达到了最大值(2台)，"
         "客户端(Web)无法继续接入本服务器中，如想接入可将现有在线客户端(Web)断开连接后再进行接入操作！！！.."
         "."},
        {&CNetWork_KP::ListenKT310Devices, &ConnectionLimits::kt310Devices, g_cfgPortKT310,
         "ZolServer(KT310(RX9等)设备网络监听) "
         "服务器的监听端口(6101)所监听到的同时在线设备数量达到了最大值(2台)，"
         "设备无法继续接入本服务器中，如想接入可将现有在线设备断开连接后再进行接入操作！！！..."},
        {&CNetWork_KP::ListenStbDevices, &ConnectionLimits::stbDevices, g_cfgPortStb,
         "ZolServer(广电机顶盒设备网络监听) "
         "服务器的监听端口(6101)所监听到的同时在线设备数量达到了最大值(2台)，"
         "设备无法继续接入本服务器中，如想接入可将现有在线设备断开连接后再进行接入操作！！！..."},
    };
    for (const auto& c : cases) {
        g_connectionLimits = ConnectionLimits{};
        g_connectionLimits.*c.limit = 2;
        std::strcpy(c.portSetting, "6101");
        const std::uint16_t port = Listen(c.listen);
        Client first(port), second(port);
        ASSERT_TRUE(first.ok() && second.ok());
        Client third(port);
        ASSERT_TRUE(third.ok());
        EXPECT_EQ(third.ReadToClose(), "");
        EXPECT_TRUE(third.closedByServer()) << c.line;
        EXPECT_TRUE(LogHas(c.line));
        first.Send("#14LIVE\r\n");
    }
    g_connectionLimits = ConnectionLimits{};
}

TEST_F(ListenerTest, APortTakenByAnotherSocketFailsThatListenerAlone) {
    platform::SocketHandle blocker = platform::OpenListener("0.0.0.0", 0);
    ASSERT_NE(blocker, platform::kInvalidSocket);
    auto* listener = new CNetWork_KP();
    listener->m_port = platform::GetLocalPort(blocker);
    EXPECT_FALSE(listener->ListenStbDevices());
    EXPECT_EQ(listener->m_socket, platform::kInvalidSocket);
    delete listener;
    const std::uint16_t other = Listen(&CNetWork_KP::ListenWebClients);
    Client client(other);
    EXPECT_TRUE(client.ok());
    platform::CloseSocket(blocker);
}

TEST_F(ListenerTest, PlatformDevicesAreNumberedAndClosedUntilTheirSessionExists) {
    const std::uint16_t port = Listen(&CNetWork_KP::ListenNetDevices);
    Client device(port);
    ASSERT_TRUE(device.ok());
    device.ReadToClose();
    EXPECT_TRUE(device.closedByServer());
    EXPECT_TRUE(WaitFor([] { return g_netDeviceSlotUsed[1].load() == 0; }));
    EXPECT_STREQ(g_netDevicePeerIps[1], "");
}

// The service installs the interpreter before its listeners open; a session that finds none
// serves nothing and says so.
TEST_F(ListenerTest, ASessionWithoutAnInterpreterEndsAtOnceWithItsLogLine) {
    SetSessionTextHandlerFactory(nullptr);
    const struct {
        bool (CNetWork_KP::*listen)();
        const std::atomic<std::uint8_t>* used;
        int kind;
    } cases[] = {
        {&CNetWork_KP::ListenWebClients, g_webClientSlotUsed, WebClientSession},
        {&CNetWork_KP::ListenKT310Devices, g_kt310SlotUsed, KT310Session},
        {&CNetWork_KP::ListenStbDevices, g_stbSlotUsed, StbSession},
    };
    for (const auto& c : cases) {
        const std::uint16_t port = Listen(c.listen);
        Client client(port);
        ASSERT_TRUE(client.ok());
        EXPECT_EQ(client.ReadToClose(), "") << c.kind;
        EXPECT_TRUE(client.closedByServer()) << c.kind;
        EXPECT_TRUE(
            LogHas("ZolServer(网络端点) 连接类型(" + std::to_string(c.kind) + ")的命令解释器不可用..."));
        EXPECT_TRUE(WaitFor([&] { return c.used[1].load() == 0; })) << c.kind;
    }
}

TEST_F(ListenerTest, WebClientSilentPastTheIdleLimitIsDisconnected) {
    g_webClientTiming.idleWaits = 3;
    const std::uint16_t port = Listen(&CNetWork_KP::ListenWebClients);
    Client client(port);
    ASSERT_TRUE(client.ok());
    EXPECT_EQ(client.ReadToClose(), "");
    EXPECT_TRUE(client.closedByServer());
    EXPECT_TRUE(
        LogHas("ZolServer(接收客户端(Web前端)数据) "
               "与设备网口的挂载设备连接的客户端(Web)超时3秒未发送数据被ZolServer服务器断开连接..."));
    EXPECT_TRUE(WaitFor([] { return g_webClientSlotUsed[1].load() == 0; }));
    EXPECT_EQ(g_webClientSockets.Get(1), platform::kInvalidSocket);
}

TEST_F(ListenerTest, WebClientOwningABusyDeviceStaysUntilTheExchangeEnds) {
    g_webClientTiming.idleWaits = 3;
    const std::uint16_t port = Listen(&CNetWork_KP::ListenWebClients);
    g_netportClientAssoc[5] = {1, 1};
    g_netportExchangeBusy[5].store(1);
    Client client(port);
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(WaitFor([] { return g_webClientSlotUsed[1].load() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // several idle limits
    EXPECT_EQ(g_webClientSlotUsed[1].load(), 1);
    g_netportExchangeBusy[5].store(0);
    client.ReadToClose();
    EXPECT_TRUE(client.closedByServer());
    EXPECT_TRUE(
        LogHas("ZolServer(接收客户端(Web前端)数据) "
               "与设备(5)连接的客户端(Web)超时3秒未发送数据被ZolServer服务器断开连接..."));
    EXPECT_EQ(g_netportClientAssoc[5].inUse, 0);
}

TEST_F(ListenerTest, WebClientTextThatIsNoCommandIsAnsweredAndDisconnected) {
    const std::uint16_t port = Listen(&CNetWork_KP::ListenWebClients);
    Client client(port);
    ASSERT_TRUE(client.ok());
    client.Send("abc\r\n");
    EXPECT_EQ(client.ReadToClose(), "#16err:-3\r\n");
    EXPECT_TRUE(
        LogHas("ZolServer(接收客户端(Web前端)数据) "
               "ZolServer服务器接收与设备网口的挂载设备连接的客户端(Web前端)数据异常(不符合协议规定)"
               "被ZolServer服务器断开连接..."));
}

TEST_F(ListenerTest, LastWebClientOfARemoteDeviceTakesTheDeviceConnectionAlong) {
    const std::uint16_t port = Listen(&CNetWork_KP::ListenWebClients);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ASSERT_EQ(AssignDeviceSlot(u"10.9.9.9"), 1);
    g_netportLinkState[1].store(1);
    g_netportSockets.Set(1, pair[0]);
    AddNetportClient(1, 1);
    {
        Client client(port);
        ASSERT_TRUE(client.ok());
        ASSERT_TRUE(WaitFor([] { return g_webClientSlotUsed[1].load() == 1; }));
    }
    EXPECT_TRUE(
        LogHas("ZolServer(接收客户端(Web前端)数据) "
               "与设备网口的挂载设备(1)连接的客户端(Web前端)与ZolServer服务器的连接关闭断开..."));
    char byte;
    EXPECT_EQ(::recv(pair[1], &byte, 1, 0), 0) << "the device connection was shut down";
    // The session logs its end before it lets go of the device: wait for the last step.
    EXPECT_TRUE(WaitFor([] { return GetNetportClientCount(1) == 0; }));
    EXPECT_TRUE(WaitFor([] { return g_netportLinkState[1].load() == 0; }));
    EXPECT_TRUE(WaitFor([] { return GetDeviceSlotName(1).empty(); }));
    g_netportSockets.Invalidate(1);
    ::close(pair[0]);
    ::close(pair[1]);

    Client next(port);
    ASSERT_TRUE(next.ok());
    EXPECT_TRUE(WaitFor([] { return g_webClientSlotUsed[1].load() == 1; })) << "the number is free again";
}

TEST_F(ListenerTest, KT310SessionWaitsForTheMainThreadBeforeItsNumberIsReused) {
    const std::uint16_t port = Listen(&CNetWork_KP::ListenKT310Devices);
    g_kt310CsvCodePage[1] = 936;
    Client device(port);
    ASSERT_TRUE(device.ok());
    ASSERT_TRUE(WaitFor([] { return g_kt310SlotUsed[1].load() == 1; }));
    // The session's start resets the connection's state.
    ASSERT_TRUE(WaitFor([] { return g_kt310CsvCodePage[1] == 65001; }));
    g_kt310CsvCodePage[1] = 936;
    g_kt310DbBusy[1].store(1);  // the main thread works for the connection
    device.Close();
    // Far longer than 200 looks at the flag would take.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(g_kt310SlotUsed[1].load(), 1);
    EXPECT_EQ(g_kt310CsvCodePage[1], 936) << "nothing is reset under the main thread";
    g_kt310DbBusy[1].store(0);
    ASSERT_TRUE(WaitFor([] { return g_kt310SlotUsed[1].load() == 0; }));
    EXPECT_EQ(g_kt310CsvCodePage[1], 65001);

    platform::ThreadMessage message;
    ASSERT_TRUE(platform::GetThreadMessage(message));
    EXPECT_EQ(message.message, WM_ZOL_DEVICE_OFFLINE);
    EXPECT_EQ(message.lParam, 1u);
    EXPECT_EQ(message.payload, "") << "the device never registered";
    EXPECT_TRUE(
        LogHas("ZolServer(KT310设备) KT310设备(设备序列号:)与ZolServer服务器断开连接,工作无法继续进行..."));
}

// Work that a connection posted and the main thread has not run when the connection ends is
// dropped: the next connection on the number gets no answer of it and its tables stay as they are.
TEST_F(ListenerTest, WorkOfAnEndedConnectionNeverReachesTheNextOneOnItsNumber) {
    ASSERT_TRUE(g_scpiDictionary.IsLoaded() ||
                g_scpiDictionary.LoadDefinitions(std::string(ZOL_SOURCE_DIR) + "/config"));
    const struct {
        const char* name;
        bool (CNetWork_KP::*listen)();
        const std::atomic<std::uint8_t>* used;
        int highest;
        const char* classify;      // the first connection's command, whose work stays queued
        std::uint32_t classified;  // the message it posts
        const char* registerLine;  // the second connection's command
        std::uint32_t registered;
        const char* badText;
        const char* refusal;  // the answer to the bad text, after which the service closes
    } cases[] = {
        {"KT310", &CNetWork_KP::ListenKT310Devices, g_kt310SlotUsed, kKT310DeviceCount,
         "ZOLI:CLAS 1,a,slm\r\n", WM_ZOL_SET_DEVICE_CATEGORY, "ZOLI:REG co,slm,5310000000000001,v1\r\n",
         WM_ZOL_DEVICE_REQUEST, "abc\r\n", "#16err:-3\r\n"},
        {"STB", &CNetWork_KP::ListenStbDevices, g_stbSlotUsed, 64, "ZOLI:CLAS 1,a,stb\r\n",
         WM_ZOL_SET_STB_CATEGORY, "ZOLI:REG co,stb,5310000000000002,v1\r\n", WM_ZOL_STB_REGISTRATION, "abc",
         "#110\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool kt310 = c.classified == WM_ZOL_SET_DEVICE_CATEGORY;
        const std::uint16_t port = Listen(c.listen);
        const std::vector<std::uint8_t> before = UsedNow(c.used, c.highest);

        auto first = std::make_unique<Client>(port);
        ASSERT_TRUE(first->ok());
        int n = 0;
        ASSERT_TRUE(WaitFor([&] { return (n = NewlyUsed(c.used, before)) != 0; }));
        const std::uint32_t firstGeneration = kt310 ? g_kt310Generation[n].load() : g_stbGeneration[n].load();
        first->Send(c.classify);
        const platform::ThreadMessage stale = TakeMessage(c.classified, static_cast<std::uint64_t>(n));
        EXPECT_EQ(stale.generation, firstGeneration);
        first.reset();
        ASSERT_TRUE(WaitFor([&] { return c.used[n].load() == 0; }));

        Client second(port);
        ASSERT_TRUE(second.ok());
        ASSERT_TRUE(WaitFor([&] { return c.used[n].load() == 1; })) << "the number is given out again";
        second.Send(c.registerLine);
        const platform::ThreadMessage current = TakeMessage(c.registered, static_cast<std::uint64_t>(n));
        EXPECT_NE(current.generation, stale.generation);
        // The handler's last write: the registration is marked once its work is posted.
        ASSERT_TRUE(
            WaitFor([&] { return kt310 ? g_kt310Sessions[n].enrolled == 1 : g_stbFlags[n][0].load() == 1; }));
        const std::string serial =
            kt310 ? std::string(g_kt310OnlineSerials[n]) : std::string(g_stbSerials[n]);
        EXPECT_EQ(serial, kt310 ? "5310000000000001" : "5310000000000002");
        KT310SessionInfo kept{};
        if (kt310) std::memcpy(&kept, &g_kt310Sessions[n], sizeof kept);

        EXPECT_TRUE(DispatchMainThreadMessage(stale));
        EXPECT_EQ(kt310 ? g_kt310DbBusy[n].load() : g_stbDbBusy[n].load(), 0);
        EXPECT_TRUE(LogHas("ZolServer(主线程消息处理) 线程消息(" + std::to_string(c.classified) +
                           ")所属的连接(" + std::to_string(n) + ")已经断开,消息被丢弃..."));
        EXPECT_EQ(kt310 ? std::string(g_kt310OnlineSerials[n]) : std::string(g_stbSerials[n]), serial);
        if (kt310) {
            EXPECT_EQ(std::memcmp(&kept, &g_kt310Sessions[n], sizeof kept), 0);
        }

        // Whatever the service sent the second connection comes before the answer to the bad text.
        second.Send(c.badText);
        EXPECT_EQ(second.ReadToClose(), c.refusal);
        ASSERT_TRUE(WaitFor([&] { return c.used[n].load() == 0; }));
        TakeMessage(kt310 ? WM_ZOL_DEVICE_OFFLINE : WM_ZOL_STB_OFFLINE, static_cast<std::uint64_t>(n));
    }
}

TEST_F(ListenerTest, KT310LineThatDoesNotParseEndsTheConnectionAsAProtocolFault) {
    const std::uint16_t port = Listen(&CNetWork_KP::ListenKT310Devices);
    Client device(port);
    ASSERT_TRUE(device.ok());
    device.Send("abc\r\n");
    EXPECT_EQ(device.ReadToClose(), "#16err:-3\r\n");
    EXPECT_TRUE(
        LogHas("ZolServer(KT310设备) "
               "ZolServer服务器接收KT310设备(设备序列号:)数据异常(不符合协议规定)被ZolServer服务器断开连接,"
               "工作无法继续进行..."));
    EXPECT_TRUE(LogHas("ZolServer(接收KT310(RX9、C-CMTS等)设备数据) 协议内容:abc..."));
}

TEST_F(ListenerTest, SetTopBoxTextWithoutLineEndIsRefusedAndReportedOffline) {
    const std::uint16_t port = Listen(&CNetWork_KP::ListenStbDevices);
    Client box(port);
    ASSERT_TRUE(box.ok());
    box.Send("abc");
    EXPECT_EQ(box.ReadToClose(), "#110\r\n");
    EXPECT_TRUE(
        LogHas("ZolServer(接收广电机顶盒(STB)设备数据) "
               "接收到的数据出现部分异常，可能是网络环境原因导致部分数据丢失回车换行..."));
    ASSERT_TRUE(WaitFor([] { return g_stbSlotUsed[1].load() == 0; }));
    platform::ThreadMessage message;
    // Messages of sessions that ended before may come first.
    do {
        ASSERT_TRUE(platform::GetThreadMessage(message));
    } while (message.message != WM_ZOL_STB_OFFLINE);
    EXPECT_EQ(message.lParam, 1u);
    EXPECT_STREQ(g_stbPeerIps[1], "");
}

}  // namespace
