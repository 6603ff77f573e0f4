// The device loop through real sockets: who yields when room runs short, what a request on the
// main thread holds back, the loop's deadlines, and what a connection costs in threads.
#include "connections/device_loop.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connections/connection_busy.h"
#include "connections/kt310_connection.h"
#include "listener_test_fixture.h"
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

// Leaves set-top boxes `room` of this process's descriptors: the reserve takes the rest.
void LeaveBoxesRoom(platform::Environment& e, long room) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    ASSERT_GT(static_cast<long>(limit.rlim_cur), room);
    ASSERT_LT(limit.rlim_cur, static_cast<rlim_t>(INT_MAX));
    e.listeners.descriptorReserve = static_cast<int>(static_cast<long>(limit.rlim_cur) - room);
    e.listeners.descriptorReserveDivisor = 1;
}

// A KT310 table of `kt310Numbers`, or a boxes' room of `boxRoom`, for the kind.
void ShortenRoom(platform::Environment& e, NetEndpointKind kind, int kt310Numbers, long boxRoom) {
    if (kind == KT310Session) {
        e.listeners.kt310Limit = kt310Numbers;
    } else {
        LeaveBoxesRoom(e, boxRoom);
    }
}

std::string BoxSerial(int box) {
    char serial[17];
    std::snprintf(serial, sizeof serial, "53100000%08d", box);
    return serial;
}

std::string Registration(const DeviceKindCase& c, const std::string& serial) {
    return "ZOLI:REG co," + std::string(c.kind == KT310Session ? "slm" : "stb") + "," + serial + ",v1\r\n";
}

// The request a registration posts: its message and the connection's number in it.
std::uint32_t RegistrationMessage(const DeviceKindCase& c) {
    return c.kind == KT310Session ? WM_ZOL_DEVICE_REQUEST : WM_ZOL_STB_REGISTRATION;
}

// Whether the peer's end of `client` is still open: nothing to read and no close.
bool StillOpen(Client& client) {
    char byte;
    return ::recv(client.fd(), &byte, 1, MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Closes the client's socket with a reset, as a device does that leaves answers unread.
void Reset(Client& client) {
    const linger abort{1, 0};
    ::setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    client.Close();
}

// Two connections, from 127.0.0.2 and 127.0.0.3, that hold numbers 1 and 2 (of a table of two).
void FillTableOfTwo(std::uint16_t port, const DeviceKindCase& c, std::unique_ptr<Client>& first,
                    std::unique_ptr<Client>& second) {
    first = std::make_unique<Client>(port, "127.0.0.2");
    ASSERT_TRUE(first->ok());
    ASSERT_TRUE(WaitFor([&] { return c.taken(1); }));
    second = std::make_unique<Client>(port, "127.0.0.3");
    ASSERT_TRUE(second->ok());
    ASSERT_TRUE(WaitFor([&] { return c.taken(2); }));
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
        std::unique_ptr<Client> first, secondHolder;
        ASSERT_NO_FATAL_FAILURE(FillTableOfTwo(port, c, first, secondHolder));
        Client& second = *secondHolder;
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

// The table's numbers are taken by two connections and a third comes with its request. None
// yields while their requests are on the main thread, nor while they are within their first
// second and have sent something themselves: the third is refused with the table's line. Within
// their first second, connections that have sent nothing yield to it: the oldest gives it its
// number.
TEST_F(DeviceLoopTest, WhoseNumberANewConnectionWithItsRequestTakes) {
    enum class Held { kServed, kSilent, kSpoken };
    const struct {
        const char* name;
        Held held;
        int yieldAfterMs;
        bool takesTheFirstsNumber;
    } states[] = {
        {"being served", Held::kServed, 0, false},
        {"just connected, silent", Held::kSilent, 60000, true},
        {"just connected, a part of a line sent", Held::kSpoken, 60000, false},
    };
    for (const auto& state : states)
        for (const DeviceKindCase& c : kDeviceKinds) {
            SCOPED_TRACE(std::string(c.name) + ", " + state.name);
            platform::ScopedEnvironment limit([&](platform::Environment& e) {
                e.listeners.*c.limit = 2;
                e.listeners.yieldAfterMs = state.yieldAfterMs;
            });
            const ScopedPortSetting portSetting(*c.portSetting, "6103");
            const std::uint16_t port = Listen(c.listen);
            std::unique_ptr<Client> first, secondHolder;
            ASSERT_NO_FATAL_FAILURE(FillTableOfTwo(port, c, first, secondHolder));
            Client& second = *secondHolder;
            std::vector<platform::ThreadMessage> held;
            if (state.held == Held::kServed) {
                first->Send(Classify(c, 1));
                second.Send(Classify(c, 2));
                held.push_back(HoldMessage(c.classified, 1));
                held.push_back(HoldMessage(c.classified, 2));
                ASSERT_TRUE(held[0].inFlight.counts() && held[1].inFlight.counts());
            } else if (state.held == Held::kSpoken) {
                const platform::SocketHandle firstServed = c.kind == KT310Session
                                                               ? g_kt310Connections.Sockets().Get(1)
                                                               : g_stbConnections.Sockets().Get(1);
                const platform::SocketHandle secondServed = c.kind == KT310Session
                                                                ? g_kt310Connections.Sockets().Get(2)
                                                                : g_stbConnections.Sockets().Get(2);
                first->Send("ZOLI:CLAS 1");
                second.Send("ZOLI:CLAS 2");
                // Read by the loop: the interpreter keeps the part for the rest of its line.
                ASSERT_TRUE(WaitFor([&] { return Unread(firstServed) == 0 && Unread(secondServed) == 0; }));
            }

            // Its classification arrives with its connect.
            Client third(port, "127.0.0.4");
            ASSERT_TRUE(third.ok());
            third.Send(Classify(c, 3));
            if (state.takesTheFirstsNumber) {
                EXPECT_EQ(first->ReadToClose(), "");
                EXPECT_TRUE(first->closedByServer());
                EXPECT_TRUE(LogHas(
                    std::string(c.prefix) +
                    "服务器的监听端口(6103)可接入的连接资源已用完，等待时间最长的未注册设备连接(IP地址:"
                    "127.0.0.2)被断开，以接入新的连接..."));
                EXPECT_EQ(TakeMessage(c.classified, 1).payload.substr(0, 1), "3") << "the third has number 1";
                char byte;
                EXPECT_EQ(::recv(second.fd(), &byte, 1, MSG_DONTWAIT), -1) << "the second is still connected";
                continue;
            }
            EXPECT_EQ(third.ReadToClose(), "");
            EXPECT_TRUE(third.endedByServer());
            EXPECT_TRUE(LogHas(
                std::string(c.prefix) +
                "服务器的监听端口(6103)所监听到的同时在线设备数量达到了最大值(2台)，"
                "设备无法继续接入本服务器中，如想接入可将现有在线设备断开连接后再进行接入操作！！！..."));
            EXPECT_TRUE(c.taken(1) && c.taken(2));
            char byte;
            EXPECT_EQ(::recv(first->fd(), &byte, 1, MSG_DONTWAIT), -1) << "the first is still connected";
        }
}

// A connection that has sent nothing, finding the numbers taken and no place to wait for one
// (KT310: a quarter of the numbers wait; boxes: their room is full), while every connection there
// is within its first second, is turned away with the room's line.
TEST_F(DeviceLoopTest, ASilentNewcomerWithNoPlaceToWaitIsTurnedAway) {
    const struct {
        const char* name;
        bool (CNetWork_KP::*listen)();
        NetEndpointKind kind;
        const char* line;
    } cases[] = {
        {"KT310", &CNetWork_KP::ListenKT310Devices, KT310Session,
         "ZolServer(KT310(RX9等)设备网络监听) "
         "服务器的监听端口(6105)所监听到的未注册设备连接已用到服务器可分配给未注册设备的连接资源上限(3个)，"
         "该连接被断开..."},
        {"STB", &CNetWork_KP::ListenStbDevices, StbSession,
         "ZolServer(广电机顶盒设备网络监听) "
         "服务器的监听端口(6105)所监听到的机顶盒连接已用到服务器可分配给机顶盒的连接资源上限("
         "3个，其中已注册0个)，"
         "该连接被断开..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::ScopedEnvironment limit([&](platform::Environment& e) {
            e.listeners.yieldAfterMs = 60000;
            ShortenRoom(e, c.kind, 2, 3);
        });
        const ScopedPortSetting portSetting(c.kind == KT310Session ? g_cfgPortKT310 : g_cfgPortStb, "6105");
        const std::uint16_t port = Listen(c.listen);
        std::vector<std::unique_ptr<Client>> silent;
        for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
            silent.push_back(std::make_unique<Client>(port, source));
            ASSERT_TRUE(silent.back()->ok());
            ASSERT_TRUE(
                WaitFor([&] { return UnregisteredConnections(c.kind) == static_cast<int>(silent.size()); }));
        }
        Client fourth(port, "127.0.0.5");
        ASSERT_TRUE(fourth.ok());
        EXPECT_EQ(fourth.ReadToClose(), "");
        EXPECT_TRUE(fourth.closedByServer());
        EXPECT_TRUE(LogHas(c.line));
        EXPECT_EQ(UnregisteredConnections(c.kind), 3) << "the three stay";
    }
}

// Registered boxes take the boxes' room and no more: one more box is refused with the line that
// says so, and an instrument still gets a number and is served.
TEST_F(DeviceLoopTest, RegisteredBoxesFillTheBoxesRoomAndAnInstrumentStillGetsIn) {
    platform::ScopedEnvironment room([](platform::Environment& e) { LeaveBoxesRoom(e, 2); });
    const ScopedPortSetting portSetting(g_cfgPortStb, "6104");
    const DeviceKindCase& box = kDeviceKinds[1];
    const std::uint16_t stbPort = Listen(box.listen);
    const std::uint16_t kt310Port = Listen(kDeviceKinds[0].listen);
    std::vector<std::unique_ptr<NumberedClient>> held;
    for (int i = 0; i < 2; ++i) {
        held.push_back(std::make_unique<NumberedClient>(stbPort, box.taken));
        ASSERT_NE(held.back()->number, 0);
        held.back()->client.Send(Registration(box, BoxSerial(i)));
        TakeMessage(WM_ZOL_STB_REGISTRATION, static_cast<std::uint64_t>(held.back()->number));
        // Registered, it no longer counts in its address's share (one box of so small a room).
        ASSERT_TRUE(WaitFor([] { return UnregisteredConnections(StbSession) == 0; }));
    }

    Client over(stbPort, "127.0.0.2");
    ASSERT_TRUE(over.ok());
    over.Send(Registration(box, BoxSerial(3)));
    EXPECT_EQ(over.ReadToClose(), "");
    EXPECT_TRUE(over.endedByServer());
    EXPECT_TRUE(
        LogHas("ZolServer(广电机顶盒设备网络监听) "
               "服务器的监听端口(6104)所监听到的机顶盒连接已用到服务器可分配给机顶盒的连接资源上限("
               "2个，其中已注册2个)，"
               "该连接被断开..."));

    NumberedClient instrument(kt310Port, kDeviceKinds[0].taken);
    ASSERT_NE(instrument.number, 0);
    instrument.client.Send(Classify(kDeviceKinds[0], 5));
    EXPECT_EQ(TakeMessage(WM_ZOL_SET_DEVICE_CATEGORY, static_cast<std::uint64_t>(instrument.number)).payload,
              "5,a,slm");
    for (auto& h : held) EXPECT_TRUE(StillOpen(h->client));
}

// A registration that the main thread lets go of counts as registered from then on: newcomers
// that want its place or number, in the same turn of the loop or later, are refused, and it stays.
TEST_F(DeviceLoopTest, ARegisteredConnectionNeverYields) {
    for (const DeviceKindCase& c : kDeviceKinds) {
        SCOPED_TRACE(c.name);
        platform::ScopedEnvironment small([&](platform::Environment& e) {
            e.listeners.yieldAfterMs = 0;
            ShortenRoom(e, c.kind, 1, 1);
        });
        const std::uint16_t port = Listen(c.listen);
        NumberedClient numbered(port, c.taken);
        ASSERT_NE(numbered.number, 0);
        Client& device = numbered.client;
        device.Send(Registration(c, BoxSerial(7)));
        platform::ThreadMessage registration =
            HoldMessage(RegistrationMessage(c), static_cast<std::uint64_t>(numbered.number));
        ASSERT_TRUE(registration.inFlight.counts());
        // While it is served, and at once as it is let go, newcomers with their requests come.
        std::vector<std::unique_ptr<Client>> newcomers;
        for (int i = 0; i < 8; ++i) {
            if (i == 2) registration.inFlight.Release();
            newcomers.push_back(std::make_unique<Client>(port, i % 2 ? "127.0.0.2" : "127.0.0.3"));
            newcomers.back()->Send(Classify(c, 10 + i));
        }
        for (auto& n : newcomers) {
            EXPECT_EQ(n->ReadToClose(), "");
            EXPECT_TRUE(n->endedByServer());
        }
        EXPECT_TRUE(StillOpen(device));
        EXPECT_TRUE(WaitFor([&] { return UnregisteredConnections(c.kind) == 0; }));
    }
}

// A registration of a serial that another live connection holds is answered "#110" and the
// connection stays: it may ask again. The holder gives the serial up as soon as its connection has
// ended, though a request of it is still on the main thread, and its offline mark reaches the main
// thread before the new registration.
TEST_F(DeviceLoopTest, ASerialOnlineElsewhereIsRefusedAndFreedWhenItsConnectionEnds) {
    for (const DeviceKindCase& c : kDeviceKinds) {
        SCOPED_TRACE(c.name);
        const std::uint16_t port = Listen(c.listen);
        const std::string serial = BoxSerial(c.kind == KT310Session ? 21 : 22);
        NumberedClient first(port, c.taken);
        ASSERT_NE(first.number, 0);
        first.client.Send(Registration(c, serial));
        TakeMessage(RegistrationMessage(c), static_cast<std::uint64_t>(first.number));
        ASSERT_TRUE(WaitFor([&] { return UnregisteredConnections(c.kind) == 0; })) << "registered";

        NumberedClient twin(port, c.taken);
        ASSERT_NE(twin.number, 0);
        for (int ask = 0; ask < 2; ++ask) {
            twin.client.Send(Registration(c, serial));
            EXPECT_EQ(testing_support::ReadBytes(twin.client.fd(), 6, 10000), "#110\r\n") << "ask " << ask;
        }
        EXPECT_TRUE(StillOpen(twin.client));

        // The first's last request stays on the main thread while its connection ends.
        first.client.Send(c.kind == KT310Session ? "ZOLI:MAC:DEV 00:11:22:33:44:55\r\n" : Classify(c, 9));
        platform::ThreadMessage last =
            HoldMessage(c.kind == KT310Session ? WM_ZOL_DEVICE_REQUEST : WM_ZOL_SET_STB_CATEGORY,
                        static_cast<std::uint64_t>(first.number));
        ASSERT_TRUE(last.inFlight.counts());
        Reset(first.client);

        // The twin asks again until its registration goes to the main thread: after the offline mark.
        const std::uint32_t offline = c.kind == KT310Session ? WM_ZOL_DEVICE_OFFLINE : WM_ZOL_STB_OFFLINE;
        bool offlineFirst = false, registered = false;
        const auto until = Clock::now() + std::chrono::seconds(10);
        while (!registered && Clock::now() < until) {
            twin.client.Send(Registration(c, serial));
            platform::ThreadMessage m;
            while (!registered && platform::GetThreadMessageFor(m, std::chrono::milliseconds(50)) ==
                                      platform::MessageWait::kMessage) {
                m.inFlight.Release();
                if (m.message == offline && m.payload == serial) offlineFirst = !registered;
                registered = m.message == RegistrationMessage(c) &&
                             (m.wParam == static_cast<std::uint64_t>(twin.number) ||
                              m.lParam == static_cast<std::uint64_t>(twin.number));
            }
            if (!registered) {
                EXPECT_EQ(testing_support::ReadBytes(twin.client.fd(), 6, 10000), "#110\r\n");
            }
        }
        EXPECT_TRUE(registered);
        EXPECT_TRUE(offlineFirst);
        EXPECT_TRUE(last.inFlight.counts()) << "the first's last request was not waited out";
        last.inFlight.Release();
    }
}

// A box that closes its connection and registers again at once on a new one, both heard by the
// loop in one turn, the new connection's first: the old connection's end is served before the
// new one is accepted, so its registration finds the serial free instead of hearing "#110".
TEST_F(DeviceLoopTest, ABoxBackAtOnceOnANewConnectionIsNotRefusedForItsOldOne) {
    const DeviceKindCase& c = kDeviceKinds[1];
    ASSERT_EQ(c.kind, StbSession);
    const std::uint16_t port = Listen(c.listen);
    const std::string serial = BoxSerial(41);
    NumberedClient old(port, c.taken);
    ASSERT_NE(old.number, 0);
    old.client.Send(Registration(c, serial));
    TakeMessage(RegistrationMessage(c), static_cast<std::uint64_t>(old.number));
    NumberedClient other(port, c.taken);
    ASSERT_NE(other.number, 0);

    // The loop stops in the middle of a turn: the other box's registration waits for the serials'
    // lock, once the loop has read it (nothing unsent on the box's side, nothing unread on the
    // service's).
    std::unique_lock<std::mutex> serials(g_onlineSerialLock);
    other.client.Send(Registration(c, BoxSerial(42)));
    const platform::SocketHandle served = g_stbConnections.Sockets().Get(static_cast<std::size_t>(other.number));
    ASSERT_TRUE(WaitFor([&] {
        int unsent = -1;
        ::ioctl(other.client.fd(), TIOCOUTQ, &unsent);
        return unsent == 0 && Unread(served) == 0;
    }));
    // Meanwhile the box comes back: the listener is ready before the old connection's close.
    Client back(port);
    ASSERT_TRUE(back.ok());
    back.Send(Registration(c, serial));
    old.client.Close();
    serials.unlock();

    bool offline = false, registered = false;
    platform::ThreadMessage m;
    while (!registered && platform::GetThreadMessageFor(m, std::chrono::seconds(10)) ==
                              platform::MessageWait::kMessage) {
        m.inFlight.Release();
        if (m.message == WM_ZOL_STB_OFFLINE && m.payload == serial) offline = true;
        registered = m.message == RegistrationMessage(c) && m.payload.rfind(serial, 0) == 0;
        if (registered) {
            EXPECT_TRUE(offline) << "registered again before the old connection's end";
        }
    }
    EXPECT_TRUE(registered) << "the new connection's registration never went to the main thread";
    EXPECT_TRUE(StillOpen(back));
}

// Refusals of one kind on one port, each of another connection, are written once and then
// counted: a line a second with the count and how many addresses they came from.
TEST_F(DeviceLoopTest, AFloodOfRefusalsCostsALineASecond) {
    platform::ScopedEnvironment small([](platform::Environment& e) { e.listeners.stbLimit = 4; });
    const ScopedPortSetting portSetting(g_cfgPortStb, "6106");
    const std::uint16_t port = Listen(&CNetWork_KP::ListenStbDevices);
    // Each of two addresses holds its share of one unregistered box.
    Client a(port, "127.0.0.2"), b(port, "127.0.0.3");
    ASSERT_TRUE(a.ok() && b.ok());
    ASSERT_TRUE(WaitFor([] { return UnregisteredConnections(StbSession) == 2; }));
    constexpr int kRefused = 40;
    for (int i = 0; i < kRefused; ++i) {
        Client refused(port, i % 2 ? "127.0.0.2" : "127.0.0.3");
        ASSERT_TRUE(refused.ok());
        EXPECT_EQ(refused.ReadToClose(), "");
        EXPECT_TRUE(refused.closedByServer());
    }
    const std::string line =
        "ZolServer(广电机顶盒设备网络监听) 服务器的监听端口(6106)所监听到的来自IP地址(127.0.0.";
    std::size_t messages = 0;
    for (const std::string& m : Log()) messages += m.rfind(line, 0) == 0;
    EXPECT_EQ(messages, static_cast<std::size_t>(kRefused)) << "every one is counted";
    std::size_t written = 0;
    bool twoAddresses = false;
    const std::vector<std::string> lines = testing_support::ReadLogLines(dir_.path());
    for (std::size_t k = 0; k < lines.size(); ++k) {
        if (lines[k].rfind(line, 0) != 0) continue;
        ++written;
        twoAddresses = twoAddresses ||
                       (k + 1 < lines.size() && lines[k + 1].find("from 2 addresses") != std::string::npos);
    }
    EXPECT_LE(written, 4u) << "written once, then at most once a second";
    EXPECT_TRUE(twoAddresses);
    EXPECT_EQ(UnregisteredConnections(StbSession), 2);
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
    platform::SocketHandle served = platform::kInvalidSocket;
    // Its socket is filed under its number a little after the number is taken.
    ASSERT_TRUE(WaitFor([&] {
        served = g_stbConnections.Sockets().Get(static_cast<std::size_t>(b));
        return served != platform::kInvalidSocket && Unread(served) == static_cast<int>(line.size());
    }));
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
// and both are let go at their ends without an offline mark: neither had a device to mark.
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
    // Neither ever registered: the main thread hears of neither (what an end posts comes before
    // its number is free, so before this marker).
    constexpr std::uint32_t kMarker = platform::WM_USER + 7;
    ASSERT_TRUE(platform::PostThreadMessage(g_mainThreadId, kMarker, 0, 0));
    platform::ThreadMessage m;
    while (platform::GetThreadMessageFor(m, std::chrono::seconds(10)) == platform::MessageWait::kMessage &&
           m.message != kMarker) {
        EXPECT_NE(m.message, WM_ZOL_STB_OFFLINE) << "an offline mark for a box that never registered";
    }
    EXPECT_EQ(m.message, kMarker);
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

// A connection that ends while the main thread works for its number (without a request of the
// connection's) keeps its number until that work is over, and nothing waits for it on a thread:
// the end of the work tells the loop, which then gives the number out again.
TEST_F(DeviceLoopTest, AConnectionEndingWhileTheMainThreadWorksForItsNumberFinishesWhenTheWorkEnds) {
    for (const DeviceKindCase& c : kDeviceKinds) {
        SCOPED_TRACE(c.name);
        const std::uint16_t port = Listen(c.listen);
        const bool kt310 = c.kind == KT310Session;
        // Two ends first: the second's line repeats the first's, which starts the log's counter of
        // repeated lines, a thread the process starts once. The counts below are the loop's alone.
        for (int i = 0; i < 2; ++i) {
            NumberedClient first(port, c.taken);
            ASSERT_NE(first.number, 0);
            first.client.Close();
            ASSERT_TRUE(WaitFor([&] { return !c.taken(first.number); }));
        }
        NumberedClient numbered(port, c.taken);
        ASSERT_NE(numbered.number, 0);
        const int n = numbered.number;
        platform::AtomicCell<std::uint32_t>& generation =
            kt310 ? g_kt310Connections.Generation(n) : g_stbConnections.Generation(n);
        const std::uint32_t before = generation.load();
        const int threads = ThreadCount();
        auto work = std::make_unique<ConnectionHold>(
            kt310 ? g_kt310Connections.DbBusy(n) : g_stbConnections.DbBusy(n), generation, before);
        ASSERT_TRUE(work->current());
        numbered.client.Close();
        ASSERT_TRUE(WaitFor([&] { return generation.load() != before; })) << "the loop ended it";
        // A connection the loop numbers after it has ended the first.
        NumberedClient later(port, c.taken);
        ASSERT_NE(later.number, 0);
        EXPECT_NE(later.number, n);
        EXPECT_TRUE(c.taken(n)) << "its number is kept while the main thread works for it";
        EXPECT_EQ(ThreadCount(), threads);
        work.reset();
        EXPECT_TRUE(WaitFor([&] { return !c.taken(n); }));
        EXPECT_EQ(ThreadCount(), threads);
    }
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
