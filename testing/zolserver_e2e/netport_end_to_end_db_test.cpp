// The Web front-end's road to a device through the built program: a fake platform device
// connects, is questioned, registered in zol.dev_list and mounted on a NETPORT; a fake Web client
// attaches to it by its address and its commands are relayed to the device and the replies back.
// The service connects out to a fake remote device listening on the OTDR port of the device-type
// settings, by address or by the device's row. All cases share one running service.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_remote_device.h"
#include "image_files.h"
#include "program_run.h"
#include "running_service.h"
#include "shared_service_suite.h"
#include "test_mariadb.h"

namespace {

using testing_support::DeviceClient;
using testing_support::FakeRemoteDevice;

const std::string kTypeQuery("COMMon:DEVice:TYPe?\r\n\0", 22);
const std::string kIdentityQuery("*IDN?\r\n\0", 8);
const std::string kAttached = "#15err:0\r\n";
constexpr long kLargestRemoteBlock = 819199;

std::string N(long v) { return std::to_string(v); }

class NetportEndToEnd : public testing_support::SharedServiceSuite<NetportEndToEnd> {
    friend class testing_support::SharedServiceSuite<NetportEndToEnd>;

protected:
    static void ChooseIds() {
        const long pid = static_cast<long>(getpid());
        type_ = 60000 + static_cast<int>(pid % 3000) * 2;
        digits_ = N(100000 + pid % 900000);
    }
    // The category a platform device reports takes its device type and level from the card
    // type of the same function.
    // The remote devices listen on the OTDR and SLM ports of the settings.
    static bool Seed() {
        // A suite run again (--gtest_repeat) ends the last run's device first.
        remote_ = std::make_unique<FakeRemoteDevice>();
        const std::string port = N(remote_->port());
        return zoltest::RunSql(admin_,
                               "INSERT INTO kt090.card_type VALUES ('" + N(type_ + 2) +
                                   "','GW640 family','0','gw640','GW640','1'),('" + N(type_ + 3) +
                                   "','OTDR-1','0','otdr','OTDR','1')",
                               nullptr) &&
               zoltest::RunSql(
                   admin_,
                   "DELETE FROM kt090.client_setup WHERE `field`='NETWORK' AND `key`='ZOL_PORT';"
                   "INSERT INTO kt090.client_setup(`class`,`field`,`key`,`config`) VALUES ('otdr',"
                   "'NETWORK','ZOL_PORT','" +
                       port + "'),('slm','NETWORK','ZOL_PORT','" + port + "')",
                   nullptr);
    }

    // Device `device` of this run, with the card type `type` in its characters 9 to 16.
    static std::string Serial(int device, int type) {
        char text[32];
        std::snprintf(text, sizeof text, "9%s%01d%08d", digits_.c_str(), device, type);
        return text;
    }
    static std::string TypeReply(int type) { return N(type) + ",GW640,gw640"; }
    static std::string IdentityReply(const std::string& serial) { return "ZOL,GW640," + serial + ",V2.1"; }

    // Answers the two queries of a new platform-device connection.
    static void AnswerQueries(DeviceClient& d, const std::string& typeReply,
                              const std::string& identityReply) {
        ASSERT_EQ(d.Read(kTypeQuery.size()), kTypeQuery);
        ASSERT_TRUE(d.Write(Block(typeReply)));
        if (identityReply.empty()) return;
        ASSERT_EQ(d.Read(kIdentityQuery.size()), kIdentityQuery);
        ASSERT_TRUE(d.Write(Block(identityReply)));
    }

    static std::string Rows(const std::string& sql) {
        std::string out;
        for (const std::string& row : zoltest::QueryColumn(admin_, sql))
            out += (out.empty() ? "" : "\n") + row;
        return out;
    }
    static std::string Status(const std::string& serial) {
        return Rows("SELECT status FROM zol.dev_list WHERE sz_sn='" + serial + "'");
    }
    static bool StatusBecomes(const std::string& serial, const std::string& status) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(testing_support::ProcessWaitMs());
        while (std::chrono::steady_clock::now() < deadline) {
            if (Status(serial) == status) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    static bool LogBecomes(const std::string& part) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(testing_support::ProcessWaitMs());
        while (std::chrono::steady_clock::now() < deadline) {
            if (service_->Logged(part)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // The platform-device mounts the log has told of so far. A Web client asks for a platform
    // device only once its mount is complete: asked before, the service would connect out to a
    // remote device at that address.
    static std::size_t Mounts() { return LogCount(kMounted); }
    static bool MountedAfter(std::size_t before) { return LogCountExceeds(kMounted, before); }
    static std::size_t LogCount(const std::string& part) {
        std::size_t count = 0;
        for (const std::string& line : service_->Log()) count += line.find(part) != std::string::npos ? 1 : 0;
        return count;
    }
    // True once the log holds more than `before` lines with `part`.
    static bool LogCountExceeds(const std::string& part, std::size_t before) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(testing_support::ProcessWaitMs());
        while (std::chrono::steady_clock::now() < deadline) {
            if (LogCount(part) > before) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    static inline const std::string kMounted = "注册成功,可以正常上线工作...";
    // A device connection refused because the same device is mounted still.
    static inline const std::string kRefusedTwin = "正在线工作,该设备无法正常工作...";
    // The service has seen a Web client of a mounted device close.
    static inline const std::string kClientClosed = "连接的客户端(Web前端)与ZolServer服务器的连接关闭断开...";
    // Attaches a new Web client to the mounted device at 127.0.0.1.
    static bool AttachByAddress(DeviceClient& web) {
        return web.Connect(service_->ports().webClient) &&
               web.Ask("ZOLWeb:DEVice:ADDRess 127.0.0.1", kAttached.size()) == kAttached;
    }

    // The unmount closes the device's Web clients. An exchange that has just ended may not have
    // been seen to end before the unmount reset it: its client then hears that it was stopped
    // before its connection goes.
    static void ExpectClosedAfterUnmount(DeviceClient& web) {
        const std::string last = web.Read(11);
        EXPECT_TRUE(last.empty() || last == "#16err:-3\r\n") << last;
        if (!last.empty()) {
            EXPECT_TRUE(web.ClosedByService());
        }
    }

    static void RemoveRows() {
        const std::string mine = "sz_sn LIKE '9" + digits_ + "%'";
        zoltest::RunSql(admin_,
                        "DELETE e FROM zol.dev_extern e JOIN zol.dev_list d ON e.id=d.extern_id WHERE d." +
                            mine + ";DELETE FROM zol.dev_list WHERE " + mine +
                            ";DELETE FROM kt090.card_type WHERE Id IN ('" + N(type_) + "','" + N(type_ + 1) +
                            "','" + N(type_ + 2) + "','" + N(type_ + 3) + "')",
                        nullptr);
        if (remote_ != nullptr) {
            zoltest::RunSql(admin_,
                            "DELETE FROM kt090.client_setup WHERE `config`='" + N(remote_->port()) + "'",
                            nullptr);
        }
    }
    static std::string RemotePort() { return N(remote_->port()); }

    // Drive E made, a GW640 platform device (serial number `n`) mounted and online, and a Web
    // client that selected it by its row.
    static void MountAndSelectOnDriveE(int n, DeviceClient& device, DeviceClient& web, std::string& serial) {
        const int made = ::mkdir((service_->dir() + "drives/E").c_str(), 0755);
        ASSERT_TRUE(made == 0 || errno == EEXIST);
        serial = Serial(n, type_ + 2);
        const std::size_t mounts = Mounts();
        ASSERT_TRUE(device.Connect(service_->ports().netDevice));
        AnswerQueries(device, N(type_ + 2) + ",GW640 family,gw640", IdentityReply(serial));
        ASSERT_TRUE(MountedAfter(mounts));
        ASSERT_TRUE(StatusBecomes(serial, "1"));
        const std::string id = One("SELECT id FROM zol.dev_list WHERE sz_sn='" + serial + "'");
        ASSERT_TRUE(web.Connect(service_->ports().webClient));
        ASSERT_EQ(web.Ask("ZOLWeb:DEVice:SELect " + id, kAttached.size()), kAttached);
    }

    static int type_;
    static std::string digits_;
    static std::unique_ptr<FakeRemoteDevice> remote_;
};

int NetportEndToEnd::type_ = 0;
std::string NetportEndToEnd::digits_;
std::unique_ptr<FakeRemoteDevice> NetportEndToEnd::remote_;

TEST_F(NetportEndToEnd, PlatformDeviceIsRegisteredMountedAndRelaysWebCommands) {
    const std::string serial = Serial(1, type_);
    const std::size_t mounts = Mounts();
    DeviceClient device;
    ASSERT_TRUE(device.Connect(service_->ports().netDevice));
    AnswerQueries(device, TypeReply(type_) + ",901,SLM,slm", IdentityReply(serial));
    ASSERT_TRUE(MountedAfter(mounts));
    // The first category reached the card types; the device its row, online.
    EXPECT_EQ(Rows("SELECT CONCAT_WS('|',name,czFunction) FROM kt090.card_type WHERE Id='" + N(type_) + "'"),
              "GW640|gw640");
    EXPECT_EQ(Rows("SELECT Id FROM kt090.card_type WHERE Id='901'"), "");
    EXPECT_EQ(Rows("SELECT CONCAT_WS('|',status,sz_ip,sz_ver_software) FROM zol.dev_list WHERE sz_sn='" +
                   serial + "'"),
              "1|127.0.0.1|V2.1");

    DeviceClient web;
    ASSERT_TRUE(web.Connect(service_->ports().webClient));
    ASSERT_EQ(web.Ask("ZOLWeb:DEVice:ADDRess 127.0.0.1", kAttached.size()), kAttached);

    // A line the service does not know goes to the device; a heartbeat before the reply is dropped.
    ASSERT_TRUE(web.Write("MEASure:LEVel?\r\n"));
    EXPECT_EQ(device.Read(16), "MEASure:LEVel?\r\n");
    ASSERT_TRUE(device.Write("#14LIVE\r\n" + Block("-12.5 dBmV")));
    EXPECT_EQ(web.Read(Block("-12.5 dBmV").size()), Block("-12.5 dBmV"));
    // A pass-through query of the definitions goes the same way.
    ASSERT_TRUE(web.Write("*IDN?\r\n"));
    EXPECT_EQ(device.Read(7), "*IDN?\r\n");
    ASSERT_TRUE(device.Write(Block(IdentityReply(serial))));
    EXPECT_EQ(web.Read(Block(IdentityReply(serial)).size()), Block(IdentityReply(serial)));
    // A heartbeat alone keeps the device's session.
    ASSERT_TRUE(device.Write("#14LIVE\r\n"));
    ASSERT_TRUE(web.Write("MEASure:LEVel?\r\n"));
    EXPECT_EQ(device.Read(16), "MEASure:LEVel?\r\n");
    ASSERT_TRUE(device.Write(Block("-3.0 dBmV")));
    EXPECT_EQ(web.Read(Block("-3.0 dBmV").size()), Block("-3.0 dBmV"));

    // A second connection of the same device is refused; the first stays.
    {
        DeviceClient twin;
        ASSERT_TRUE(twin.Connect(service_->ports().netDevice));
        AnswerQueries(twin, TypeReply(type_), IdentityReply(serial));
        EXPECT_TRUE(twin.ClosedByService());
        EXPECT_TRUE(LogBecomes("正在线工作,该设备无法正常工作..."));
    }
    ASSERT_TRUE(web.Write("MEASure:LEVel?\r\n"));
    EXPECT_EQ(device.Read(16), "MEASure:LEVel?\r\n");
    ASSERT_TRUE(device.Write(Block("ok")));
    EXPECT_EQ(web.Read(Block("ok").size()), Block("ok"));

    // The device's close takes its Web clients with it and marks it offline.
    device.Close();
    ExpectClosedAfterUnmount(web);
    EXPECT_TRUE(StatusBecomes(serial, "0"));
    EXPECT_TRUE(LogBecomes("与ZolServer服务器断开连接,工作无法继续进行..."));
}

// A client that attached to a device by its address has selected no device type: the save path,
// the screenshot and the SOR trace are refused until it does, and the refusal ends its connection.
// The drive root of the settings is made at start.
TEST_F(NetportEndToEnd, FileCommandsNeedASelectedDeviceType) {
    struct stat st {};
    EXPECT_EQ(::stat((service_->dir() + "drives").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    const std::string serial = Serial(2, type_);
    const std::size_t mounts = Mounts();
    DeviceClient device;
    ASSERT_TRUE(device.Connect(service_->ports().netDevice));
    AnswerQueries(device, TypeReply(type_), IdentityReply(serial));
    ASSERT_TRUE(MountedAfter(mounts));
    ASSERT_TRUE(StatusBecomes(serial, "1"));
    for (const char* line :
         {"ZOLWeb:FILE:PATH D\\pic\\a.bmp", "SERVer:REMOte:PRINtscreen?", "CURRent:SAMPling:SOR?"}) {
        DeviceClient web;
        ASSERT_TRUE(AttachByAddress(web));
        EXPECT_EQ(web.Ask(line, 11), "#16err:-4\r\n") << line;
        EXPECT_TRUE(web.ClosedByService()) << line;
    }
    EXPECT_TRUE(LogBecomes("设备类型名称及功能名称不可识别，请先设置设备端口号..."));
    // Nothing reached the device: the next relayed command is the first it reads.
    DeviceClient web;
    ASSERT_TRUE(AttachByAddress(web));
    ASSERT_TRUE(web.Write("MEASure:LEVel?\r\n"));
    EXPECT_EQ(device.Read(16), "MEASure:LEVel?\r\n");
    ASSERT_TRUE(device.Write(Block("ok")));
    EXPECT_EQ(web.Read(Block("ok").size()), Block("ok"));
    device.Close();
    EXPECT_TRUE(StatusBecomes(serial, "0"));
}

// A Web client with no device attached is refused the identity queries as it is the other device
// commands: "#16err:-4", and its connection ends.
TEST_F(NetportEndToEnd, IdentityQueriesWithoutAnAttachedDeviceAreRefused) {
    for (const char* line : {"*IDN?", "COMM:DEV:TYP?", "COMMon:DEVice:TYPe?"}) {
        DeviceClient web;
        ASSERT_TRUE(web.Connect(service_->ports().webClient));
        EXPECT_EQ(web.Ask(line, 11), "#16err:-4\r\n") << line;
        EXPECT_TRUE(web.ClosedByService()) << line;
    }
}

// Replies a platform device must not give: the service logs why and closes the connection before
// anything is mounted or registered.
TEST_F(NetportEndToEnd, MalformedQueryRepliesEndTheConnection) {
    const struct {
        std::string typeReply;
        std::string identityReply;  // empty: the type reply already fails
        std::string line;
    } cases[] = {
        {TypeReply(type_) + ",", "", "数据结尾部分出现分隔符逗号异常"},
        {TypeReply(type_) + ",902", "", "数据套数格式异常"},
        {N(type_) + ",,gw640", "", "便携设备类别名称为空值异常..."},
        {TypeReply(type_), "ZOL,GW640,12345678" + N(type_).substr(0, 5) + "00,V1",
         "协议解析出的便携设备序列号参数"},
        {TypeReply(type_), "ZOL,GW640,9" + digits_ + "A00000000,V1", "协议解析出的便携设备序列号参数"},
        {TypeReply(type_), IdentityReply(Serial(3, type_ + 1)), "属性不属于GW640系列"},
        // A device may bring a type, never rename or re-purpose one that exists.
        {N(type_ + 2) + ",RENAMED,gw640", "", "设备类型(" + N(type_ + 2) + ")已存在"},
        {N(type_ + 3) + ",OTDR-1,gw640", "", "设备类型(" + N(type_ + 3) + ")已存在"},
    };
    for (const auto& c : cases) {
        DeviceClient d;
        ASSERT_TRUE(d.Connect(service_->ports().netDevice));
        AnswerQueries(d, c.typeReply, c.identityReply);
        EXPECT_TRUE(d.ClosedByService()) << c.line;
        EXPECT_TRUE(LogBecomes(c.line)) << c.line;
    }
    EXPECT_EQ(Status(Serial(3, type_ + 1)), "");
    EXPECT_EQ(Rows("SELECT CONCAT_WS('|',Id,name,czFunction) FROM kt090.card_type WHERE Id IN ('" +
                   N(type_ + 2) + "','" + N(type_ + 3) + "') ORDER BY Id"),
              N(type_ + 2) + "|GW640 family|gw640\n" + N(type_ + 3) + "|OTDR-1|otdr");
}

// Connected by address, a remote device is mounted and relays replies as they come and blocks up
// to the largest; a block one byte longer ends its connection and its Web client's.
TEST_F(NetportEndToEnd, RemoteDeviceByAddressRelaysBlocksUpToTheLargest) {
    FakeRemoteDevice& device = *remote_;
    DeviceClient web;
    ASSERT_TRUE(web.Connect(service_->ports().webClient));
    ASSERT_EQ(web.Ask("ZOLWeb:DEVice:ADDRess 127.0.0.1", kAttached.size()), kAttached);
    ASSERT_GE(device.Accept(), 0);
    EXPECT_TRUE(LogBecomes("ZolServer 服务器与其他网络设备(端口号:" + RemotePort() + ")连接成功..."));
    EXPECT_TRUE(LogBecomes("连接成功,可以正常上线工作..."));

    const struct {
        std::string what;
        std::string reply;
    } replies[] = {
        {"text without a header", "-12.5 dBmV"},
        {"a short block", Block("abc")},
        {"a heartbeat, relayed as a block", "#14LIVE\r\n"},
        {"the largest block", Block(std::string(kLargestRemoteBlock, 'z'))},
    };
    for (const auto& r : replies) {
        ASSERT_TRUE(web.Write("MEASure:LEVel?\r\n")) << r.what;
        EXPECT_EQ(device.Read(16), "MEASure:LEVel?\r\n") << r.what;
        ASSERT_TRUE(device.Write(r.reply)) << r.what;
        EXPECT_EQ(web.Read(r.reply.size()), r.reply) << r.what;
    }
    // Bytes after a block in the same write are dropped.
    ASSERT_TRUE(web.Write("MEASure:LEVel?\r\n"));
    EXPECT_EQ(device.Read(16), "MEASure:LEVel?\r\n");
    ASSERT_TRUE(device.Write(Block("ok") + "tail"));
    EXPECT_EQ(web.Read(Block("ok").size()), Block("ok"));

    ASSERT_TRUE(web.Write("TRACe:DATA?\r\n"));
    EXPECT_EQ(device.Read(13), "TRACe:DATA?\r\n");
    ASSERT_TRUE(device.Write("#6" + N(kLargestRemoteBlock + 1)));
    EXPECT_TRUE(device.ClosedByService());
    EXPECT_TRUE(LogBecomes("数据包长度(" + N(kLargestRemoteBlock + 1) + ")异常..."));
    ExpectClosedAfterUnmount(web);
    EXPECT_TRUE(LogBecomes("和ZolServer服务器断开删除远程网络设备对象成功..."));
}

// Selected by its row, a device is connected on the port of its series and serves any number of
// Web clients (a GW640); a row that does not exist is refused.
TEST_F(NetportEndToEnd, RemoteDeviceByRowIdConnectsOnItsSeriesAndRelays) {
    FakeRemoteDevice& device = *remote_;
    const std::string serial = Serial(5, type_ + 2);
    ASSERT_TRUE(Run("INSERT INTO zol.dev_list(sz_sn,type,status,sz_ip) VALUES ('" + serial + "','" +
                    N(type_ + 2) + "','0','127.0.0.1')"));
    const std::string id = One("SELECT id FROM zol.dev_list WHERE sz_sn='" + serial + "'");
    DeviceClient first, second, stranger;
    ASSERT_TRUE(first.Connect(service_->ports().webClient));
    ASSERT_EQ(first.Ask("ZOLWeb:DEVice:SELect " + id, kAttached.size()), kAttached);
    ASSERT_GE(device.Accept(), 0);
    EXPECT_TRUE(LogBecomes("ZolServer 服务器与网络设备GW640系列(端口号:" + RemotePort() + ")连接成功..."));
    ASSERT_TRUE(second.Connect(service_->ports().webClient));
    ASSERT_EQ(second.Ask("ZOLWeb:DEVice:SELect " + id, kAttached.size()), kAttached);

    for (DeviceClient* web : {&first, &second}) {
        ASSERT_TRUE(web->Write("MEASure:LEVel?\r\n"));
        EXPECT_EQ(device.Read(16), "MEASure:LEVel?\r\n");
        ASSERT_TRUE(device.Write(Block("-3.0 dBmV")));
        EXPECT_EQ(web->Read(Block("-3.0 dBmV").size()), Block("-3.0 dBmV"));
    }

    ASSERT_TRUE(stranger.Connect(service_->ports().webClient));
    EXPECT_EQ(stranger.Ask("ZOLWeb:DEVice:SELect 999999999999", 11), "#16err:-4\r\n");
    EXPECT_TRUE(LogBecomes("数据库查询结果异常错误..."));

    // The device's close takes both clients with it.
    device.Hangs();
    ExpectClosedAfterUnmount(first);
    ExpectClosedAfterUnmount(second);
    EXPECT_TRUE(LogBecomes("和ZolServer服务器断开删除远程网络设备对象成功..."));
}

// A connect that was refused is answered at once; the next one on the same number serves.
TEST_F(NetportEndToEnd, RemoteDeviceRefusedThenConnectedOnTheSameNumber) {
    FakeRemoteDevice& device = *remote_;
    device.Refuse();
    DeviceClient refused;
    ASSERT_TRUE(refused.Connect(service_->ports().webClient));
    EXPECT_EQ(refused.Ask("ZOLWeb:DEVice:ADDRess 127.0.0.1", 11), "#16err:-3\r\n");
    EXPECT_TRUE(LogBecomes("连接设备失败，IP地址：127.0.0.1，端口号：" + RemotePort() + "..."));
    ASSERT_TRUE(device.Listen());
    DeviceClient web;
    ASSERT_TRUE(web.Connect(service_->ports().webClient));
    ASSERT_EQ(web.Ask("ZOLWeb:DEVice:ADDRess 127.0.0.1", kAttached.size()), kAttached);
    ASSERT_GE(device.Accept(), 0);
    ASSERT_TRUE(web.Write("MEASure:LEVel?\r\n"));
    EXPECT_EQ(device.Read(16), "MEASure:LEVel?\r\n");
    ASSERT_TRUE(device.Write(Block("ok")));
    EXPECT_EQ(web.Read(Block("ok").size()), Block("ok"));
    device.Hangs();
    ExpectClosedAfterUnmount(web);
}

// An OTDR selected by its row: its screen is fetched packet by packet and saved under the path the
// client set, as BMP, PNG or JPEG by the name's extension, with the orientation of the model's
// group; a packet that comes in pieces is taken by its length; a packet count that is not the
// model's image size fails and saves nothing; a path that leaves the drive is refused.
TEST_F(NetportEndToEnd, RemoteScreenshotsAreSavedUnderTheClientsPath) {
    // Drive D is present: its folder exists below the drive root.
    const int made = ::mkdir((service_->dir() + "drives/D").c_str(), 0755);
    ASSERT_TRUE(made == 0 || errno == EEXIST);
    FakeRemoteDevice& device = *remote_;
    const std::string serial = Serial(6, type_ + 3);
    ASSERT_TRUE(Run("INSERT INTO zol.dev_list(sz_sn,type,status,sz_ip) VALUES ('" + serial + "','" +
                    N(type_ + 3) + "','0','127.0.0.1')"));
    const std::string id = One("SELECT id FROM zol.dev_list WHERE sz_sn='" + serial + "'");
    DeviceClient web;
    ASSERT_TRUE(web.Connect(service_->ports().webClient));
    ASSERT_EQ(web.Ask("ZOLWeb:DEVice:SELect " + id, kAttached.size()), kAttached);
    ASSERT_GE(device.Accept(), 0);

    const struct {
        const char* model;
        int packets, width, height;
        bool groupA, turned;
        const char* file;
        int tolerance;  // JPEG is lossy
    } cases[] = {
        {"GW435", 510, 480, 272, true, false, "a.bmp", 0},
        {"GW520", 600, 640, 480, false, false, "b.png", 0},
        {"gw52x", 150, 320, 240, false, true, "c.jpg", 24},
    };
    // Smooth colours, so that the JPEG stays close; each corner differs from the others.
    const auto colour = [](int x, int y, int w, int h) {
        return std::array<int, 3>{x * 255 / (w - 1), y * 255 / (h - 1), 96};
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        std::string screen;
        for (int y = 0; y < c.height; ++y) {
            for (int x = 0; x < c.width; ++x) {
                const auto [r, g, b] = colour(x, y, c.width, c.height);
                if (c.groupA) {
                    screen += {static_cast<char>(b), static_cast<char>(g), static_cast<char>(r), '\0'};
                } else {
                    const int v = (r >> 3) << 11 | (g >> 2) << 5 | (b >> 3);
                    screen += {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
                }
            }
        }
        ASSERT_EQ(screen.size(), static_cast<std::size_t>(c.packets) * 1024);
        ASSERT_EQ(web.Ask(std::string("ZOLWeb:FILE:PATH D\\shots\\") + c.file, kAttached.size()), kAttached);
        ASSERT_TRUE(web.Write("SERVer:REMOte:PRINtscreen?\r\n"));
        ASSERT_EQ(device.Read(17), "0290RMODelname?\r\n");
        ASSERT_TRUE(device.Write(std::string("0290RMODelname.") + c.model));
        ASSERT_EQ(device.Read(30), std::string("1010SCREen:IMAGe:BMP:PACKsum?\0", 30));
        char text[64];
        std::snprintf(text, sizeof text, "%x", c.packets);
        ASSERT_TRUE(device.Write(std::string("1010SCREen:IMAGe:BMP:PACKsum.") + text));
        // Every packet is asked for by its number; the reply after the last completes the image.
        for (int p = 0; p <= c.packets; ++p) {
            std::snprintf(text, sizeof text, "1020SCREen:IMAGe:BMP:DATAs?%04x", p);
            ASSERT_EQ(device.Read(32), std::string(text) + '\0') << p;
            const int length = p < c.packets ? 1024 : 0;
            std::snprintf(text, sizeof text, "1020SCREen:IMAGe:BMP:DATAs.%04x%04x", p & 0xFFFF, length);
            const std::string reply =
                text + screen.substr(static_cast<std::size_t>(p) * 1024, static_cast<std::size_t>(length));
            // Some packets in two writes, cut in the data, in the leading text, after one byte; the
            // pause lets the first piece arrive alone.
            const std::size_t cut = p == 0 ? 600 : p == 1 ? 20 : p == c.packets - 1 ? 1 : 0;
            if (cut > 0) {
                ASSERT_TRUE(device.Write(reply.substr(0, cut)));
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            ASSERT_TRUE(device.Write(reply.substr(cut)));
        }
        ASSERT_EQ(web.Read(6), "#111\r\n");

        testing_support::DecodedImage image;
        std::string why;
        ASSERT_TRUE(
            testing_support::DecodeImageFile(service_->dir() + "drives/D/shots/" + c.file, image, why))
            << why;
        ASSERT_EQ(image.width, c.width);
        ASSERT_EQ(image.height, c.height);
        EXPECT_EQ(testing_support::PixelMismatches(
                      image,
                      [&](int x, int y) {
                          const int dx = c.turned ? c.width - 1 - x : x, dy = c.turned ? c.height - 1 - y : y;
                          const auto [r, g, b] = colour(dx, dy, c.width, c.height);
                          // What the device's pixel keeps: 8 bits a colour in group A, 5-6-5 in group B.
                          const std::uint32_t kept = c.groupA ? 0xFFFFFF : 0xF8FCF8;
                          return (static_cast<std::uint32_t>(r) << 16 | static_cast<std::uint32_t>(g) << 8 |
                                  static_cast<std::uint32_t>(b)) &
                                 kept;
                      },
                      c.tolerance),
                  "");
    }

    // A count that would leave the image blank, or that is no number, fails; nothing is saved.
    ASSERT_EQ(web.Ask("ZOLWeb:FILE:PATH D\\shots\\blank.bmp", kAttached.size()), kAttached);
    for (const char* count : {"ffffffff", "zz"}) {
        SCOPED_TRACE(count);
        ASSERT_TRUE(web.Write("SERVer:REMOte:PRINtscreen?\r\n"));
        ASSERT_EQ(device.Read(17), "0290RMODelname?\r\n");
        ASSERT_TRUE(device.Write("0290RMODelname.GW435"));
        ASSERT_EQ(device.Read(30), std::string("1010SCREen:IMAGe:BMP:PACKsum?\0", 30));
        ASSERT_TRUE(device.Write(std::string("1010SCREen:IMAGe:BMP:PACKsum.") + count));
        EXPECT_EQ(web.Read(6), "#110\r\n");
    }
    struct stat blank {};
    EXPECT_NE(::stat((service_->dir() + "drives/D/shots/blank.bmp").c_str(), &blank), 0);

    // A path that leaves the drive is refused, and the client's connection ends.
    EXPECT_EQ(web.Ask("ZOLWeb:FILE:PATH D\\..\\..\\etc\\x.bmp", 11), "#16err:-4\r\n");
    EXPECT_TRUE(web.ClosedByService());
    device.Hangs();
    EXPECT_TRUE(LogBecomes("和ZolServer服务器断开删除远程网络设备对象成功..."));
}

// A platform device selected by its row: the SOR trace it sends for 20102 is saved byte for byte
// under the path the client set, and the client hears that it was saved.
TEST_F(NetportEndToEnd, PlatformDeviceSorTraceIsSavedUnderTheClientsPath) {
    DeviceClient device;
    DeviceClient web;
    std::string serial;
    ASSERT_NO_FATAL_FAILURE(MountAndSelectOnDriveE(7, device, web, serial));
    ASSERT_EQ(web.Ask("ZOLWeb:FILE:PATH E\\traces\\t1.sor", kAttached.size()), kAttached);
    std::string trace;
    for (int i = 0; i < 70000; ++i) trace += static_cast<char>((i * 31) ^ (i >> 8));
    ASSERT_TRUE(web.Write("CURRent:SAMPling:SOR?\r\n"));
    EXPECT_EQ(device.Read(23), "CURRent:SAMPling:SOR?\r\n");
    ASSERT_TRUE(device.Write(Block(trace)));
    EXPECT_EQ(web.Read(6), "#111\r\n");
    std::ifstream saved(service_->dir() + "drives/E/traces/t1.sor", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved), {}), trace);
    struct stat st {};
    ASSERT_EQ(::stat((service_->dir() + "drives/E/traces/t1.sor").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // A save that fails (the directory was swapped for a link out of the drive after the path was
    // taken) fails that request only: the device and its client stay.
    const std::string outside = service_->dir() + "outside-e";
    const std::string swapped = service_->dir() + "drives/E/lnk";
    ::mkdir(outside.c_str(), 0755);
    ::mkdir(swapped.c_str(), 0755);
    ASSERT_EQ(web.Ask("ZOLWeb:FILE:PATH E\\lnk\\t2.sor", kAttached.size()), kAttached);
    ::rmdir(swapped.c_str());
    ASSERT_EQ(::symlink(outside.c_str(), swapped.c_str()), 0);
    ASSERT_TRUE(web.Write("CURRent:SAMPling:SOR?\r\n"));
    EXPECT_EQ(device.Read(23), "CURRent:SAMPling:SOR?\r\n");
    ASSERT_TRUE(device.Write(Block(trace)));
    EXPECT_EQ(web.Read(6), "#110\r\n");
    EXPECT_NE(::stat((outside + "/t2.sor").c_str(), &st), 0);
    ASSERT_TRUE(web.Write("MEASure:LEVel?\r\n"));
    EXPECT_EQ(device.Read(16), "MEASure:LEVel?\r\n");
    ASSERT_TRUE(device.Write(Block("-1.5 dBmV")));
    EXPECT_EQ(web.Read(Block("-1.5 dBmV").size()), Block("-1.5 dBmV"));

    device.Close();
    ExpectClosedAfterUnmount(web);
    EXPECT_TRUE(StatusBecomes(serial, "0"));
}

// A save path that is not valid GBK is refused: read loosely, its lead byte 0xFE took the
// separator after it as its second byte, and the file went to another directory.
TEST_F(NetportEndToEnd, ASavePathThatIsNotGbkIsRefused) {
    DeviceClient device;
    DeviceClient web;
    std::string serial;
    ASSERT_NO_FATAL_FAILURE(MountAndSelectOnDriveE(8, device, web, serial));
    EXPECT_EQ(web.Ask("ZOLWeb:FILE:PATH E\\\xFF\xFE\\x.sor", 11), "#16err:-4\r\n");
    EXPECT_TRUE(web.ClosedByService());  // as after any refused path

    device.Close();
    EXPECT_TRUE(StatusBecomes(serial, "0"));
}

// A Web client that leaves while its command runs takes nothing with it: not when the device has
// its command waiting unread, not when it has read it, not when the command waits behind another
// client's. The reply, or the command, is dropped with its line; the device stays mounted and its
// other client is answered, and a new client attaches.
TEST_F(NetportEndToEnd, AWebClientThatLeavesMidExchangeTakesNeitherTheDeviceNorItsOtherClients) {
    const std::string serial = Serial(9, type_);
    const std::size_t mounts = Mounts();
    DeviceClient device;
    ASSERT_TRUE(device.Connect(service_->ports().netDevice));
    AnswerQueries(device, TypeReply(type_), IdentityReply(serial));
    ASSERT_TRUE(MountedAfter(mounts));
    DeviceClient stays;
    ASSERT_TRUE(AttachByAddress(stays));
    const std::string command = "MEASure:LEVel?\r\n";
    const auto served = [&](DeviceClient& web, const std::string& reply) {
        ASSERT_TRUE(web.Write(command));
        ASSERT_EQ(device.Read(command.size()), command);
        ASSERT_TRUE(device.Write(Block(reply)));
        EXPECT_EQ(web.Read(Block(reply).size()), Block(reply));
    };

    enum class Leaves { kBeforeTheDeviceRead, kAfterTheDeviceRead, kWhileQueued };
    for (const Leaves when :
         {Leaves::kBeforeTheDeviceRead, Leaves::kAfterTheDeviceRead, Leaves::kWhileQueued}) {
        SCOPED_TRACE(static_cast<int>(when));
        DeviceClient leaves;
        ASSERT_TRUE(AttachByAddress(leaves));
        const std::size_t closes = LogCount(kClientClosed);
        if (when == Leaves::kWhileQueued) {
            // Its command waits in the NETPORT's queue while the device answers the other client.
            ASSERT_TRUE(stays.Write(command));
            ASSERT_EQ(device.Read(command.size()), command);
            ASSERT_TRUE(leaves.Write("TRACe:DATA?\r\n"));
            leaves.Close();
            ASSERT_TRUE(LogCountExceeds(kClientClosed, closes));
            ASSERT_TRUE(device.Write(Block("queued")));
            EXPECT_EQ(stays.Read(Block("queued").size()), Block("queued"));
        } else {
            ASSERT_TRUE(leaves.Write(command));
            if (when == Leaves::kBeforeTheDeviceRead) {
                ASSERT_TRUE(device.BytesWaiting());
                leaves.Close();
                ASSERT_TRUE(LogCountExceeds(kClientClosed, closes));
                ASSERT_EQ(device.Read(command.size()), command);
            } else {
                ASSERT_EQ(device.Read(command.size()), command);
                leaves.Close();
                ASSERT_TRUE(LogCountExceeds(kClientClosed, closes));
            }
            // The reply finds no requester (or, as the session ends, no socket): its line says so.
            const auto drops = [] { return LogCount("网络指针为空...") + LogCount("网络发送信息失败..."); };
            const std::size_t dropped = drops();
            ASSERT_TRUE(device.Write(Block("for nobody")));
            EXPECT_TRUE(Eventually([&] { return drops() > dropped; }));
        }
        // The device serves the client that stayed; the command of the one that left never
        // reached it.
        ASSERT_NO_FATAL_FAILURE(served(stays, "-2.5 dBmV"));
    }
    DeviceClient newcomer;
    ASSERT_TRUE(AttachByAddress(newcomer));
    ASSERT_NO_FATAL_FAILURE(served(newcomer, "ok"));
    ASSERT_NO_FATAL_FAILURE(served(stays, "ok"));
    EXPECT_EQ(Status(serial), "1");

    device.Close();
    ExpectClosedAfterUnmount(stays);
    ExpectClosedAfterUnmount(newcomer);
    EXPECT_TRUE(StatusBecomes(serial, "0"));
}

// A platform device that drops its connection and connects again at once, round after round, is
// mounted on its new connection (or refused while its old one is still mounted, and then connects
// again): the next command reaches the device on the new connection.
TEST_F(NetportEndToEnd, ADeviceThatConnectsAgainAtOnceIsServedOnItsNewConnection) {
    const std::string serial = Serial(4, type_);
    constexpr int kRounds = 20;
    DeviceClient device;
    int refusals = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        for (bool mounted = false; !mounted;) {
            const std::size_t mounts = Mounts();
            const std::size_t refused = LogCount(kRefusedTwin);
            // Connect closes the connection before: the drop, and at once the new connection.
            ASSERT_TRUE(device.Connect(service_->ports().netDevice));
            AnswerQueries(device, TypeReply(type_), IdentityReply(serial));
            const auto deadline = std::chrono::steady_clock::now() +
                                  std::chrono::milliseconds(testing_support::ProcessWaitMs());
            while (!mounted && LogCount(kRefusedTwin) == refused) {
                ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "neither mounted nor refused";
                mounted = Mounts() > mounts;
                if (!mounted) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            refusals += mounted ? 0 : 1;
        }
        DeviceClient web;
        ASSERT_TRUE(AttachByAddress(web));
        const std::string command = "MEASure:LEVel?\r\n";
        ASSERT_TRUE(web.Write(command));
        ASSERT_EQ(device.Read(command.size()), command);
        const std::string reply = Block("round " + N(round));
        ASSERT_TRUE(device.Write(reply));
        ASSERT_EQ(web.Read(reply.size()), reply);
    }
    EXPECT_LT(refusals, kRounds);
    EXPECT_FALSE(service_->Logged("工作SOCKET失效异常"));
    device.Close();
    EXPECT_TRUE(StatusBecomes(serial, "0"));
}

}  // namespace
