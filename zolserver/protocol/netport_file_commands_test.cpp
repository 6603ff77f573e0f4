#include "protocol/netport_file_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "connections/connection_tables.h"
#include "connections/device_type_config.h"
#include "connections/netport/devices.h"
#include "platform/codepage.h"
#include "platform/environment.h"
#include "protocol_harness.h"

namespace {

using testing_support::ProtocolHarness;

constexpr int kClient = 11;
constexpr int kNetport = 9;

// A Web client on connection kClient attached to NETPORT kNetport, whose ring shows what a command
// queued for the device.
class NetportFileCommands : public ::testing::Test {
protected:
    NetportFileCommands()
        : environment_([this](platform::Environment& e) {
              e.driveRoot = h.dir.File("drives/");
              e.executor.postFailureMs = 0;
          }) {
        ::mkdir(h.dir.File("drives").c_str(), 0755);
        ::mkdir(h.dir.File("drives/D").c_str(), 0755);
        h.interpreter.webClientNumber = kClient;
        std::memset(Staged().filePath, 0, kNetportPathBytes);
        EmptyNetportRings(kNetport);
    }
    ~NetportFileCommands() override {
        g_netports[kNetport].mountedType.store(0);
        EmptyNetportRings(kNetport);
    }

    // What a successful selection of a device by its row leaves behind.
    void Select(const char16_t* type, const char16_t* function) {
        h.interpreter.paramCopies[0] = type;
        h.interpreter.paramCopies[1] = function;
    }
    // Attached to NETPORT kNetport, whose device is being mounted (its commands are queued).
    void Attach() {
        g_netports[kNetport].mountedType.store(kTypeNotYetKnown);
        h.interpreter.netportDeviceType = kTypeNotYetKnown;
        h.interpreter.netportNumber = kNetport;
        h.interpreter.netportMode = 1;
    }
    NetportCommand& Staged() { return g_webClientConnections.At(kClient).netportCommandStaging; }
    std::string StagedPath() {
        return std::string(Staged().filePath, strnlen(Staged().filePath, kNetportPathBytes));
    }
    // The command queued for the NETPORT's device, if any: the queue is filled before the
    // command's line returns.
    bool HandedOver(NetportCommand& command) { return TakeNetportCommand(kNetport, command); }

    ProtocolHarness h;
    platform::ScopedEnvironment environment_;
};

TEST_F(NetportFileCommands, SavePathNeedsASelectedDevice) {
    h.interpreter.paramCopies[2] = u"D:\\old.bmp";
    EXPECT_FALSE(h.Feed("ZOLWeb:FILE:PATH D\\pic\\a.bmp\r\n"));
    EXPECT_EQ(h.Sent(), "#16err:-4\r\n");
    EXPECT_TRUE(
        h.Logged("ZolServer(设置文件(图片)保存路径) 设备类型名称及功能名称不可识别，请先设置设备端口号..."));
    EXPECT_TRUE(h.interpreter.paramCopies[2].empty());
    EXPECT_EQ(StagedPath(), "");
}

TEST_F(NetportFileCommands, ASavePathBelowAPresentDriveIsKeptForTheDeviceSide) {
    Select(u"GW435", u"gw435");
    EXPECT_TRUE(h.Feed("ZOLWeb:FILE:PATH D\\pic\\a.bmp\r\n"));
    EXPECT_EQ(h.Sent(), "#15err:0\r\n");
    EXPECT_EQ(h.interpreter.paramCopies[2], u"D:\\pic\\a.bmp");
    EXPECT_EQ(StagedPath(), "D:\\pic\\a.bmp");
    struct stat st {};
    EXPECT_NE(::stat(h.dir.File("drives/D/pic").c_str(), &st), 0) << "made only when a file is saved";

    std::string gbk;
    ASSERT_TRUE(platform::Utf8ToGbk("ZOLWeb:FILE:PATH d\\截图\\b.png\r\n", gbk));
    EXPECT_TRUE(h.Feed(gbk));
    EXPECT_EQ(h.Sent(), "#15err:0\r\n");
    std::string want;
    ASSERT_TRUE(platform::Utf8ToGbk("d:\\截图\\b.png", want));
    EXPECT_EQ(StagedPath(), want);
}

TEST_F(NetportFileCommands, ARefusedSavePathEmptiesThePathAndAnswersMinusFour) {
    ASSERT_EQ(::symlink("/tmp", h.dir.File("drives/D/out").c_str()), 0);
    const struct {
        const char* line;
        const char* logged;
    } cases[] = {
        {"ZOLWeb:FILE:PATH D\\pic\r\n", "协议解析出的文件(图片)保存路径(D\\pic)格式异常..."},
        {"ZOLWeb:FILE:PATH Dx\\pic\\a.bmp\r\n", "协议解析出的文件(图片)保存路径(Dx\\pic\\a.bmp)格式异常..."},
        {"ZOLWeb:FILE:PATH E\\pic\\a.bmp\r\n", "协议解析出的文件(图片)保存路径(E\\pic\\a.bmp)无法创建..."},
        {"ZOLWeb:FILE:PATH D\\..\\..\\etc\\a.bmp\r\n", "保存路径(D\\..\\..\\etc\\a.bmp)无法创建..."},
        {"ZOLWeb:FILE:PATH D\\out\\a.bmp\r\n", "保存路径(D\\out\\a.bmp)无法创建..."},
        {"ZOLWeb:FILE:PATH D\\a/../../b.bmp\r\n", "保存路径(D\\a/../../b.bmp)无法创建..."},
        // Not GBK: read loosely, 0xFE would take the separator after it as its second byte.
        {"ZOLWeb:FILE:PATH D\\\xFF\xFE\\x.sor\r\n", ")格式异常..."},
        {"ZOLWeb:FILE:PATH D\\pic\\\x81.bmp\r\n", ")格式异常..."},
    };
    for (const auto& c : cases) {
        Select(u"GW435", u"gw435");
        h.interpreter.paramCopies[2] = u"D:\\old.bmp";
        EXPECT_FALSE(h.Feed(c.line)) << c.line;
        EXPECT_EQ(h.Sent(), "#16err:-4\r\n") << c.line;
        EXPECT_TRUE(h.Logged(c.logged)) << c.line;
        EXPECT_TRUE(h.interpreter.paramCopies[2].empty()) << c.line;
    }
    // A path that would not fit the device side's copy whole.
    Select(u"GW435", u"gw435");
    const std::string longName = "D\\" + std::string(193, 'x') + ".bmp";
    EXPECT_FALSE(h.Feed("ZOLWeb:FILE:PATH " + longName + "\r\n"));
    EXPECT_EQ(h.Sent(), "#16err:-4\r\n");
    EXPECT_EQ(StagedPath(), "");
}

TEST_F(NetportFileCommands, ScreenshotAsksTheModelOfTheListedDevicesAndForwardsTheLineOfOthers) {
    const struct {
        const char16_t* type;
        const char16_t* function;
        const char* sent;
    } cases[] = {
        {u"GW435", u"gw435", "0290RMODelname?\r\n"},
        {u"gw520", u"gw520", "0290RMODelname?\r\n"},
        {u"NB-7X", u"OTDR", "0290RMODelname?\r\n"},
        {u"GW640", u"gw640", "SERVer:REMOte:PRINtscreen?\r\n"},
    };
    for (const auto& c : cases) {
        Select(c.type, c.function);
        h.interpreter.paramCopies[2] = u"D:\\a.bmp";
        Attach();
        EXPECT_TRUE(h.Feed("SERVer:REMOte:PRINtscreen?\r\n")) << c.sent;
        NetportCommand command{};
        ASSERT_TRUE(HandedOver(command)) << c.sent;
        EXPECT_STREQ(command.command, c.sent);
        EXPECT_EQ(command.kind, kindScreenPrint);
        EXPECT_EQ(h.Sent(), "");
    }
    Select(u"GW640", u"gw640");
    h.interpreter.paramCopies[2] = u"D:\\a.sor";
    EXPECT_TRUE(h.Feed("CURRent:SAMPling:SOR?\r\n"));
    NetportCommand command{};
    ASSERT_TRUE(HandedOver(command));
    EXPECT_STREQ(command.command, "CURRent:SAMPling:SOR?\r\n");
    EXPECT_EQ(command.kind, kindSorTrace);
}

TEST_F(NetportFileCommands, ScreenshotAndSorNeedAnAttachedDeviceAndASavePath) {
    for (const char* line : {"SERVer:REMOte:PRINtscreen?\r\n", "CURRent:SAMPling:SOR?\r\n"}) {
        // Selected and with a path, but not attached.
        Select(u"GW435", u"gw435");
        h.interpreter.paramCopies[2] = u"D:\\a.bmp";
        h.interpreter.netportMode = 0;
        EXPECT_FALSE(h.Feed(line)) << line;
        EXPECT_EQ(h.Sent(), "#16err:-4\r\n");
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(h.interpreter.paramCopies[i].empty()) << line << i;
        // Attached, without a path.
        Select(u"GW435", u"gw435");
        Attach();
        EXPECT_FALSE(h.Feed(line)) << line;
        EXPECT_EQ(h.Sent(), "#16err:-4\r\n");
        EXPECT_TRUE(h.interpreter.paramCopies[0].empty()) << line;
    }
    EXPECT_TRUE(NetportCommandRingEmpty(kNetport));
}

TEST_F(NetportFileCommands, PortsChangedWithoutADatabaseFallsBackToTheDefaultPortsAndSendsNothing) {
    SetDevicePortText(g_otdrDevicePort, "7001");
    SetDevicePortText(g_slmDevicePort, "7002");
    EXPECT_TRUE(h.Feed("ZOLWeb:DEVice:PORTs\r\n"));
    EXPECT_EQ(GetDevicePortText(g_otdrDevicePort), "5888");
    EXPECT_EQ(GetDevicePortText(g_slmDevicePort), "5888");
    EXPECT_TRUE(h.Logged(
        "ZolServer(OTDR便携设备数据库相关参数更改通知) 获取数据库远程网络设备(OTDR)监听端口号异常失败..."));
    EXPECT_TRUE(h.Logged(
        "ZolServer(SLM便携设备数据库相关参数更改通知) 获取数据库远程网络设备(SLM)监听端口号异常失败..."));
    EXPECT_EQ(h.Sent(), "");
}

}  // namespace
