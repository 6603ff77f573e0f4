// A device mounted on a NETPORT, served by its real command thread: a Web client's command goes to
// the device over a loopback socket, and the device's reply, silence or heartbeats reach the Web
// client as the exchange rules say.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "connections/block_framing.h"
#include "connections/connection_tables.h"
#include "connections/device_type_config.h"
#include "connections/net_device_session.h"
#include "connections/net_endpoint.h"
#include "connections/netport/devices.h"
#include "connections/netport/registry.h"
#include "core/text_helpers.h"
#include "log_capture.h"
#include "loopback_pair.h"
#include "platform/environment.h"
#include "program_directory.h"
#include "temp_dir.h"

namespace {

using testing_support::LoopbackPair;
using testing_support::ReadBytes;
using testing_support::ReadLogMessages;
using testing_support::WriteAllBytes;

constexpr int kNetport = 5;
constexpr int kClient = 7;
constexpr std::int32_t kType = 4242;

class NetportExchange : public ::testing::Test {
protected:
    void SetUp() override {
        InitServerParameters();
        {
            platform::CriticalSectionLock hold(g_deviceTypeConfigLock);
            g_cardTypes.ids = {kType};
            g_cardTypes.names = {u"GW640"};
            g_cardTypes.functions = {u"gw640"};
        }
        ASSERT_TRUE(web_.ok() && device_.ok());
        ASSERT_TRUE(g_webClientConnections.Take(kClient));
        g_webClientConnections.Sockets().Set(kClient, web_.server);
        fcntl(device_.server, F_SETFL, fcntl(device_.server, F_GETFL) | O_NONBLOCK);
        deviceEndpoint_.m_socket = device_.server;
        deviceEndpoint_.m_netport = kNetport;
        deviceEndpoint_.m_pendingBlock = std::make_unique<char[]>(kEndpointBufferBytes);
        g_netportSockets.Set(kNetport, device_.server);
        SetNetportRestState(kNetport);
        MountNetportDevice(kNetport, 0, kType, "0000000000004242");
        ASSERT_EQ(g_netports[kNetport].mountedType.load(), kType);
        receiver_ = std::thread([this] { ReceiveSide(); });
    }

    void TearDown() override {
        stopReceiving_.store(true);
        receiver_.join();
        UnmountNetportDevice(kNetport, g_netports[kNetport].mountedType.load());
        g_netportSockets.Invalidate(kNetport);
        EmptyNetportRings(kNetport);
        g_webClientConnections.Sockets().Invalidate(kClient);
        g_webClientConnections.Generation(kClient).fetch_add(1);
        g_webClientConnections.Release(kClient);
        // The endpoint does not own the loopback socket.
        deviceEndpoint_.m_socket = platform::kInvalidSocket;
    }

    // What the platform device's session does with the device's bytes.
    void ReceiveSide() {
        while (!stopReceiving_.load() && !receiveFailed_.load()) {
            const platform::SocketEventResult event = platform::WaitSocketEvent(device_.server, false, 20);
            if (event.event == platform::SocketEvent::kRead && !HandleNetportDeviceData(deviceEndpoint_)) {
                receiveFailed_.store(true);
            }
            if (event.event == platform::SocketEvent::kClose) return;
        }
    }

    // A Web client's command, as the staging queues it.
    void Stage(const std::string& line, NetportCommandKind kind, const std::string& path = "",
               const NetportRequester* requester = nullptr) {
        NetportCommand command{};
        command.requester = requester != nullptr ? *requester : CurrentRequester(&webEndpoint_, kClient);
        std::memcpy(command.command, line.data(), line.size());
        command.kind = kind;
        std::memcpy(command.filePath, path.data(), path.size());
        ASSERT_TRUE(AppendNetportCommand(kNetport, command));
    }

    // The receive side gives up on the connection (it does so right after its answer went out).
    bool ReceiveFails() const {
        for (int i = 0; i < 1000 && !receiveFailed_.load(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return receiveFailed_.load();
    }

    // The device connection is still served: a command and its reply go through.
    void ExpectTheDeviceServesTheNextCommand() {
        Stage("NEXT?\r\n", kindOther);
        EXPECT_EQ(ReadBytes(device_.client, 7), "NEXT?\r\n");
        ASSERT_TRUE(WriteAllBytes(device_.client, "#14next\r\n"));
        EXPECT_EQ(ReadBytes(web_.client, 9), "#14next\r\n");
        EXPECT_FALSE(receiveFailed_.load());
    }

    // True once the log holds `times` lines with `part`.
    bool LogBecomes(const std::string& part, std::size_t times = 1) const {
        for (int i = 0; i < 1000; ++i) {
            if (LogCount(part) >= times) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    bool Logged(const std::string& part) const { return LogCount(part) > 0; }

    std::size_t LogCount(const std::string& part) const {
        std::size_t count = 0;
        for (const std::string& line : ReadLogMessages(dir_.path())) {
            if (line.find(part) != std::string::npos) ++count;
        }
        return count;
    }

    testing_support::TempDir dir_;
    testing_support::ProgramDirectory programDirectory_{dir_.path()};
    platform::ScopedEnvironment timing_{[](platform::Environment& e) {
        e.netport.pollMs = 5;
        e.netport.replyPolls = 60;
        e.netport.identityReplyPolls = 20;
        e.netport.idlePolls = 60;
        e.netport.heartbeatLimit = 4;
        e.netport.unmountSettleMs = 1;
        e.blockFraming.idleAttemptLimit = 50;
    }};
    LoopbackPair web_;
    LoopbackPair device_;
    CNetWork_KP webEndpoint_;
    CNetWork_KP deviceEndpoint_;
    std::thread receiver_;
    std::atomic<bool> stopReceiving_{false};
    std::atomic<bool> receiveFailed_{false};
};

TEST_F(NetportExchange, ReplyAfterAHeartbeatIsRelayedWhole) {
    Stage("*IDN?\r\n", kindIdentityQuery);
    EXPECT_EQ(ReadBytes(device_.client, 7), "*IDN?\r\n");
    ASSERT_TRUE(WriteAllBytes(device_.client, std::string(kHeartbeat) + "#13abc\r\n"));
    EXPECT_EQ(ReadBytes(web_.client, 8), "#13abc\r\n");
    // The next command goes out once the exchange has ended: the device is at rest again.
    Stage("MEAS?\r\n", kindOther);
    EXPECT_EQ(ReadBytes(device_.client, 7), "MEAS?\r\n");
    ASSERT_TRUE(WriteAllBytes(device_.client, "#11x\r\n"));
    EXPECT_EQ(ReadBytes(web_.client, 6), "#11x\r\n");
    EXPECT_FALSE(receiveFailed_.load());
}

TEST_F(NetportExchange, LargestBlockArrivesWholeAndOneLengthDigitMoreEndsTheConnection) {
    // A megabyte through the sanitizers on a busy core can take longer than the fixture's short
    // limits: the case waits for the block, not for a limit.
    platform::ScopedEnvironment patient([](platform::Environment& e) {
        e.netport.replyPolls = 6000;
        e.blockFraming.idleAttemptLimit = 3000;
    });
    Stage("SCREEN?\r\n", kindOther);
    EXPECT_EQ(ReadBytes(device_.client, 9), "SCREEN?\r\n");
    std::string payload(999999, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + i / 251);
    const std::string block = "#6999999" + payload + "\r\n";
    std::thread writer([&] { WriteAllBytes(device_.client, block); });
    const std::string relayed = ReadBytes(web_.client, block.size());
    writer.join();
    EXPECT_TRUE(relayed == block) << "relayed " << relayed.size() << " of " << block.size()
                                  << " bytes: " << relayed.substr(0, 40);

    Stage("SCREEN?\r\n", kindOther);
    EXPECT_EQ(ReadBytes(device_.client, 9), "SCREEN?\r\n");
    ASSERT_TRUE(WriteAllBytes(device_.client, "#71000000" + std::string(100, 'a')));
    EXPECT_EQ(ReadBytes(web_.client, 11), "#16err:-4\r\n");
    EXPECT_TRUE(ReceiveFails());
    EXPECT_TRUE(Logged("服务器端口5数据解析异常..."));
}

// What the Web client hears when the exchange ends without a good reply, and what becomes of the
// device connection.
TEST_F(NetportExchange, ExchangeFailuresAnswerTheirErrorWord) {
    // No reply at all: the device is given up and its socket shut down.
    Stage("MEAS?\r\n", kindOther);
    EXPECT_EQ(ReadBytes(device_.client, 7), "MEAS?\r\n");
    EXPECT_EQ(ReadBytes(web_.client, 11), "#16err:-1\r\n");
    EXPECT_TRUE(Logged("ZolServer 设备繁忙超时(未能连续收到数据包)未收到设备返回数据..."));
    char byte = 0;
    EXPECT_EQ(recv(device_.client, &byte, 1, 0), 0) << "the device connection was not shut down";
}

TEST_F(NetportExchange, HeartbeatsWithoutAReplyEndTheExchange) {
    Stage("MEAS?\r\n", kindOther);
    EXPECT_EQ(ReadBytes(device_.client, 7), "MEAS?\r\n");
    std::atomic<bool> beating{true};
    std::thread heart([&] {
        while (beating.load()) {
            WriteAllBytes(device_.client, kHeartbeat);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
    });
    EXPECT_EQ(ReadBytes(web_.client, 11), "#16err:-2\r\n");
    beating.store(false);
    heart.join();
    EXPECT_TRUE(Logged("ZolServer 数据心跳超时(连续收到数据包超限)未收到设备返回数据..."));
}

TEST_F(NetportExchange, UnmountWhileWaitingAnswersStopped) {
    Stage("MEAS?\r\n", kindOther);
    EXPECT_EQ(ReadBytes(device_.client, 7), "MEAS?\r\n");
    UnmountNetportDevice(kNetport, kType);
    EXPECT_EQ(ReadBytes(web_.client, 11), "#16err:-3\r\n");
    EXPECT_EQ(g_netports[kNetport].mountedType.load(), 0);
    EXPECT_TRUE(Logged("ZolServer 设备与ZolServer服务器断开导致接收设备数据异常中断..."));
}

// A device that links the number before the old mount's end is through keeps it: the old mount
// takes its own link with it, not the newer one, and the newer device serves the next command.
TEST_F(NetportExchange, TheOldMountsEndLeavesANewerDevicesLink) {
    LoopbackPair newer;
    ASSERT_TRUE(newer.ok());
    fcntl(newer.server, F_SETFL, fcntl(newer.server, F_GETFL) | O_NONBLOCK);
    LinkNetport(kNetport, newer.server, 2);
    UnmountNetportDevice(kNetport, kType);
    EXPECT_EQ(g_netportSockets.Get(kNetport), newer.server);
    EXPECT_EQ(g_netportLinkState[kNetport].load(), 2);

    MountNetportDevice(kNetport, 0, kType, "0000000000004343");
    Stage("MEAS?\r\n", kindOther);
    EXPECT_EQ(ReadBytes(newer.client, 7), "MEAS?\r\n");
    EXPECT_FALSE(Logged("工作SOCKET失效异常"));

    // The newer mount's own end does take its link.
    UnmountNetportDevice(kNetport, kType);
    EXPECT_EQ(g_netportSockets.Get(kNetport), platform::kInvalidSocket);
    EXPECT_EQ(g_netportLinkState[kNetport].load(), 0);
}

// A screen print the client gave no path for fails that request only: the device did nothing wrong
// and serves the next command.
TEST_F(NetportExchange, ScreenPrintWithoutAPathAnswersZeroAndKeepsTheDevice) {
    Stage("SERVer:REMOte:PRINtscreen?\r\n", kindScreenPrint);
    EXPECT_EQ(ReadBytes(device_.client, 28), "SERVer:REMOte:PRINtscreen?\r\n");
    ASSERT_TRUE(WriteAllBytes(device_.client, "#14abcd\r\n"));
    EXPECT_EQ(ReadBytes(web_.client, 6), "#110\r\n");
    EXPECT_TRUE(Logged("服务器端口5OTDR(GW640系列)截屏文件路径为空..."));
    ExpectTheDeviceServesTheNextCommand();
}

// A screenshot and an SOR trace the device sends as one block are saved unchanged under the path
// that came with the command, in directories made below the drive; the Web client hears "#111".
TEST_F(NetportExchange, ScreenPrintAndSorRepliesAreSavedWholeUnderTheClientsPath) {
    platform::ScopedEnvironment drives(
        [this](platform::Environment& e) { e.driveRoot = dir_.File("drives/"); });
    ::mkdir(dir_.File("drives").c_str(), 0755);
    ::mkdir(dir_.File("drives/D").c_str(), 0755);
    const struct {
        NetportCommandKind kind;
        const char* line;
        const char* path;
        const char* file;
        std::size_t size;
    } cases[] = {
        {kindScreenPrint, "SERVer:REMOte:PRINtscreen?\r\n", "D:\\shots\\gw640\\a.png",
         "drives/D/shots/gw640/a.png", 150000},
        {kindSorTrace, "CURRent:SAMPling:SOR?\r\n", "D:\\traces\\t.sor", "drives/D/traces/t.sor", 999999},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string payload(c.size, '\0');
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 13 + i / 509);
        const std::string digits = std::to_string(c.size);
        const std::string block = "#" + std::to_string(digits.size()) + digits + payload + "\r\n";
        Stage(c.line, c.kind, c.path);
        EXPECT_EQ(ReadBytes(device_.client, std::strlen(c.line)), c.line);
        std::thread writer([&] { WriteAllBytes(device_.client, block); });
        EXPECT_EQ(ReadBytes(web_.client, 6), "#111\r\n");
        writer.join();
        EXPECT_TRUE(testing_support::ReadFileBytes(dir_.File(c.file)) == payload);
    }
    EXPECT_FALSE(receiveFailed_.load());
}

// A path the storage refuses saves nothing: the client hears "#110", and only that request fails;
// the device connection and its clients stay.
TEST_F(NetportExchange, ASorTraceUnderARefusedPathIsNotSavedAndFailsThatRequestOnly) {
    platform::ScopedEnvironment drives(
        [this](platform::Environment& e) { e.driveRoot = dir_.File("drives/"); });
    ::mkdir(dir_.File("drives").c_str(), 0755);
    ::mkdir(dir_.File("drives/D").c_str(), 0755);
    ::mkdir(dir_.File("outside").c_str(), 0755);
    ASSERT_EQ(::symlink(dir_.File("outside").c_str(), dir_.File("drives/D/link").c_str()), 0);
    Stage("CURRent:SAMPling:SOR?\r\n", kindSorTrace, "D:\\link\\t.sor");
    EXPECT_EQ(ReadBytes(device_.client, 23), "CURRent:SAMPling:SOR?\r\n");
    ASSERT_TRUE(WriteAllBytes(device_.client, "#15trace\r\n"));
    EXPECT_EQ(ReadBytes(web_.client, 6), "#110\r\n");
    EXPECT_TRUE(Logged("服务器端口5保存SOR文件失败..."));
    EXPECT_EQ(testing_support::ReadFileBytes(dir_.File("outside/t.sor")), "");
    ExpectTheDeviceServesTheNextCommand();
}

// Two replies in one write: the command takes the first, the second is asked for by no one and is
// dropped with its line; a reply that comes after its exchange ended likewise. Every later command
// gets its own reply.
TEST_F(NetportExchange, EachExchangeTakesItsOwnReply) {
    Stage("MEAS?\r\n", kindOther);
    EXPECT_EQ(ReadBytes(device_.client, 7), "MEAS?\r\n");
    ASSERT_TRUE(WriteAllBytes(device_.client, "#15two-a\r\n#15two-b\r\n"));
    EXPECT_EQ(ReadBytes(web_.client, 10), "#15two-a\r\n");
    EXPECT_TRUE(LogBecomes("服务器端口5收到没有对应请求的数据(10字节),数据被丢弃..."));
    Stage("MEAS?\r\n", kindOther);
    EXPECT_EQ(ReadBytes(device_.client, 7), "MEAS?\r\n");
    ASSERT_TRUE(WriteAllBytes(device_.client, "#15three\r\n"));
    EXPECT_EQ(ReadBytes(web_.client, 10), "#15three\r\n");
    // Late: after the client had its answer.
    ASSERT_TRUE(WriteAllBytes(device_.client, "#14late\r\n"));
    EXPECT_TRUE(LogBecomes("服务器端口5收到没有对应请求的数据(9字节),数据被丢弃..."));
    ExpectTheDeviceServesTheNextCommand();
}

// A command whose Web client ended before the command went out is never answered through its
// endpoint, nor sent: it is dropped with its line, and the device serves the other clients on.
TEST_F(NetportExchange, CommandOfAClientThatLeftIsDroppedAndTheDeviceStays) {
    Stage("MEAS?\r\n", kindOther);
    EXPECT_EQ(ReadBytes(device_.client, 7), "MEAS?\r\n");
    ASSERT_TRUE(WriteAllBytes(device_.client, "#11x\r\n"));
    EXPECT_EQ(ReadBytes(web_.client, 6), "#11x\r\n");
    const NetportRequester left = CurrentRequester(&webEndpoint_, kClient);
    g_webClientConnections.Generation(kClient).fetch_add(1);
    Stage("GONE?\r\n", kindOther, "", &left);
    EXPECT_TRUE(LogBecomes("ZolServer 客户端(Web)与服务器连接的网络类指针异常..."));
    // The next command is the first the device reads.
    ExpectTheDeviceServesTheNextCommand();
}

// The reply to a client that left while the device worked on its command (its connection ended,
// or its socket entry is gone) is dropped with its line; the device, which answered, stays and
// serves the next command, a saved file's answer alike.
TEST_F(NetportExchange, AReplyWhoseClientLeftIsDroppedAndTheDeviceStays) {
    const struct {
        const char* what;
        const char* line;
        NetportCommandKind kind;
        const char* reply;
        bool endsConnection;  // else only the socket entry goes
        const char* logged;
    } cases[] = {
        {"ended", "MEAS?\r\n", kindOther, "#14late\r\n", true, "服务器端口5网络指针为空..."},
        {"no socket", "MEAS?\r\n", kindOther, "#14late\r\n", false, "服务器端口5网络发送信息失败..."},
        {"screen print", "SERVer:REMOte:PRINtscreen?\r\n", kindScreenPrint, "#14abcd\r\n", true,
         "服务器端口5网络指针为空..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Stage(c.line, c.kind);
        EXPECT_EQ(ReadBytes(device_.client, std::strlen(c.line)), c.line);
        if (c.endsConnection) {
            g_webClientConnections.Generation(kClient).fetch_add(1);
        } else {
            g_webClientConnections.Sockets().Invalidate(kClient);
        }
        const std::size_t before = LogCount(c.logged);
        ASSERT_TRUE(WriteAllBytes(device_.client, c.reply));
        EXPECT_TRUE(LogBecomes(c.logged, before + 1));
        // A client on the number again (the next connection, or the socket back): it is answered.
        g_webClientConnections.Sockets().Set(kClient, web_.server);
        ExpectTheDeviceServesTheNextCommand();
    }
    char byte = 0;
    EXPECT_EQ(recv(web_.client, &byte, 1, MSG_DONTWAIT), -1) << "a reply reached the client that left";
}

// A NETPORT with no socket behind its mount cannot send the command: the client hears "#16err:-1"
// at once, not after the reply limit.
TEST_F(NetportExchange, ASendThatFindsNoSocketFailsAtOnce) {
    platform::ScopedEnvironment longLimit([](platform::Environment& e) { e.netport.replyPolls = 6000; });
    g_netportSockets.Invalidate(kNetport);
    Stage("MEAS?\r\n", kindOther);
    EXPECT_EQ(ReadBytes(web_.client, 11, 3000), "#16err:-1\r\n");
    EXPECT_TRUE(Logged("ZolServer 设备网口NETPORT(5)工作SOCKET失效异常 ..."));
}

TEST(NetportCommandKinds, LinesAndCodesGiveTheirKind) {
    const struct {
        std::uint32_t code;
        const char* line;
        NetportCommandKind kind;
    } cases[] = {
        {0, "*idn?\r\n", kindIdentityQuery},
        {0, "COMMon:DEVice:TYPe?", kindIdentityQuery},
        {0, "SERVer:REMOte:PRINtscreen? \r\n", kindOther},
        {0, "server:remote:printscreen?\r\n", kindScreenPrint},
        {0, "0290RMODelname?\r\n", kindScreenPrint},
        {0, "CURRent:SAMPling:SOR?\r\n", kindSorTrace},
        {20101, "ANYTHING\r\n", kindScreenPrint},
        {20102, "*IDN?\r\n", kindSorTrace},
        {20008, "X\r\n", kindIdentityQuery},
        {20009, "X\r\n", kindIdentityQuery},
        {20001, "MEAS?\r\n", kindOther},
    };
    for (const auto& c : cases) EXPECT_EQ(ClassifyNetportCommand(c.code, c.line), c.kind) << c.line;
}

TEST(NetportRings, ARingHoldsNinetyNineCommandsInOrder) {
    testing_support::TempDir dir;
    testing_support::ProgramDirectory programDirectory{dir.path()};
    EmptyNetportRings(9);
    NetportCommand command{};
    for (int i = 0; i < 99; ++i) {
        std::snprintf(command.command, sizeof command.command, "C%d\r\n", i);
        EXPECT_TRUE(AppendNetportCommand(9, command));
    }
    EXPECT_FALSE(AppendNetportCommand(9, command));
    EXPECT_FALSE(AppendNetportCommand(1000, command));
    EXPECT_FALSE(AppendNetportCommand(0, command));
    for (int i = 0; i < 99; ++i) {
        ASSERT_TRUE(TakeNetportCommand(9, command));
        EXPECT_EQ(std::string(command.command), "C" + std::to_string(i) + "\r\n");
    }
    EXPECT_FALSE(TakeNetportCommand(9, command));
}

TEST(IdnFields, SerialAndVersionFields) {
    const struct {
        const char16_t* payload;
        const char16_t* serial;
        const char16_t* version;
    } cases[] = {
        {u"ZOL,GW640, 1234567800004242 ,V1.2, build 7", u"1234567800004242", u"V1.2, build 7"},
        {u"a,b,c,", u"c", u""},
        {u"a,b,c", u"0", u"0"},
        {u"", u"0", u"0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GetIdnSerialField(c.payload), c.serial);
        EXPECT_EQ(GetIdnVersionField(c.payload), c.version);
    }
}

}  // namespace
