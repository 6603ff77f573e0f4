// The device loop through real sockets: who yields when room runs short, what a request on the
// main thread holds back, the loop's deadlines, and what a connection costs in threads.
#include "connections/device_loop.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connections/listener_test_fixture.h"
#include "stb_alarm_block.h"

namespace {

using namespace listener_test;
using Clock = std::chrono::steady_clock;

// The two device listeners, with a command of each that posts its work and leaves nothing else.
struct DeviceKindCase {
    const char* name;
    bool (CNetWork_KP::*listen)();
    NetEndpointKind kind;
    TakenFn taken;
    int platform::Environment::Listeners::*limit;
    char (*portSetting)[10];
    std::uint32_t classified;
    const char* prefix;  // of the listener's lines
};

const DeviceKindCase kDeviceKinds[] = {
    {"KT310", &CNetWork_KP::ListenKT310Devices, KT310Session, TakenIn<g_kt310Connections>,
     &platform::Environment::Listeners::kt310Limit, &g_cfgPortKT310, WM_ZOL_SET_DEVICE_CATEGORY,
     "ZolServer(KT310(RX9等)设备网络监听) "},
    {"STB", &CNetWork_KP::ListenStbDevices, StbSession, TakenIn<g_stbConnections>,
     &platform::Environment::Listeners::stbLimit, &g_cfgPortStb, WM_ZOL_SET_STB_CATEGORY,
     "ZolServer(广电机顶盒设备网络监听) "},
};

std::string Classify(const DeviceKindCase& c, int k) {
    return "ZOLI:CLAS " + std::to_string(k) + ",a," + (c.kind == KT310Session ? "slm" : "stb") + "\r\n";
}

// Takes the next message of `number` for `connection` and keeps it counted against its
// connection, as the main thread does while it works on it.
platform::ThreadMessage HoldMessage(std::uint32_t number, std::uint64_t connection) {
    platform::ThreadMessage m;
    while (platform::GetThreadMessageFor(m, std::chrono::seconds(10)) == platform::MessageWait::kMessage) {
        if (m.message == number && (m.wParam == connection || m.lParam == connection)) return m;
    }
    return platform::ThreadMessage{};
}

// The bytes the service's socket holds unread.
int Unread(platform::SocketHandle socket) {
    int bytes = -1;
    ::ioctl(socket, FIONREAD, &bytes);
    return bytes;
}

int ThreadCount() {
    int count = 0;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return -1;
    while (const dirent* entry = ::readdir(tasks)) count += entry->d_name[0] != '.';
    ::closedir(tasks);
    return count;
}

class DeviceLoopTest : public ListenerTest {
protected:
    void SetUp() override {
        ListenerTest::SetUp();
        ASSERT_TRUE(g_scpiDictionary.IsLoaded() ||
                    g_scpiDictionary.LoadDefinitions(std::string(ZOL_SOURCE_DIR) + "/config"));
    }
};

// Two silent connections from two addresses hold a table of two numbers (each address may hold
// one unregistered connection of so small a table). A third, from a third address, waits without
// a number; once it sends a command, the one that has waited longest yields its number to it,
// with the listener's line, and the other stays.
TEST_F(DeviceLoopTest, TheOldestUnregisteredConnectionYieldsItsNumberToOneThatSends) {
    for (const DeviceKindCase& c : kDeviceKinds) {
        SCOPED_TRACE(c.name);
        platform::ScopedEnvironment limit([&c](platform::Environment& e) {
            e.listeners.*c.limit = 2;
            e.listeners.yieldAfterMs = 0;
        });
        const ScopedPortSetting portSetting(*c.portSetting, "6102");
        const std::uint16_t port = Listen(c.listen);
        auto first = std::make_unique<Client>(port, "127.0.0.2");
        ASSERT_TRUE(first->ok());
        ASSERT_TRUE(WaitFor([&] { return c.taken(1); }));
        Client second(port, "127.0.0.3");
        ASSERT_TRUE(second.ok());
        ASSERT_TRUE(WaitFor([&] { return c.taken(2); }));
        const int n1 = 1;
        const int n2 = 2;
        Client third(port, "127.0.0.4");
        ASSERT_TRUE(third.ok());
        ASSERT_TRUE(WaitFor([&] { return UnregisteredConnections(c.kind) == 3; }));

        third.Send(Classify(c, 7));
        EXPECT_EQ(first->ReadToClose(), "");
        EXPECT_TRUE(first->closedByServer());
        EXPECT_TRUE(
            LogHas(std::string(c.prefix) +
                   "服务器的监听端口(6102)可接入的连接资源已用完，等待时间最长的未注册设备连接(IP地址:"
                   "127.0.0.2)被断开，以接入新的连接..."));
        const platform::ThreadMessage taken = TakeMessage(c.classified, static_cast<std::uint64_t>(n1));
        EXPECT_EQ(taken.payload, "7,a," + std::string(c.kind == KT310Session ? "slm" : "stb"))
            << "the third took the first's number";
        EXPECT_TRUE(c.taken(n2));
        EXPECT_EQ(UnregisteredConnections(c.kind), 2);
        char byte;
        EXPECT_EQ(::recv(second.fd(), &byte, 1, MSG_DONTWAIT), -1) << "the second is still connected";
    }
}

// None yields while the table's numbers belong to connections whose request is on the main
// thread, or to connections that have not waited long enough to have registered: the new
// connection is refused with the table's line once it sends.
TEST_F(DeviceLoopTest, ATableOfConnectionsBeingServedOrJustConnectedRefusesTheNewOne) {
    const struct {
        const char* name;
        bool served;
        int yieldAfterMs;
    } states[] = {{"being served", true, 0}, {"just connected", false, 60000}};
    for (const auto& state : states)
        for (const DeviceKindCase& c : kDeviceKinds) {
            SCOPED_TRACE(std::string(c.name) + ", " + state.name);
            platform::ScopedEnvironment limit([&](platform::Environment& e) {
                e.listeners.*c.limit = 2;
                e.listeners.yieldAfterMs = state.yieldAfterMs;
            });
            const ScopedPortSetting portSetting(*c.portSetting, "6103");
            const std::uint16_t port = Listen(c.listen);
            Client first(port, "127.0.0.2"), second(port, "127.0.0.3");
            ASSERT_TRUE(first.ok() && second.ok());
            ASSERT_TRUE(WaitFor([&] { return c.taken(1) && c.taken(2); }));
            std::vector<platform::ThreadMessage> held;
            if (state.served) {
                first.Send(Classify(c, 1));
                second.Send(Classify(c, 2));
                held.push_back(HoldMessage(c.classified, 1));
                held.push_back(HoldMessage(c.classified, 2));
                ASSERT_TRUE(held[0].inFlight.counts() && held[1].inFlight.counts());
            }

            Client third(port, "127.0.0.4");
            ASSERT_TRUE(third.ok());
            third.Send(Classify(c, 3));
            EXPECT_EQ(third.ReadToClose(), "");
            EXPECT_TRUE(third.closedByServer());
            EXPECT_TRUE(LogHas(
                std::string(c.prefix) +
                "服务器的监听端口(6103)所监听到的同时在线设备数量达到了最大值(2台)，"
                "设备无法继续接入本服务器中，如想接入可将现有在线设备断开连接后再进行接入操作！！！..."));
            EXPECT_TRUE(c.taken(1) && c.taken(2));
        }
}

// While a command's work is on the main thread, the loop reads nothing more of its connection:
// the next command stays in the service's socket (TCP holds back the rest) until the work is done,
// however often the loop turns for other connections meanwhile.
TEST_F(DeviceLoopTest, ARequestOnTheMainThreadHoldsBackWhatTheDeviceSendsNext) {
    for (const DeviceKindCase& c : kDeviceKinds) {
        SCOPED_TRACE(c.name);
        const std::uint16_t port = Listen(c.listen);
        NumberedClient numbered(port, c.taken);
        ASSERT_NE(numbered.number, 0);
        Client& device = numbered.client;
        const int n = numbered.number;
        device.Send(Classify(c, 1));
        platform::ThreadMessage held = HoldMessage(c.classified, static_cast<std::uint64_t>(n));
        ASSERT_TRUE(held.inFlight.counts());

        const std::string next = Classify(c, 2);
        device.Send(next);
        const platform::SocketHandle served =
            c.kind == KT310Session ? g_kt310Connections.Sockets().Get(static_cast<std::size_t>(n))
                                   : g_stbConnections.Sockets().Get(static_cast<std::size_t>(n));
        ASSERT_TRUE(WaitFor([&] { return Unread(served) == static_cast<int>(next.size()); }));
        // The loop serves another connection from start to posted work after the command arrived.
        NumberedClient numberedOther(port, c.taken);
        ASSERT_NE(numberedOther.number, 0);
        Client& other = numberedOther.client;
        const int m = numberedOther.number;
        other.Send(Classify(c, 3));
        EXPECT_EQ(TakeMessage(c.classified, static_cast<std::uint64_t>(m)).payload.substr(0, 1), "3");
        EXPECT_EQ(Unread(served), static_cast<int>(next.size())) << "the loop read on";

        held.inFlight.Release();
        EXPECT_EQ(TakeMessage(c.classified, static_cast<std::uint64_t>(n)).payload.substr(0, 1), "2");
        EXPECT_EQ(Unread(served), 0);
    }
}

// While the main thread's queue is half full, a device's next request waits in TCP instead of
// being refused for want of room; once the queue has drained to a quarter, it goes on.
TEST_F(DeviceLoopTest, ADeviceWaitsInTcpWhileTheMainThreadsQueueIsHalfFull) {
    const std::uint16_t port = Listen(&CNetWork_KP::ListenStbDevices);
    NumberedClient numbered(port, TakenIn<g_stbConnections>);
    ASSERT_NE(numbered.number, 0);
    Client& box = numbered.client;
    const int b = numbered.number;
    constexpr std::uint32_t kFiller = platform::WM_USER + 1;
    for (std::size_t i = 0; i < platform::kThreadQueueCapacity / 2; ++i) {
        ASSERT_TRUE(platform::PostThreadMessage(g_mainThreadId, kFiller, 0, 0));
    }
    const std::string line = Classify(kDeviceKinds[1], 4);
    box.Send(line);
    const platform::SocketHandle served = g_stbConnections.Sockets().Get(static_cast<std::size_t>(b));
    ASSERT_TRUE(WaitFor([&] { return Unread(served) == static_cast<int>(line.size()); }));
    // The loop turns for another box meanwhile, and still reads nothing of the first.
    Client other(port);
    ASSERT_TRUE(other.ok());
    ASSERT_TRUE(WaitFor([] { return UnregisteredConnections(StbSession) == 2; }));
    EXPECT_EQ(Unread(served), static_cast<int>(line.size()));

    // The main thread takes messages until a quarter of its room is left.
    platform::ThreadMessage m;
    for (std::size_t i = 0; i <= platform::kThreadQueueCapacity / 4; ++i) {
        ASSERT_EQ(platform::GetThreadMessageFor(m, std::chrono::seconds(10)),
                  platform::MessageWait::kMessage);
        ASSERT_EQ(m.message, kFiller);
    }
    EXPECT_TRUE(WaitFor([&] { return Unread(served) == 0; }));
    EXPECT_EQ(TakeMessage(WM_ZOL_SET_STB_CATEGORY, static_cast<std::uint64_t>(b)).payload, "4,a,stb");
    char byte;
    EXPECT_EQ(::recv(box.fd(), &byte, 1, MSG_DONTWAIT), -1) << "the box was neither answered nor closed";
}

// A connection that waits without a number has the same registration time as one with a number,
// and is let go at its end without an offline mark: it never had a device to mark.
TEST_F(DeviceLoopTest, AConnectionWaitingForANumberIsClosedAtItsRegistrationDeadline) {
    platform::ScopedEnvironment limit([](platform::Environment& e) {
        e.deviceSessions.registrationLimitMs = 300;
        e.listeners.stbLimit = 1;
    });
    const std::uint16_t port = Listen(&CNetWork_KP::ListenStbDevices);
    Client numbered(port);
    ASSERT_TRUE(numbered.ok());
    ASSERT_TRUE(WaitFor([] { return g_stbConnections.IsTaken(1); }));
    const auto opened = Clock::now();
    Client waiting(port, "127.0.0.2");
    ASSERT_TRUE(waiting.ok());
    ASSERT_TRUE(WaitFor([] { return UnregisteredConnections(StbSession) == 2; }));
    EXPECT_EQ(waiting.ReadToClose(), "");
    EXPECT_TRUE(waiting.closedByServer());
    EXPECT_GE(Clock::now() - opened, std::chrono::milliseconds(290));
    EXPECT_EQ(numbered.ReadToClose(), "");
    EXPECT_TRUE(WaitFor([] { return UnregisteredConnections(StbSession) == 0; }));
    EXPECT_TRUE(WaitFor([] { return !g_stbConnections.IsTaken(1); }));
    EXPECT_EQ(TakeMessage(WM_ZOL_STB_OFFLINE, 1).lParam, 1u) << "only the numbered one is marked";
    EXPECT_TRUE(
        LogHas("ZolServer(广电机顶盒(STB)设备) "
               "广电机顶盒(STB)设备(IP地址:127.0.0.1)连接后0秒内没有完成注册被ZolServer服务器断开连接..."));
}

// A registered box's alarm block is taken whole however it is cut, and one that stops arriving
// is refused at the block's deadline with "#110", as on a thread of its own.
TEST_F(DeviceLoopTest, AnAlarmBlockIsTakenWholeOrRefusedAtItsDeadline) {
    platform::ScopedEnvironment quick([](platform::Environment& e) {
        e.blockFraming.idleWaitMs = 1;
        e.blockFraming.idleAttemptLimit = 199;
    });
    const std::uint16_t port = Listen(&CNetWork_KP::ListenStbDevices);
    NumberedClient numbered(port, TakenIn<g_stbConnections>);
    ASSERT_NE(numbered.number, 0);
    Client& box = numbered.client;
    const int b = numbered.number;
    box.Send("ZOLI:REG co,stb,5310000000000011,v1\r\n");
    TakeMessage(WM_ZOL_STB_REGISTRATION, static_cast<std::uint64_t>(b));
    ASSERT_TRUE(WaitFor([] { return UnregisteredConnections(StbSession) == 0; })) << "registered";

    const std::string payload =
        testing_support::StbAlarmPayload("5310000000000011", {{5, {1, 2, 3, 4, 5, 6}}});
    const std::string block = "#2" + std::to_string(payload.size()) + payload + "\r\n";
    box.Send(block.substr(0, 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    box.Send(block.substr(2, 10));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    box.Send(block.substr(12));
    const platform::ThreadMessage alarm =
        TakeMessage(WM_ZOL_STB_ALARM, static_cast<std::uint64_t>(b) * 100000 + payload.size());
    EXPECT_EQ(alarm.payload, payload);

    const auto started = Clock::now();
    box.Send("#3100" + std::string(40, 'a'));
    EXPECT_EQ(box.ReadToClose(), "#110\r\n");
    EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(190));
    EXPECT_TRUE(LogHas(
        "ZolServer(接收广电机顶盒(STB)设备数据) 服务器数据组包异常(已经收到包长:45,实际应收包长:107)..."));
    ASSERT_TRUE(WaitFor([&] {
        ReleaseQueuedWork();
        return !g_stbConnections.IsTaken(b);
    }));
}

// Boxes that wait on the loop take no thread of their own, however many connect (from four
// addresses, each within its share of what this test process's descriptors leave them).
TEST_F(DeviceLoopTest, ConnectedBoxesTakeNoThreads) {
    const std::uint16_t port = Listen(&CNetWork_KP::ListenStbDevices);
    const int threads = ThreadCount();
    std::vector<std::unique_ptr<Client>> boxes;
    const char* sources[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
    for (int i = 0; i < 200; ++i) {
        boxes.push_back(std::make_unique<Client>(port, sources[i % 4]));
        ASSERT_TRUE(boxes.back()->ok());
    }
    ASSERT_TRUE(WaitFor([] { return UnregisteredConnections(StbSession) == 200; }));
    EXPECT_EQ(ThreadCount(), threads);
    boxes.clear();
    EXPECT_TRUE(WaitFor([] { return UnregisteredConnections(StbSession) == 0; }));
}

// A Web client's idle limit counts from its last whole line: one that trickles bytes without ever
// ending a command is closed at the limit as a silent one is, one that sends lines stays.
TEST_F(DeviceLoopTest, AWebClientThatNeverEndsALineIsClosedAtTheIdleLimit) {
    platform::ScopedEnvironment idle([](platform::Environment& e) {
        e.webClients.waitMs = 10;
        e.webClients.idleWaits = 30;
    });
    const std::uint16_t port = Listen(&CNetWork_KP::ListenWebClients);
    const struct {
        const char* name;
        const char* piece;
        bool stays;
    } cases[] = {
        {"a byte every 40 ms", "Z", false},
        {"a heartbeat line every 40 ms", "#14LIVE\r\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(port);
        ASSERT_TRUE(client.ok());
        const auto opened = Clock::now();
        // Three limits' time of pieces.
        bool closed = false;
        while (Clock::now() - opened < std::chrono::milliseconds(900) && !closed) {
            client.Send(c.piece);
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
            char byte;
            closed = ::recv(client.fd(), &byte, 1, MSG_DONTWAIT) == 0;
        }
        EXPECT_EQ(closed, !c.stays);
        if (!c.stays) {
            EXPECT_LT(Clock::now() - opened, std::chrono::milliseconds(800));
            EXPECT_TRUE(LogHas(
                "ZolServer(接收客户端(Web前端)数据) "
                "与设备网口的挂载设备连接的客户端(Web)超时30秒未发送数据被ZolServer服务器断开连接..."));
        }
        // Silent from here, the line sender too is closed at the limit.
        EXPECT_EQ(client.ReadToClose(), "");
        EXPECT_TRUE(client.closedByServer());
    }
}

}  // namespace
