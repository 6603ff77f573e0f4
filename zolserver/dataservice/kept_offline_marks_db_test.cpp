// Offline marks while the database is away: the service's connection to zol points at a port where
// nothing listens, and back at the test server when it answers again. The rows are the test's own
// serial numbers in the test server's zol.dev_list.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "connections/connection_tables.h"
#include "connections/netport/device_info.h"
#include "connections/online_serials.h"
#include "core/db_connections.h"
#include "core/main_thread.h"
#include "core/schema_catalogue.h"
#include "dataservice/kept_offline_marks.h"
#include "dataservice/main_dispatcher.h"
#include "log_capture.h"
#include "loopback_pair.h"
#include "platform/codepage.h"
#include "platform/environment.h"
#include "program_directory.h"
#include "program_run.h"
#include "service_settings.h"
#include "temp_dir.h"
#include "test_mariadb.h"

namespace {

const std::string kDeviceTag = "ZolServer(远程连接便携设备离线修改状态位为零(NB-7和KT310单台设备)) ";
const std::string kStbTag = "ZolServer(远程连接便携设备离线修改状态位为零(广电机顶盒(STB)单台设备)) ";
const std::string kFailedLine = "操作数据库(执行修改状态位为零命令)异常失败...";
// A mark while none is kept is served in the main thread's batch, whose transaction opens first.
const std::string kNotOpenedLine =
    "ZolServer(主线程批量数据库请求) 连接MySQL数据库(zol数据库)失败,未能开始数据库事务...";

class KeptOfflineMarksTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        server_ = zoltest::TestMariaDb(&why);
        ASSERT_NE(server_, nullptr) << why;
        admin_ = zoltest::ConnectTestAdmin("zol");
        ASSERT_NE(admin_, nullptr);
        prefix_ = "KM" + std::to_string(getpid()) + "-";
        RemoveRows();
        testing_support::UseTestServerSettings(*server_);
        programDirectory_.emplace(dir_.path());
        InitSchemaCatalogue();
        FillMySqlConnectInfo();
        ForgetKeptOfflineMarks();
        ASSERT_TRUE(OpenDatabaseConnection(g_dbMountedDevice, "zol", {std::chrono::milliseconds(1), 3}));
    }
    void TearDown() override {
        ForgetKeptOfflineMarks();
        g_dbMountedDevice.Close();
        g_mySqlConnectInfo.port = server_ != nullptr ? server_->port : 0;
        if (admin_ != nullptr) {
            RemoveRows();
            mysql_close(admin_);
        }
        programDirectory_.reset();
    }

    std::string Serial(int n) const { return prefix_ + std::to_string(n); }
    void AddOnlineDevices(int count) const {
        for (int n = 1; n <= count; ++n) {
            ASSERT_TRUE(zoltest::RunSql(
                admin_, "INSERT INTO dev_list(`sz_sn`,`status`) VALUES ('" + Serial(n) + "','1')"));
        }
    }
    // The status of devices 1 to count, in order.
    std::vector<std::string> Statuses(int count) const {
        std::vector<std::string> out;
        for (int n = 1; n <= count; ++n) {
            const std::vector<std::string> rows = zoltest::QueryColumn(
                admin_, "SELECT `status` FROM dev_list WHERE `sz_sn`='" + Serial(n) + "'");
            out.push_back(rows.empty() ? "<none>" : rows.back());
        }
        return out;
    }

    // The database goes away: the connection is lost, and a new one is refused.
    void DatabaseAway() {
        g_dbMountedDevice.Close();
        g_mySqlConnectInfo.port = refusing_.port();
    }
    void DatabaseBack() { g_mySqlConnectInfo.port = server_->port; }

    // The offline message of a device's ended connection, as its session posts it.
    static void Departs(std::uint32_t message, const std::string& serial) {
        platform::ThreadMessage m;
        m.message = message;
        m.lParam = 1;
        m.payload = serial;
        EXPECT_TRUE(DispatchMainThreadMessage(m));
    }

    std::vector<std::string> Log() const { return testing_support::ReadLogMessages(dir_.path()); }

    const zoltest::MariaDbServer* server_ = nullptr;

private:
    // Held while the test runs and never listened on: a connect to it is refused.
    const testing_support::HeldPort refusing_;

    // The rows are zol's own: a service start elsewhere, which marks every device offline, must
    // not fall into the test.
    testing_support::ServiceInstanceLock instance_;

    void RemoveRows() const {
        zoltest::RunSql(admin_, "DELETE FROM dev_list WHERE `sz_sn` LIKE '" + prefix_ + "%'");
    }

    MYSQL* admin_ = nullptr;
    std::string prefix_;
    testing_support::TempDir dir_;
    std::optional<testing_support::ProgramDirectory> programDirectory_;
};

TEST_F(KeptOfflineMarksTest, MarksTheDatabaseDidNotTakeAreWrittenOnceItAnswersAgain) {
    AddOnlineDevices(3);
    DatabaseAway();
    Departs(WM_ZOL_DEVICE_OFFLINE, Serial(1));
    // The first mark meets the lost connection: its transaction was never opened, and the line
    // says so.
    EXPECT_EQ(Log(), (std::vector<std::string>{kNotOpenedLine, kDeviceTag + kFailedLine}));
    // The next ones are kept without a statement: the kept one's reconnect failed first.
    Departs(WM_ZOL_STB_OFFLINE, Serial(2));
    Departs(WM_ZOL_DEVICE_OFFLINE, Serial(1));
    EXPECT_EQ(Log(), (std::vector<std::string>{kNotOpenedLine, kDeviceTag + kFailedLine,
                                               kStbTag + kFailedLine, kDeviceTag + kFailedLine}));
    EXPECT_EQ(KeptOfflineMarkCount(), 2u) << "a serial is kept once";
    EXPECT_FALSE(WriteKeptOfflineMarks());
    EXPECT_EQ(Statuses(3), (std::vector<std::string>{"1", "1", "1"}));

    DatabaseBack();
    EXPECT_TRUE(WriteKeptOfflineMarks());
    EXPECT_EQ(Statuses(3), (std::vector<std::string>{"0", "0", "1"}));
    EXPECT_EQ(KeptOfflineMarkCount(), 0u);
    EXPECT_EQ(Log().back(),
              "ZolServer(远程连接便携设备离线修改状态位为零(单台设备)) "
              "数据库连接恢复,已补写数据库断开期间离线的2台设备的离线状态位...");
}

TEST_F(KeptOfflineMarksTest, TheNextDepartureWritesTheKeptMarksFirst) {
    AddOnlineDevices(2);
    DatabaseAway();
    Departs(WM_ZOL_DEVICE_OFFLINE, Serial(1));
    DatabaseBack();
    Departs(WM_ZOL_DEVICE_OFFLINE, Serial(2));
    EXPECT_EQ(Statuses(2), (std::vector<std::string>{"0", "0"}));
    EXPECT_EQ(KeptOfflineMarkCount(), 0u);
}

// A device that left while the database was away and is back on a live connection keeps the row
// its registration made; its kept mark is written once no connection claims the serial.
TEST_F(KeptOfflineMarksTest, ASerialThatALiveConnectionClaimsKeepsItsRowUntilTheClaimEnds) {
    constexpr int kInstrument = 7;
    constexpr int kBox = 4242;
    AddOnlineDevices(3);
    DatabaseAway();
    for (int n = 1; n <= 3; ++n) Departs(WM_ZOL_DEVICE_OFFLINE, Serial(n));
    ASSERT_EQ(KeptOfflineMarkCount(), 3u);
    ASSERT_TRUE(g_stbConnections.Take(kBox));
    {
        std::lock_guard<std::mutex> hold(g_onlineSerialLock);
        StoreSessionText(g_kt310Connections.At(kInstrument).onlineSerials, Serial(1));
        SetStbSerialLocked(kBox, Serial(2));
    }

    DatabaseBack();
    EXPECT_TRUE(WriteKeptOfflineMarks());
    EXPECT_EQ(Statuses(3), (std::vector<std::string>{"1", "1", "0"}));
    EXPECT_EQ(KeptOfflineMarkCount(), 2u);

    g_kt310Connections.Reset(kInstrument);
    EXPECT_TRUE(WriteKeptOfflineMarks());
    EXPECT_EQ(Statuses(3), (std::vector<std::string>{"0", "1", "0"}));
    g_stbConnections.Reset(kBox);
    g_stbConnections.Release(kBox);
    EXPECT_TRUE(WriteKeptOfflineMarks());
    EXPECT_EQ(Statuses(3), (std::vector<std::string>{"0", "0", "0"}));
    EXPECT_EQ(KeptOfflineMarkCount(), 0u);
}

// A platform device that connected again holds its serial from its registration until its
// connection ends: its kept mark waits as long.
TEST_F(KeptOfflineMarksTest, ARegisteredPlatformDeviceKeepsItsRowUntilItsConnectionEnds) {
    constexpr int kPlatform = 17;
    AddOnlineDevices(2);
    DatabaseAway();
    for (int n = 1; n <= 2; ++n) Departs(WM_ZOL_DEVICE_OFFLINE, Serial(n));
    ASSERT_EQ(KeptOfflineMarkCount(), 2u);
    ASSERT_TRUE(g_netDeviceConnections.Take(kPlatform));
    SetNetportSerial(kPlatform, platform::GbkToUtf16Lossy(Serial(1)));

    DatabaseBack();
    EXPECT_TRUE(WriteKeptOfflineMarks());
    EXPECT_EQ(Statuses(2), (std::vector<std::string>{"1", "0"}));
    EXPECT_EQ(KeptOfflineMarkCount(), 1u);

    SetNetportSerial(kPlatform, u"");
    g_netDeviceConnections.Reset(kPlatform);
    g_netDeviceConnections.Release(kPlatform);
    EXPECT_TRUE(WriteKeptOfflineMarks());
    EXPECT_EQ(Statuses(2), (std::vector<std::string>{"0", "0"}));
    EXPECT_EQ(KeptOfflineMarkCount(), 0u);
}

TEST_F(KeptOfflineMarksTest, TheMainLoopTriesThemOnlyWhenTheyAreDue) {
    EXPECT_EQ(KeptOfflineMarksWait(), std::nullopt) << "no wait limit while nothing is kept";
    AddOnlineDevices(1);
    {
        platform::ScopedEnvironment hourly(
            [](platform::Environment& e) { e.offlineMarks.retryMs = 3600000; });
        DatabaseAway();
        Departs(WM_ZOL_DEVICE_OFFLINE, Serial(1));
        ASSERT_TRUE(KeptOfflineMarksWait().has_value());
        EXPECT_GT(*KeptOfflineMarksWait(), std::chrono::minutes(59));
        DatabaseBack();
        WriteKeptOfflineMarksWhenDue();
        EXPECT_EQ(Statuses(1), std::vector<std::string>{"1"}) << "not due yet";
        ForgetKeptOfflineMarks();
    }
    platform::ScopedEnvironment now([](platform::Environment& e) { e.offlineMarks.retryMs = 0; });
    DatabaseAway();
    Departs(WM_ZOL_DEVICE_OFFLINE, Serial(1));
    EXPECT_EQ(KeptOfflineMarksWait(), std::chrono::milliseconds(0));
    DatabaseBack();
    WriteKeptOfflineMarksWhenDue();
    EXPECT_EQ(Statuses(1), std::vector<std::string>{"0"});
    EXPECT_EQ(KeptOfflineMarksWait(), std::nullopt);
}

}  // namespace
