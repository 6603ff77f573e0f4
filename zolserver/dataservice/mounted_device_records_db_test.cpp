/*
 * Runs the device record functions against a real MariaDB server, in a scratch database that
 * copies the structure of zol's dev_list and dev_extern. The base fixture seeds a few devices and
 * options for the offline marks, the look-up by id and the table check. The derived fixture
 * empties both tables and describes a device in the connection record, so that its tests see what
 * RegisterMountedDevice itself writes. Results are checked in three places: the rows, the
 * connection record and the log lines.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "connections/netport/device_info.h"
#include "core/config.h"
#include "core/db_connections.h"
#include "core/schema_catalogue.h"
#include "dataservice/mounted_device_records.h"
#include "log_capture.h"
#include "program_directory.h"
#include "service_settings.h"
#include "temp_dir.h"
#include "test_mariadb.h"

namespace {

class MountedDeviceRecordsTest : public ::testing::Test {
protected:
    // A failed ASSERT returns from this method, so each step runs only with the ones before it
    // done: tables and rows first, then settings and schema catalogue, and last the connection
    // under test.
    void SetUp() override {
        std::string why;
        const zoltest::MariaDbServer* server = zoltest::TestMariaDb(&why);
        ASSERT_NE(server, nullptr) << why;
        ASSERT_TRUE(db_.ok());
        ASSERT_TRUE(
            db_.Run("CREATE TABLE dev_list LIKE zol.dev_list; CREATE TABLE dev_extern LIKE zol.dev_extern"));
        ASSERT_TRUE(
            db_.Run("INSERT INTO dev_list(`sz_sn`,`status`,`extern_id`) VALUES "
                    "('A1',1,12),('B2',1,0),('C3',0,NULL)"));
        // Row 12 is the parent of 13 and 14. Row 15 hangs under parent 99, so a change that
        // reaches it has missed the parentid condition.
        ASSERT_TRUE(
            db_.Run("INSERT INTO dev_extern(`id`,`parentid`,`item`,`value3`) VALUES "
                    "(12,NULL,5000,NULL),(13,12,5001,'1'),(14,12,5001,'2'),(15,99,5001,'1')"));
        testing_support::UseTestServerSettings(*server);
        programDirectory_.emplace(dir_.path());
        InitSchemaCatalogue();
        FillMySqlConnectInfo();
        // The functions under test go through this global connection, so opening it on the scratch
        // database is enough to redirect their statements.
        ASSERT_TRUE(
            OpenDatabaseConnection(g_dbMountedDevice, db_.name().c_str(), {std::chrono::milliseconds(1), 3}));
    }
    void TearDown() override {
        // The connection is global and would otherwise stay open on a scratch database into the
        // next test.
        g_dbMountedDevice.Close();
        programDirectory_.reset();
    }
    std::vector<std::string> Column(const std::string& sql) const {
        return zoltest::QueryColumn(db_.conn(), sql);
    }
    std::vector<std::string> Log() const { return testing_support::ReadLogMessages(dir_.path()); }

    zoltest::ScratchDatabase db_;
    testing_support::TempDir dir_;
    std::optional<testing_support::ProgramDirectory> programDirectory_;
};

TEST_F(MountedDeviceRecordsTest, OneDeviceGoesOfflineWithItsOptions) {
    EXPECT_EQ(SetDeviceOffline(u"A1"), TxnResult::kDone);
    EXPECT_EQ(Column("SELECT `status` FROM dev_list ORDER BY `sz_sn`"),
              (std::vector<std::string>{"0", "1", "0"}));
    // 13 and 14 both end at 0, whether they were 1 or 2 before; 15 belongs to another parent and
    // stays.
    EXPECT_EQ(Column("SELECT `value3` FROM dev_extern WHERE `item`=5001 ORDER BY `id`"),
              (std::vector<std::string>{"0", "0", "1"}));
}

TEST_F(MountedDeviceRecordsTest, ASerialWithoutRowOrExternIdChangesOnlyTheStatus) {
    EXPECT_EQ(SetDeviceOffline(u"no-such"), TxnResult::kNotFound);
    EXPECT_EQ(SetDeviceOffline(u"B2"), TxnResult::kDone);
    // Put into the SQL unescaped, this serial would make the condition true for every row and take
    // A1 offline too.
    EXPECT_EQ(SetDeviceOffline(u"x' OR '1'='1"), TxnResult::kNotFound);
    EXPECT_EQ(Column("SELECT `status` FROM dev_list ORDER BY `sz_sn`"),
              (std::vector<std::string>{"1", "0", "0"}));
    EXPECT_EQ(Column("SELECT `value3` FROM dev_extern WHERE `item`=5001 ORDER BY `id`"),
              (std::vector<std::string>{"1", "2", "1"}));
}

// Setting all devices offline writes dev_list alone, so A1's options keep 1 and 2 although A1
// itself is now 0.
TEST_F(MountedDeviceRecordsTest, AllDevicesGoOfflineAndTheOptionsStay) {
    EXPECT_EQ(SetAllDevicesOffline(), TxnResult::kDone);
    EXPECT_EQ(Column("SELECT COUNT(*) FROM dev_list WHERE `status`<>0"), std::vector<std::string>{"0"});
    EXPECT_EQ(Column("SELECT `value3` FROM dev_extern WHERE `item`=5001 ORDER BY `id`"),
              (std::vector<std::string>{"1", "2", "1"}));
}

TEST_F(MountedDeviceRecordsTest, RegisteredDeviceIsReadBackByItsId) {
    ASSERT_TRUE(
        db_.Run("INSERT INTO dev_list(`id`,`sz_sn`,`type`,`sz_ip`) VALUES "
                "(70,'序列号A1',12,'10.0.0.7'),(71,'S-71234567890123456789',7,'" +
                std::string(60, '1') + "')"));
    std::u16string serial, type, ip;
    ASSERT_EQ(QueryRegisteredDevice(70, serial, type, ip), TxnResult::kDone);
    EXPECT_EQ(serial, u"序列号A1");
    EXPECT_EQ(type, u"12");
    EXPECT_EQ(ip, u"10.0.0.7");
    // Longer values come back cut to 20 and 50 bytes.
    ASSERT_EQ(QueryRegisteredDevice(71, serial, type, ip), TxnResult::kDone);
    EXPECT_EQ(serial, u"S-712345678901234567");
    EXPECT_EQ(ip, std::u16string(50, u'1'));
    EXPECT_EQ(Log(), std::vector<std::string>{});
}

TEST_F(MountedDeviceRecordsTest, AnIdWithoutRowLeavesTheTextsAndLogsTheId) {
    std::u16string serial = u"keep", type = u"keep", ip = u"keep";
    // The id is too large for 32 bits, so the log line shows that it reaches the format at full
    // width.
    EXPECT_EQ(QueryRegisteredDevice(987654321012LL, serial, type, ip), TxnResult::kNotFound);
    EXPECT_EQ(QueryRegisteredDevice(-5, serial, type, ip), TxnResult::kNotFound);
    EXPECT_EQ(serial + type + ip, u"keepkeepkeep");
    EXPECT_EQ(
        Log(),
        (std::vector<std::string>{
            "ZolServer(远程连接便携设备查询便携设备信息) dev_list库表中id(987654321012)查询相关结果为空值...",
            "ZolServer(远程连接便携设备查询便携设备信息) dev_list库表中id(-5)查询相关结果为空值..."}));
}

TEST_F(MountedDeviceRecordsTest, ATableOfAnotherFormFailsEveryTransactionWithItsLine) {
    // One column fewer than the catalogue expects is enough for CheckTable to refuse the table
    // before any row is read or changed.
    ASSERT_TRUE(db_.Run("ALTER TABLE dev_list DROP COLUMN `sz_mac`"));
    std::u16string serial, type, ip;
    ResetNetportDeviceInfo(5);
    // A serial is given so that the registration cannot fail for want of one; the log line below
    // confirms the table check as the cause.
    SetNetportSerial(5, u"1234567800000012");
    EXPECT_EQ(QueryRegisteredDevice(1, serial, type, ip), TxnResult::kFailed);
    EXPECT_EQ(RegisterMountedDevice(5), TxnResult::kFailed);
    EXPECT_EQ(SetDeviceOffline(u"A1"), TxnResult::kFailed);
    EXPECT_EQ(SetAllDevicesOffline(), TxnResult::kFailed);
    EXPECT_EQ(
        Log(),
        (std::vector<std::string>{
            "ZolServer(远程连接便携设备查询便携设备信息) dev_list库表字段结构数量异常...",
            "ZolServer(远程连接便携设备插入便携设备自动注册信息) dev_list库表字段结构数量异常...",
            "ZolServer(远程连接便携设备离线修改状态位为零(单台设备)) dev_list库表字段结构数量异常...",
            "ZolServer(远程连接便携设备离线修改状态位为零(全部设备)) dev_list库表字段结构数量异常..."}));
    EXPECT_EQ(Column("SELECT COUNT(*) FROM dev_list WHERE `status`=1"), std::vector<std::string>{"2"});
}

// A platform device as its connection describes it: categories are {id, name} pairs, entry 0 first.
class MountedRegistrationTest : public MountedDeviceRecordsTest {
protected:
    static constexpr int kConn = 9;
    void SetUp() override {
        MountedDeviceRecordsTest::SetUp();
        // A failed ASSERT in the base method ends only that method, so it has to be asked for here
        // before db_ is used.
        if (HasFatalFailure()) return;
        ASSERT_TRUE(db_.Run("DELETE FROM dev_list; DELETE FROM dev_extern"));
        Describe(u"1234567800000012", u"测试设备", u"V1.0", u"10.0.0.5", {{u"100", u"主类"}});
    }
    void TearDown() override {
        ResetNetportDeviceInfo(kConn);
        MountedDeviceRecordsTest::TearDown();
    }
    static void Describe(const std::u16string& serial, const std::u16string& name,
                         const std::u16string& version, const std::u16string& ip,
                         const std::vector<std::pair<std::u16string, std::u16string>>& categories) {
        // Categories are appended, so the entry is emptied first; a second description then
        // replaces the earlier one.
        ResetNetportDeviceInfo(kConn);
        SetNetportSerial(kConn, serial);
        SetNetportDisplayName(kConn, name);
        SetNetportVersion(kConn, version);
        SetNetportIp(kConn, ip);
        for (const auto& [id, text] : categories) {
            AppendNetportCategoryId(kConn, id);
            AppendNetportCategoryName(kConn, text);
        }
    }
    // CONCAT_WS leaves out NULL values without a placeholder, so a column that may be NULL needs
    // IFNULL to show up.
    std::string Row(const std::string& columns, const std::string& serial = "1234567800000012") const {
        const auto rows =
            Column("SELECT CONCAT_WS('|'," + columns + ") FROM dev_list WHERE `sz_sn`='" + serial + "'");
        return rows.empty() ? "<none>" : rows.back();
    }
    std::vector<std::string> Options() const {
        return Column(
            "SELECT CONCAT_WS('|',`parentid`,`value1`,`value2`,`value3`) FROM dev_extern WHERE `item`=5001 "
            "ORDER BY `id`");
    }
};

TEST_F(MountedRegistrationTest, NewDeviceWithOptionsGetsItsRowsAndTheParentId) {
    // The quote and the backslash in the name, and the quote in the last option, come back
    // unchanged only if the texts are escaped.
    Describe(u"1234567800000012", u"仪表'\\名", u"版本一", u"10.0.0.5",
             {{u"100", u"主类"}, {u"101", u"选件一"}, {u"102", u"选件'二"}});
    SetNetportDbId(kConn, -7);
    ASSERT_EQ(RegisterMountedDevice(kConn), TxnResult::kDone);
    const std::string parent = Column("SELECT `id` FROM dev_extern WHERE `item`=5000").at(0);
    EXPECT_EQ(Row("`sz_remark`,`type`,`status`,`sz_ip`,`sz_ver_software`,`extern_id`"),
              "仪表'\\名|12|1|10.0.0.5|版本一|" + parent);
    EXPECT_EQ(Options(), (std::vector<std::string>{parent + "|101|选件一|1", parent + "|102|选件'二|1"}));
    EXPECT_EQ(std::to_string(GetNetportDbId(kConn)), parent);
    EXPECT_EQ(GetNetportDisplayName(kConn), u"仪表'\\名");
    EXPECT_EQ(Log(), std::vector<std::string>{});
}

TEST_F(MountedRegistrationTest, NewDeviceWithItsOwnCategoryOnlyGetsNoOptionRows) {
    SetNetportDbId(kConn, 44);
    ASSERT_EQ(RegisterMountedDevice(kConn), TxnResult::kDone);
    EXPECT_EQ(Row("`sz_remark`,`type`,`status`,IFNULL(`extern_id`,'null')"), "测试设备|12|1|null");
    EXPECT_EQ(Column("SELECT COUNT(*) FROM dev_extern"), std::vector<std::string>{"0"});
    EXPECT_EQ(GetNetportDbId(kConn), 0);
}

// The same device on a later connection: online again, the new address, its options marked.
TEST_F(MountedRegistrationTest, TheSameDeviceAgainRefreshesItsRowsAndOptions) {
    Describe(u"1234567800000012", u"测试设备", u"V1.0", u"10.0.0.5",
             {{u"100", u"主类"}, {u"101", u"选件一"}, {u"102", u"选件二"}});
    ASSERT_EQ(RegisterMountedDevice(kConn), TxnResult::kDone);
    const std::int32_t externId = GetNetportDbId(kConn);
    ASSERT_EQ(SetDeviceOffline(u"1234567800000012"), TxnResult::kDone);
    EXPECT_EQ(Options()[0].substr(Options()[0].size() - 1), "0");

    // Against the stored options, 101 is gone, 102 has a new name and 103 is new; the device's
    // name and address differ too.
    Describe(u"1234567800000012", u"别的名字", u"V1.0", u"10.0.0.9",
             {{u"100", u"主类"}, {u"102", u"选件二新"}, {u"103", u"新选件"}});
    ASSERT_EQ(RegisterMountedDevice(kConn), TxnResult::kDone);
    EXPECT_EQ(Column("SELECT COUNT(*) FROM dev_list"), std::vector<std::string>{"1"});
    // The stored name is not touched by a refresh, whatever the device now calls itself; the
    // record in turn keeps the reported one.
    EXPECT_EQ(Row("`sz_remark`,`status`,`sz_ip`,`sz_ver_software`,`extern_id`"),
              "测试设备|1|10.0.0.9|V1.0|" + std::to_string(externId));
    const std::string e = std::to_string(externId);
    // 101 falls to 2, 102 takes its new name and 1, and 103 gets no row, since a refresh updates
    // options and inserts none.
    EXPECT_EQ(Options(), (std::vector<std::string>{e + "|101|选件一|2", e + "|102|选件二新|1"}));
    EXPECT_EQ(GetNetportDbId(kConn), externId);
    EXPECT_EQ(GetNetportDisplayName(kConn), u"别的名字");
}

TEST_F(MountedRegistrationTest, KnownDeviceWithoutExternIdGetsOptionsLinked) {
    // The first registration reports no options and leaves extern_id NULL; the second then takes
    // the path that creates the parent and links it.
    ASSERT_EQ(RegisterMountedDevice(kConn), TxnResult::kDone);
    Describe(u"1234567800000012", u"测试设备", u"V1.0", u"10.0.0.5",
             {{u"100", u"主类"}, {u"101", u"选件一"}});
    ASSERT_EQ(RegisterMountedDevice(kConn), TxnResult::kDone);
    const std::string parent = Column("SELECT `id` FROM dev_extern WHERE `item`=5000").at(0);
    EXPECT_EQ(Row("`extern_id`"), parent);
    EXPECT_EQ(Options(), std::vector<std::string>{parent + "|101|选件一|1"});
    EXPECT_EQ(std::to_string(GetNetportDbId(kConn)), parent);
}

// The cases build on one another, each starting from the address and version the last one left. In
// the second the empty version keeps V1.0, in the third the empty address keeps 10.0.0.6.
TEST_F(MountedRegistrationTest, KnownDeviceTakesWhatItReports) {
    struct Case {
        const char16_t* ip;
        const char16_t* version;
        TxnResult result;
        const char* row;
    } cases[] = {
        {u"10.0.0.5", u"V1.0", TxnResult::kDone, "1|10.0.0.5|V1.0"},
        {u"10.0.0.6", u"", TxnResult::kDone, "1|10.0.0.6|V1.0"},
        {u"", u"V2.0", TxnResult::kDone, "1|10.0.0.6|V2.0"},
        {u"10.0.0.7", u"V3.0", TxnResult::kDone, "1|10.0.0.7|V3.0"},
        {u"", u"", TxnResult::kFailed, "1|10.0.0.7|V3.0"},  // comes online, then fails
    };
    ASSERT_EQ(RegisterMountedDevice(kConn), TxnResult::kDone);
    for (const Case& c : cases) {
        // Offline again before each case, so a 1 afterwards comes from that case's registration,
        // even where address and version are the stored ones.
        ASSERT_TRUE(db_.Run("UPDATE dev_list SET `status`=0"));
        Describe(u"1234567800000012", u"测试设备", c.version, c.ip, {{u"100", u"主类"}});
        EXPECT_EQ(RegisterMountedDevice(kConn), c.result);
        EXPECT_EQ(Row("`status`,`sz_ip`,`sz_ver_software`"), c.row);
    }
    EXPECT_EQ(Log(), std::vector<std::string>{
                         "ZolServer(远程连接便携设备插入便携设备自动注册信息) "
                         "远程连接便携设备(序列号:1234567800000012)的IP地址和版本号为空值异常..."});
}

TEST_F(MountedRegistrationTest, TakenDisplayNamesGetTheFirstFreeNumber) {
    // The plain name and number 1 are taken by other serials, so 2 is the first free.
    ASSERT_TRUE(
        db_.Run("INSERT INTO dev_list(`sz_sn`,`sz_remark`) VALUES ('a','测试设备'),('b','测试设备(1)')"));
    ASSERT_EQ(RegisterMountedDevice(kConn), TxnResult::kDone);
    EXPECT_EQ(Row("`sz_remark`"), "测试设备(2)");
    EXPECT_EQ(GetNetportDisplayName(kConn), u"测试设备(2)");

    // A name of the full 49 bytes gives way to the number.
    const std::u16string full(49, u'n');
    ASSERT_TRUE(
        db_.Run("INSERT INTO dev_list(`sz_sn`,`sz_remark`) VALUES ('c','" + std::string(49, 'n') + "')"));
    // A serial of its own makes this a new device; a known one would keep its stored name.
    Describe(u"1234567800000013", full, u"V1", u"10.0.0.5", {{u"100", u"主类"}});
    ASSERT_EQ(RegisterMountedDevice(kConn), TxnResult::kDone);
    // The suffix (1) takes 3 of the 49 bytes, which leaves 46 for the name.
    EXPECT_EQ(Row("`sz_remark`", "1234567800000013"), std::string(46, 'n') + "(1)");
    EXPECT_EQ(GetNetportDisplayName(kConn), std::u16string(46, u'n') + u"(1)");
}

// The record holds the name in GBK: 24 characters fit there, but only 16 fit the column as UTF-8.
TEST_F(MountedRegistrationTest, ALongChineseNameIsCutToItsColumnAndTheRecordFollows) {
    // Each character takes two bytes in GBK and three in UTF-8: 24 make 72 bytes, 16 make 48, and
    // a 17th would need 51 where 49 fit.
    Describe(u"1234567800000012", std::u16string(24, u'设'), u"V1.0", u"10.0.0.5", {{u"100", u"主类"}});
    ASSERT_EQ(GetNetportDisplayName(kConn).size(), 24u);
    ASSERT_EQ(RegisterMountedDevice(kConn), TxnResult::kDone);
    std::string sixteen;
    for (int i = 0; i < 16; ++i) sixteen += "设";
    EXPECT_EQ(Row("`sz_remark`"), sixteen);
    EXPECT_EQ(GetNetportDisplayName(kConn), std::u16string(16, u'设'));
}

TEST_F(MountedRegistrationTest, AnEmptySerialRegistersNothing) {
    Describe(u"", u"测试设备", u"V1.0", u"10.0.0.5", {{u"100", u"主类"}, {u"101", u"选件一"}});
    EXPECT_EQ(RegisterMountedDevice(kConn), TxnResult::kFailed);
    EXPECT_EQ(Column("SELECT COUNT(*) FROM dev_list"), std::vector<std::string>{"0"});
    EXPECT_EQ(Log(),
              std::vector<std::string>{
                  "ZolServer(远程连接便携设备插入便携设备自动注册信息) 远程连接便携设备序列号为空值异常..."});
}

// The device row cannot be written: the parent row goes again, the option rows stay.
TEST_F(MountedRegistrationTest, AFailedDeviceInsertRemovesTheParentRow) {
    // The trigger refuses the device row only after the parent and the option have been written,
    // which is the state DropParentRow has to deal with.
    ASSERT_TRUE(
        db_.Run("CREATE TRIGGER refuse_devices BEFORE INSERT ON dev_list FOR EACH ROW "
                "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT='refused'"));
    Describe(u"1234567800000012", u"测试设备", u"V1.0", u"10.0.0.5",
             {{u"100", u"主类"}, {u"101", u"选件一"}});
    EXPECT_EQ(RegisterMountedDevice(kConn), TxnResult::kFailed);
    EXPECT_EQ(Column("SELECT COUNT(*) FROM dev_list"), std::vector<std::string>{"0"});
    EXPECT_EQ(Column("SELECT COUNT(*) FROM dev_extern WHERE `item`=5000"), std::vector<std::string>{"0"});
    ASSERT_EQ(Options().size(), 1u);
    // The record keeps the id of the removed parent, and the option row still names it.
    EXPECT_EQ(Options()[0], std::to_string(GetNetportDbId(kConn)) + "|101|选件一|1");
}

TEST_F(MountedRegistrationTest, AMissingOptionTableFailsTheRegistration) {
    // The table check covers dev_list alone, so the registration passes it and fails at the parent
    // row, before the device row is tried.
    ASSERT_TRUE(db_.Run("DROP TABLE dev_extern"));
    Describe(u"1234567800000012", u"测试设备", u"V1.0", u"10.0.0.5",
             {{u"100", u"主类"}, {u"101", u"选件一"}});
    EXPECT_EQ(RegisterMountedDevice(kConn), TxnResult::kFailed);
    EXPECT_EQ(Column("SELECT COUNT(*) FROM dev_list"), std::vector<std::string>{"0"});
}

}  // namespace
