#include "connections/listeners.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connections/connection_busy.h"
#include "connections/connection_tables.h"
#include "connections/device_sessions.h"
#include "connections/net_endpoint.h"
#include "connections/netport/devices.h"
#include "connections/netport/links.h"
#include "connections/netport/registry.h"
#include "core/config.h"
#include "core/main_thread.h"
#include "csv_test_fixture.h"
#include "dataservice/main_dispatcher.h"
#include "history/history.h"
#include "listener_test_fixture.h"
#include "log_capture.h"
#include "platform/environment.h"
#include "protocol/command_dictionary.h"
#include "protocol/command_interpreter.h"
#include "scoped_global.h"
#include "temp_dir.h"

namespace {

using namespace listener_test;

TEST_F(ListenerTest, ConnectionsGetTheLowestFreeNumberAndAFreedNumberIsReused) {
    const std::uint16_t port = Listen(&CNetWork_KP::ListenKT310Devices);
    Client a(port), b(port), c(port);
    ASSERT_TRUE(a.ok() && b.ok() && c.ok());
    ASSERT_TRUE(WaitFor([] { return CountUsed(g_kt310Connections, kKt310ConnectionCount) == 3; }));
    EXPECT_EQ(g_kt310Connections.IsTaken(1) + g_kt310Connections.IsTaken(2) + g_kt310Connections.IsTaken(3),
              3);
    EXPECT_STREQ(g_kt310Connections.PeerIp(1), "127.0.0.1");
    EXPECT_NE(g_kt310Connections.Sockets().Get(2), platform::kInvalidSocket);

    // Whichever number the first client holds is given to the next one.
    const int before = CountUsed(g_kt310Connections, kKt310ConnectionCount);
    a.Close();
    ASSERT_TRUE(WaitFor([&] { return CountUsed(g_kt310Connections, kKt310ConnectionCount) == before - 1; }));
    int freed = 0;
    for (int n = 1; n <= 3; ++n) freed = !g_kt310Connections.IsTaken(n) ? n : freed;
    ASSERT_NE(freed, 0);
    EXPECT_EQ(g_kt310Connections.Sockets().Get(freed), platform::kInvalidSocket);
    EXPECT_STREQ(g_kt310Connections.PeerIp(freed), "");
    Client d(port);
    ASSERT_TRUE(WaitFor([&] { return g_kt310Connections.IsTaken(freed); }));
    EXPECT_FALSE(g_kt310Connections.IsTaken(4));
}

// The device listeners' full tables: connections/device_loop_test.cpp.
TEST_F(ListenerTest, AFullTableRefusesTheConnectionWithItsLogLine) {
    platform::ScopedEnvironment limit([](platform::Environment& e) { e.listeners.webClientLimit = 2; });
    const ScopedPortSetting portSetting(g_cfgPortZolWebClient, "6101");
    const std::uint16_t port = Listen(&CNetWork_KP::ListenWebClients);
    Client first(port), second(port);
    ASSERT_TRUE(first.ok() && second.ok());
    Client third(port);
    ASSERT_TRUE(third.ok());
    EXPECT_EQ(third.ReadToClose(), "");
    EXPECT_TRUE(third.closedByServer());
    EXPECT_TRUE(LogHas(
        "ZolServer(客户端(Web)网络监听) "
        "服务器的监听端口(6101)所监听到的同时在线客户端(Web)数量达到了最大值(2台)，"
        "客户端(Web)无法继续接入本服务器中，如想接入可将现有在线客户端(Web)断开连接后再进行接入操作！！！.."
        "."));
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
    const TakenFn taken = TakenIn<g_webClientConnections>;
    const std::vector<std::uint8_t> before = UsedNow(taken, 64);
    Client client(other);
    EXPECT_TRUE(client.ok());
    platform::CloseSocket(blocker);
    // The client's session runs to its end before the test does: a session that starts while the
    // process ends would copy a dictionary that is being destroyed.
    int n = 0;
    ASSERT_TRUE(WaitFor([&] { return (n = NewlyUsed(taken, before)) != 0; }));
    client.Close();
    EXPECT_TRUE(WaitFor([&] { return !taken(n); }));
}

// A platform device is first asked for its categories; one that closes instead frees its number.
TEST_F(ListenerTest, PlatformDevicesAreNumberedAndQueriedFirst) {
    const std::uint16_t port = Listen(&CNetWork_KP::ListenNetDevices);
    Client device(port);
    ASSERT_TRUE(device.ok());
    ASSERT_TRUE(WaitFor([] { return g_netDeviceConnections.IsTaken(1); }));
    EXPECT_STREQ(g_netDeviceConnections.PeerIp(1), "127.0.0.1");
    std::string query;
    char byte = 0;
    while (query.size() < 22 && ::recv(device.fd(), &byte, 1, 0) == 1) query += byte;
    EXPECT_EQ(query, std::string("COMMon:DEVice:TYPe?\r\n\0", 22));
    device.Close();
    EXPECT_TRUE(WaitFor([] { return !g_netDeviceConnections.IsTaken(1); }));
    EXPECT_STREQ(g_netDeviceConnections.PeerIp(1), "");
    EXPECT_TRUE(
        LogHas("ZolServer(便携设备网口挂载设备连接获取便携设备类别和功能名称) "
               "服务器正在接收查询便携设备类别和功能名称信息时便携设备与服务器连接断开..."));
}

// The service installs the interpreter before its listeners open; a session that finds none
// serves nothing and says so.
TEST_F(ListenerTest, ASessionWithoutAnInterpreterEndsAtOnceWithItsLogLine) {
    SetSessionTextHandlerFactory(nullptr);
    const struct {
        bool (CNetWork_KP::*listen)();
        TakenFn taken;
        int kind;
    } cases[] = {
        {&CNetWork_KP::ListenWebClients, TakenIn<g_webClientConnections>, WebClientSession},
        {&CNetWork_KP::ListenKT310Devices, TakenIn<g_kt310Connections>, KT310Session},
        {&CNetWork_KP::ListenStbDevices, TakenIn<g_stbConnections>, StbSession},
    };
    for (const auto& c : cases) {
        const std::uint16_t port = Listen(c.listen);
        Client client(port);
        ASSERT_TRUE(client.ok());
        EXPECT_EQ(client.ReadToClose(), "") << c.kind;
        EXPECT_TRUE(client.closedByServer()) << c.kind;
        EXPECT_TRUE(
            LogHas("ZolServer(网络端点) 连接类型(" + std::to_string(c.kind) + ")的命令解释器不可用..."));
        EXPECT_TRUE(WaitFor([&] { return !c.taken(1); })) << c.kind;
    }
}

TEST_F(ListenerTest, WebClientSilentPastTheIdleLimitIsDisconnected) {
    platform::ScopedEnvironment shortIdle([](platform::Environment& e) { e.webClients.idleWaits = 3; });
    const std::uint16_t port = Listen(&CNetWork_KP::ListenWebClients);
    Client client(port);
    ASSERT_TRUE(client.ok());
    EXPECT_EQ(client.ReadToClose(), "");
    EXPECT_TRUE(client.closedByServer());
    EXPECT_TRUE(
        LogHas("ZolServer(接收客户端(Web前端)数据) "
               "与设备网口的挂载设备连接的客户端(Web)超时3秒未发送数据被ZolServer服务器断开连接..."));
    EXPECT_TRUE(WaitFor([] { return !g_webClientConnections.IsTaken(1); }));
    EXPECT_EQ(g_webClientConnections.Sockets().Get(1), platform::kInvalidSocket);
}

// Both ends of a Web client's connection hold little, so that a relayed reply has to wait for the
// client to read it.
void ShrinkWebClientBuffers(const Client& client, int bytes) {
    ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    ::setsockopt(g_webClientConnections.Sockets().Get(1), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

// A device's reply that the client's socket cannot take at once goes out as the client reads it,
// not when the session's wait for the client's next line runs out (here a minute).
TEST_F(ListenerTest, AReplyLargerThanTheClientsSocketTakesGoesOutAsTheClientReads) {
    platform::ScopedEnvironment longWait([](platform::Environment& e) { e.webClients.waitMs = 60000; });
    const std::uint16_t port = Listen(&CNetWork_KP::ListenWebClients);
    Client client(port);
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(WaitFor([] { return g_webClientConnections.IsTaken(1); }));
    ShrinkWebClientBuffers(client, 65536);
    std::string reply(1000000, '\0');
    for (std::size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<char>(i * 31 + i / 4093);
    // As a relay on a device's thread sends it.
    ASSERT_EQ(g_webClientConnections.Sockets().Send(1, reply.data(), reply.size()),
              platform::SendResult::kSent);
    timeval limit{10, 0};
    ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string got;
    char buffer[8192];
    while (got.size() < reply.size()) {
        const ssize_t n = ::recv(client.fd(), buffer, sizeof buffer, 0);
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got.size(), reply.size());
    EXPECT_TRUE(got == reply);
}

// Replies relayed to a silent client wake its session to send them; they are no word of the
// client's, and the idle limit ends the connection all the same.
TEST_F(ListenerTest, RepliesToASilentWebClientDoNotKeepItPastTheIdleLimit) {
    platform::ScopedEnvironment idle([](platform::Environment& e) {
        e.webClients.idleWaits = 50;
        e.answers.unsentLimitBytes = 64 * 1024 * 1024;
    });
    const std::uint16_t port = Listen(&CNetWork_KP::ListenWebClients);
    Client client(port);
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(WaitFor([] { return g_webClientConnections.IsTaken(1); }));
    // The replies wait from the first few on.
    ShrinkWebClientBuffers(client, 4096);
    std::atomic<bool> replying{true};
    std::thread relay([&] {
        const std::string reply(2048, 'r');
        // Longer than the wait for the log line below: only the idle limit can end the connection.
        for (int i = 0; i < 3000 && replying.load(); ++i) {
            if (g_webClientConnections.Sockets().Send(1, reply.data(), reply.size()) !=
                platform::SendResult::kSent)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    const bool ended = LogHas(
        "ZolServer(接收客户端(Web前端)数据) "
        "与设备网口的挂载设备连接的客户端(Web)超时50秒未发送数据被ZolServer服务器断开连接...");
    replying.store(false);
    relay.join();
    EXPECT_TRUE(ended);
    EXPECT_TRUE(WaitFor([] { return !g_webClientConnections.IsTaken(1); }));
}

TEST_F(ListenerTest, WebClientOwningABusyDeviceStaysUntilTheExchangeEnds) {
    platform::ScopedEnvironment shortIdle([](platform::Environment& e) { e.webClients.idleWaits = 3; });
    const std::uint16_t port = Listen(&CNetWork_KP::ListenWebClients);
    g_netportClientAssoc[5] = {1, 1};
    g_netports[5].busy.store(1);
    Client client(port);
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(WaitFor([] { return g_webClientConnections.IsTaken(1); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // several idle limits
    EXPECT_TRUE(g_webClientConnections.IsTaken(1));
    g_netports[5].busy.store(0);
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
        ASSERT_TRUE(WaitFor([] { return g_webClientConnections.IsTaken(1); }));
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
    EXPECT_TRUE(WaitFor([] { return g_webClientConnections.IsTaken(1); })) << "the number is free again";
}

TEST_F(ListenerTest, KT310SessionWaitsForTheMainThreadBeforeItsNumberIsReused) {
    const std::uint16_t port = Listen(&CNetWork_KP::ListenKT310Devices);
    g_kt310Connections.At(1).csvHistory.csvCodePages = 936;
    // Only the reset's last step, the whole record's, clears this mark.
    g_kt310Connections.At(1).ccmtsPushPending.store(1);
    Client device(port);
    ASSERT_TRUE(device.ok());
    ASSERT_TRUE(WaitFor([] { return g_kt310Connections.IsTaken(1); }));
    // The session's start resets the connection's state; the loop is done with that start once it
    // numbers the next connection.
    Client probe(port);
    ASSERT_TRUE(probe.ok());
    ASSERT_TRUE(WaitFor([] { return g_kt310Connections.IsTaken(2); }));
    ASSERT_EQ(g_kt310Connections.At(1).ccmtsPushPending.load(), 0);
    ASSERT_EQ(g_kt310Connections.At(1).csvHistory.csvCodePages, 65001);
    g_kt310Connections.At(1).csvHistory.csvCodePages = 936;
    const std::uint32_t generation = g_kt310Connections.Generation(1).load();
    g_kt310Connections.DbBusy(1).store(1);  // the main thread works for the connection
    device.Close();
    ASSERT_TRUE(WaitFor([&] { return g_kt310Connections.Generation(1).load() != generation; }))
        << "the connection ended";
    // The loop numbers a later connection after it has ended the first.
    Client later(port);
    ASSERT_TRUE(later.ok());
    ASSERT_TRUE(WaitFor([] { return g_kt310Connections.IsTaken(3); }));
    EXPECT_TRUE(g_kt310Connections.IsTaken(1));
    EXPECT_EQ(g_kt310Connections.At(1).csvHistory.csvCodePages, 936)
        << "nothing is reset under the main thread";
    ReleaseBusy(g_kt310Connections.DbBusy(1));
    ASSERT_TRUE(WaitFor([] { return !g_kt310Connections.IsTaken(1); }));
    EXPECT_EQ(g_kt310Connections.At(1).csvHistory.csvCodePages, 65001);

    // The number goes back last, after any post: a device that never registered posts nothing.
    EXPECT_EQ(platform::QueuedMessages(platform::CurrentThreadId()), 0u);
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
        TakenFn taken;
        int highest;
        const char* classify;      // the first connection's command, whose work stays queued
        std::uint32_t classified;  // the message it posts
        const char* registerLine;  // the second connection's command
        std::uint32_t registered;
        const char* badText;
        const char* refusal;  // the answer to the bad text, after which the service closes
    } cases[] = {
        {"KT310", &CNetWork_KP::ListenKT310Devices, TakenIn<g_kt310Connections>, kKt310ConnectionCount,
         "ZOLI:CLAS 1,a,slm\r\n", WM_ZOL_SET_DEVICE_CATEGORY, "ZOLI:REG co,slm,5310000000000001,v1\r\n",
         WM_ZOL_DEVICE_REQUEST, "abc\r\n", "#16err:-3\r\n"},
        {"STB", &CNetWork_KP::ListenStbDevices, TakenIn<g_stbConnections>, 64, "ZOLI:CLAS 1,a,stb\r\n",
         WM_ZOL_SET_STB_CATEGORY, "ZOLI:REG co,stb,5310000000000002,v1\r\n", WM_ZOL_STB_REGISTRATION, "#1x",
         "#110\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool kt310 = c.classified == WM_ZOL_SET_DEVICE_CATEGORY;
        const std::uint16_t port = Listen(c.listen);
        const std::vector<std::uint8_t> before = UsedNow(c.taken, c.highest);

        auto first = std::make_unique<Client>(port);
        ASSERT_TRUE(first->ok());
        int n = 0;
        ASSERT_TRUE(WaitFor([&] { return (n = NewlyUsed(c.taken, before)) != 0; }));
        const std::uint32_t firstGeneration =
            kt310 ? g_kt310Connections.Generation(n).load() : g_stbConnections.Generation(n).load();
        first->Send(c.classify);
        const platform::ThreadMessage stale = TakeMessage(c.classified, static_cast<std::uint64_t>(n));
        EXPECT_EQ(stale.generation, firstGeneration);
        first.reset();
        ASSERT_TRUE(WaitFor([&] { return !c.taken(n); }));

        Client second(port);
        ASSERT_TRUE(second.ok());
        ASSERT_TRUE(WaitFor([&] { return c.taken(n); })) << "the number is given out again";
        second.Send(c.registerLine);
        const platform::ThreadMessage current = TakeMessage(c.registered, static_cast<std::uint64_t>(n));
        EXPECT_NE(current.generation, stale.generation);
        // The handler's last write: the registration is marked once its work is posted.
        ASSERT_TRUE(WaitFor([&] {
            return kt310 ? g_kt310Connections.At(n).sessions.enrolled == 1
                         : g_stbConnections.At(n).flags[0].load() == 1;
        }));
        const std::string serial = kt310 ? std::string(g_kt310Connections.At(n).onlineSerials)
                                         : std::string(g_stbConnections.At(n).serials);
        EXPECT_EQ(serial, kt310 ? "5310000000000001" : "5310000000000002");
        KT310SessionInfo kept{};
        if (kt310) std::memcpy(&kept, &g_kt310Connections.At(n).sessions, sizeof kept);

        EXPECT_TRUE(DispatchMainThreadMessage(stale));
        EXPECT_EQ(kt310 ? g_kt310Connections.DbBusy(n).load() : g_stbConnections.DbBusy(n).load(), 0);
        EXPECT_TRUE(LogHas("ZolServer(主线程消息处理) 线程消息(" + std::to_string(c.classified) +
                           ")所属的连接(" + std::to_string(n) + ")已经断开,消息被丢弃..."));
        EXPECT_EQ(kt310 ? std::string(g_kt310Connections.At(n).onlineSerials)
                        : std::string(g_stbConnections.At(n).serials),
                  serial);
        if (kt310) {
            EXPECT_EQ(std::memcmp(&kept, &g_kt310Connections.At(n).sessions, sizeof kept), 0);
        }

        // Whatever the service sent the second connection comes before the answer to the bad text.
        second.Send(c.badText);
        EXPECT_EQ(second.ReadToClose(), c.refusal);
        ASSERT_TRUE(WaitFor([&] { return !c.taken(n); }));
        TakeMessage(kt310 ? WM_ZOL_DEVICE_OFFLINE : WM_ZOL_STB_OFFLINE, static_cast<std::uint64_t>(n));
    }
}

// Everything that a connection of the KT310 listener wrote is gone when it ends, so the next
// device on its number starts as on a number never used. The commands write what they write; the
// history tables, the upload's other fields and what the main thread's requests leave are
// written here directly, as the upload handler and the requests write them, without a database.
TEST_F(ListenerTest, WhatAKt310ConnectionLeftIsNotTheNextDevicesOnItsNumber) {
    ASSERT_TRUE(g_scpiDictionary.IsLoaded() ||
                g_scpiDictionary.LoadDefinitions(std::string(ZOL_SOURCE_DIR) + "/config"));
    const std::uint16_t port = Listen(&CNetWork_KP::ListenKT310Devices);
    const TakenFn taken = TakenIn<g_kt310Connections>;
    const std::vector<std::uint8_t> before = UsedNow(taken, kKt310ConnectionCount);
    auto first = std::make_unique<Client>(port);
    ASSERT_TRUE(first->ok());
    int n = 0;
    ASSERT_TRUE(WaitFor([&] { return (n = NewlyUsed(taken, before)) != 0; }));
    Kt310Connection& record = g_kt310Connections.At(n);

    for (const char* line : {"ZOLI:CLAS 1,a,slm\r\n", "ZOLI:REG co,slm,5310000000000007,v1\r\n",
                             "ZOLI:MAC:DEV 00:11:22:33:44:55\r\n", "ZOLI:MAC:WIFI 00:11:22:33:44:56\r\n",
                             "ZOLI:MAC:CM 00:11:22:33:44:57\r\n", "ZOLI:VERS:SOFT a,b,c,d,e,f,g,h,i\r\n",
                             "ZOLI:VERS:HARD h1,h2,h3\r\n", "ZOLI:VERS:FIRM fw\r\n", "ZOLI:OPT o\r\n",
                             "ZOLI:CAL 2024-01-02,2025-01-02\r\n"}) {
        first->Send(line);
    }
    // The commands' last write: the calibration dates' flag, set once its request is posted.
    ASSERT_TRUE(WaitFor([&] {
        ReleaseQueuedWork();
        return record.sessions.itemEnrolled[7] == 1;
    }));
    KT310SessionInfo& s = record.sessions;
    s.externId = 3;
    s.deviceId = 4;
    s.historyDuplicate = 1;
    record.channelTableNames = "channels";
    record.userPasswords = "pw";
    record.workOrderIds = "12";
    record.projectIds = "13";
    record.gisPushParams = "gis";
    record.gisPushPending.store(1);
    record.ccmtsPushPending.store(1);
    record.replyTexts = "reply";

    ASSERT_TRUE(record.csvTable.Parse(history_test::ToGbk(history_test::WholeUpload("V1.0.1.9"))));
    CsvHistoryTables& csv = record.csvHistory;
    csv.userIds = u"wang";
    ASSERT_TRUE(ParseCsvHistoryHeader(csv, record.csvTable));
    ASSERT_TRUE(ParseCsvContentSection(csv, record.csvTable, csv.csvRowCursors));
    for (auto parse : {ParseCsvChannelScan, ParseCsvChannelScanResult, ParseCsvAnalogChannelTest,
                       ParseCsvDigitalChannelTest, ParseCsvTilt, ParseCsvSpectrumSetting, ParseCsvSpectrum,
                       ParseCsvConstellation, ParseCsvCmInformation, ParseCsvCmDownstream, ParseCsvCmUpstream,
                       ParseCsvCmConfigureFile, ParseCsvEqualizerTaps, ParseCsvGisInformation}) {
        ASSERT_TRUE(parse(csv, record.csvTable, csv.csvRowCursors));
    }
    csv.csvContentFlags[kCsvUploadFailedFlag].store(1);  // a storage request failed
    csv.channelIdMaps.ids.push_back(1);
    csv.autotestItemChans.masks.push_back(1);
    csv.autotestItemIds.values.push_back(1);
    csv.sortedRowTables[0].push_back(u"t");
    csv.analogTestSpares.values.push_back(1);
    csv.digitalTestSpares.values.push_back(1);
    csv.uploadHistoryIds = 77;  // the summary row of the upload
    // An RX9 upload of one power-meter record and a C-CMTS upload of one record.
    std::vector<std::uint8_t> rx9(kRx9HeaderSize + kRx9RecordSize, 0);
    rx9[168] = 1;
    rx9[kRx9HeaderSize + 8] = kRx9PowerMeter;
    ASSERT_EQ(ParseRx9BinHistory(record.rx9History, rx9.data(), rx9.size()), 1);
    std::vector<std::uint8_t> ccmts(kCcmtsRecordSize, 1);
    ASSERT_EQ(ParseCcmtsHistory(record.rx9History, ccmts.data(), ccmts.size()), 1);
    record.rx9History.rx9BinFailed.store(1);

    const auto fresh = std::make_unique<Kt310Connection>();
    EXPECT_FALSE(record.sessions == fresh->sessions);
    EXPECT_FALSE(record.csvTable == fresh->csvTable);
    EXPECT_FALSE(record.csvHistory == fresh->csvHistory);
    EXPECT_FALSE(record.rx9History == fresh->rx9History);

    first.reset();
    ASSERT_TRUE(WaitFor([&] {
        ReleaseQueuedWork();
        return !taken(n);
    }));
    EXPECT_TRUE(record.sessions == fresh->sessions);
    EXPECT_TRUE(record.csvTable == fresh->csvTable);
    EXPECT_TRUE(record.csvHistory == fresh->csvHistory);
    EXPECT_EQ(record.csvHistory.uploadHistoryIds, 0);
    EXPECT_TRUE(record.rx9History == fresh->rx9History);
    EXPECT_TRUE(record == *fresh) << "every field of the record";
    EXPECT_STREQ(g_kt310Connections.PeerIp(n), "");
    TakeMessage(WM_ZOL_DEVICE_OFFLINE, static_cast<std::uint64_t>(n));

    // The next device on the number has to register before anything else.
    Client second(port);
    ASSERT_TRUE(second.ok());
    ASSERT_TRUE(WaitFor([&] { return taken(n); })) << "the number is given out again";
    second.Send("ZOLI:OPT o\r\n");
    EXPECT_EQ(second.ReadToClose(), "#110\r\n");
    ASSERT_TRUE(WaitFor([&] { return !taken(n); }));
    EXPECT_TRUE(NoMessage(WM_ZOL_DEVICE_OFFLINE, static_cast<std::uint64_t>(n))) << "it never registered";
}

// The same for a set-top box: its registration, flags and peer address go with it.
TEST_F(ListenerTest, WhatASetTopBoxLeftIsNotTheNextBoxsOnItsNumber) {
    ASSERT_TRUE(g_scpiDictionary.IsLoaded() ||
                g_scpiDictionary.LoadDefinitions(std::string(ZOL_SOURCE_DIR) + "/config"));
    const std::uint16_t port = Listen(&CNetWork_KP::ListenStbDevices);
    const TakenFn taken = TakenIn<g_stbConnections>;
    const std::vector<std::uint8_t> before = UsedNow(taken, 64);
    auto first = std::make_unique<Client>(port);
    ASSERT_TRUE(first->ok());
    int b = 0;
    ASSERT_TRUE(WaitFor([&] { return (b = NewlyUsed(taken, before)) != 0; }));
    StbConnection& record = g_stbConnections.At(b);
    first->Send("ZOLI:REG co,stb,5310000000000008,v1\r\n");
    ASSERT_TRUE(WaitFor([&] {
        ReleaseQueuedWork();
        return record.flags[0].load() == 1;
    }));
    record.flags[1].store(1);
    EXPECT_STREQ(record.serials, "5310000000000008");
    EXPECT_STREQ(g_stbConnections.PeerIp(b), "127.0.0.1");

    first.reset();
    ASSERT_TRUE(WaitFor([&] {
        ReleaseQueuedWork();
        return !taken(b);
    }));
    EXPECT_TRUE(record == StbConnection{});
    EXPECT_STREQ(g_stbConnections.PeerIp(b), "");
    EXPECT_EQ(g_stbConnections.DbBusy(b).load(), 0);
    TakeMessage(WM_ZOL_STB_OFFLINE, static_cast<std::uint64_t>(b));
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

// A box's command that arrives in pieces is joined as on the KT310 port, whichever of the box's
// line ends closes it; a rest that can never become a line is refused.
TEST_F(ListenerTest, SetTopBoxCommandInPiecesIsJoinedAndAnOverlongRestIsRefused) {
    ASSERT_TRUE(g_scpiDictionary.IsLoaded() ||
                g_scpiDictionary.LoadDefinitions(std::string(ZOL_SOURCE_DIR) + "/config"));
    const std::uint16_t port = Listen(&CNetWork_KP::ListenStbDevices);
    const TakenFn taken = TakenIn<g_stbConnections>;
    const std::vector<std::uint8_t> before = UsedNow(taken, 64);
    Client box(port);
    ASSERT_TRUE(box.ok());
    int b = 0;
    ASSERT_TRUE(WaitFor([&] { return (b = NewlyUsed(taken, before)) != 0; }));
    const struct {
        std::vector<std::string> pieces;
        std::vector<std::string> posted;  // the category texts, in order
    } cases[] = {
        {{"ZOLI:CLAS 1,a,", "stb\r\n"}, {"1,a,stb"}},
        {{"ZOLI:CL", "AS 1,b,st", "b\n"}, {"1,b,stb"}},
        {{"ZOLI:CLAS 1,", "c,stb\x13ZOLI:CLAS 1,d", ",stb\x10"}, {"1,c,stb", "1,d,stb"}},
        {{"ZOLI:CLAS 1,e,stb", "\r\n"}, {"1,e,stb"}},
    };
    for (const auto& c : cases) {
        for (const std::string& piece : c.pieces) {
            box.Send(piece);
            // Time for the piece to be read on its own.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        for (const std::string& text : c.posted) {
            EXPECT_EQ(TakeMessage(WM_ZOL_SET_STB_CATEGORY, static_cast<std::uint64_t>(b)).payload, text);
        }
    }
    EXPECT_TRUE(LogHas("ZolServer(接收广电机顶盒(STB)设备数据) 协议内容:ZOLI:CLAS ***..."));

    box.Send(std::string(1100, 'A'));
    EXPECT_EQ(box.ReadToClose(), "#16err:-3\r\n");
    EXPECT_TRUE(LogHas(
        "ZolServer(广电机顶盒(STB)设备) "
        "ZolServer服务器接收广电机顶盒设备(设备序列号:)数据异常(不符合协议规定)被ZolServer服务器断开连接,"
        "工作无法继续进行..."));
    ASSERT_TRUE(WaitFor([&] {
        ReleaseQueuedWork();
        return !taken(b);
    }));
    EXPECT_TRUE(NoMessage(WM_ZOL_STB_OFFLINE, static_cast<std::uint64_t>(b))) << "it never registered";
    EXPECT_STREQ(g_stbConnections.PeerIp(b), "");
}

// A connection of either device listener that has not registered within the limit is closed with
// its line; a registered one stays.
TEST_F(ListenerTest, DeviceConnectionsThatDoNotRegisterInTimeAreClosed) {
    ASSERT_TRUE(g_scpiDictionary.IsLoaded() ||
                g_scpiDictionary.LoadDefinitions(std::string(ZOL_SOURCE_DIR) + "/config"));
    platform::ScopedEnvironment limit(
        [](platform::Environment& e) { e.deviceSessions.registrationLimitMs = 300; });
    const struct {
        const char* name;
        bool (CNetWork_KP::*listen)();
        TakenFn taken;
        int highest;
        std::uint32_t offline;
        const char* line;
    } cases[] = {
        {"KT310", &CNetWork_KP::ListenKT310Devices, TakenIn<g_kt310Connections>, kKt310ConnectionCount,
         WM_ZOL_DEVICE_OFFLINE,
         "ZolServer(KT310设备) "
         "KT310设备(IP地址:127.0.0.1)连接后0秒内没有完成注册被ZolServer服务器断开连接..."},
        {"STB", &CNetWork_KP::ListenStbDevices, TakenIn<g_stbConnections>, 64, WM_ZOL_STB_OFFLINE,
         "ZolServer(广电机顶盒(STB)设备) "
         "广电机顶盒(STB)设备(IP地址:127.0.0.1)连接后0秒内没有完成注册被ZolServer服务器断开连接..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint16_t port = Listen(c.listen);
        const std::vector<std::uint8_t> before = UsedNow(c.taken, c.highest);
        Client silent(port);
        ASSERT_TRUE(silent.ok());
        int n = 0;
        ASSERT_TRUE(WaitFor([&] { return (n = NewlyUsed(c.taken, before)) != 0; }));
        EXPECT_EQ(silent.ReadToClose(), "");
        EXPECT_TRUE(silent.closedByServer());
        EXPECT_TRUE(LogHas(c.line));
        ASSERT_TRUE(WaitFor([&] { return !c.taken(n); }));
        EXPECT_TRUE(NoMessage(c.offline, static_cast<std::uint64_t>(n))) << "it never registered";
    }
}

}  // namespace

namespace {

// A platform device that has not answered its start-up queries within the registration limit is
// let go then, with the limit's line, whether it stays silent or trickles a block that never ends.
TEST_F(ListenerTest, PlatformDevicesThatDoNotRegisterInTimeAreClosed) {
    platform::ScopedEnvironment limit(
        [](platform::Environment& e) { e.deviceSessions.registrationLimitMs = 300; });
    const std::uint16_t port = Listen(&CNetWork_KP::ListenNetDevices);
    for (const char* answer : {"", "#15ab"}) {
        SCOPED_TRACE(answer);
        const std::vector<std::uint8_t> before = UsedNow(TakenIn<g_netDeviceConnections>, kNetDeviceCount);
        Client device(port);
        ASSERT_TRUE(device.ok());
        int n = 0;
        ASSERT_TRUE(WaitFor([&] { return (n = NewlyUsed(TakenIn<g_netDeviceConnections>, before)) != 0; }));
        std::string query;
        char byte = 0;
        while (query.size() < 22 && ::recv(device.fd(), &byte, 1, 0) == 1) query += byte;
        ASSERT_EQ(query, std::string("COMMon:DEVice:TYPe?\r\n\0", 22));
        device.Send(answer);
        EXPECT_EQ(device.ReadToClose(), "");
        EXPECT_TRUE(device.closedByServer());
        EXPECT_TRUE(
            LogHas("ZolServer(便携设备网口挂载设备) "
                   "便携设备(IP地址:127.0.0.1)连接后0秒内没有完成注册被ZolServer服务器断开连接..."));
        EXPECT_TRUE(WaitFor([&] { return !g_netDeviceConnections.IsTaken(n); }));
    }
}

}  // namespace
