#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "connections/connection_tables.h"
#include "core/db_connections.h"
#include "dataservice/device_request_service.h"
#include "log_capture.h"
#include "platform/codepage.h"
#include "program_directory.h"
#include "registration_db_fixture.h"
#include "temp_dir.h"
#include "test_mariadb.h"
#include "test_names.h"

namespace {

using testing_support::RegistrationDb;

constexpr int kConn = 7;

std::string Gbk(const std::string& utf8) { return platform::Utf8ToGbkLossy(utf8); }

class RegistrationRequests : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(db.ok());
        g_kt310Connections.Reset(kConn);
        Register("1234567800000012", "slm-56780012", "V1.0", "10.0.0.5");
    }
    void TearDown() override { g_kt310Connections.Reset(kConn); }
    void Register(const std::string& serial, const std::string& name, const std::string& version,
                  const std::string& ip) {
        StoreSessionText(s().serialNumber, serial);
        StoreSessionText(s().deviceType, name);
        StoreSessionText(s().softwareVersion, version);
        StoreSessionText(s().peerIp, ip);
    }
    static KT310SessionInfo& s() { return g_kt310Connections.At(kConn).sessions; }
    std::string Row(const std::string& columns, const std::string& serial = "1234567800000012") const {
        return db.One("SELECT CONCAT_WS('|'," + columns + ") FROM dev_list WHERE sz_sn='" + serial + "'");
    }
    std::string Attr(const std::string& columns) const {
        return db.One("SELECT CONCAT_WS('|'," + columns +
                      ") FROM dev_extern WHERE item=3000 AND id=" + std::to_string(s().externId));
    }
    RegistrationDb db;
};

TEST_F(RegistrationRequests, SerialRegistrationInsertsTheDeviceAndFindsItAgain) {
    ASSERT_EQ(ExecuteDeviceRequest(TYPE_DEVIDN_EXTERNLIST, kConn), TxnResult::kDone);
    EXPECT_EQ(
        Row("sz_remark,type,status,sz_ip,sz_ver_software,IFNULL(sz_mac,'null'),IFNULL(extern_id,'null')"),
        "slm-56780012|12|1|10.0.0.5|V1.0|null|null");
    const std::string id = db.One("SELECT id FROM dev_list WHERE sz_sn='1234567800000012'");
    EXPECT_EQ(std::to_string(s().deviceId), id);

    // The same device on a new connection, offline in the meantime, with a new address.
    g_kt310Connections.Reset(kConn);
    Register("1234567800000012", "slm-56780012", "V1.0", "10.0.0.9");
    ASSERT_TRUE(db.Run("UPDATE dev_list SET status=0"));
    ASSERT_EQ(ExecuteDeviceRequest(TYPE_DEVIDN_EXTERNLIST, kConn), TxnResult::kDone);
    EXPECT_EQ(db.One("SELECT COUNT(*) FROM dev_list"), "1");
    EXPECT_EQ(Row("status,sz_ip,sz_ver_software"), "1|10.0.0.9|V1.0");
    EXPECT_EQ(std::to_string(s().deviceId), id);
}

TEST_F(RegistrationRequests, KnownDeviceWithoutAddressAndVersionFailsButComesOnline) {
    ASSERT_EQ(ExecuteDeviceRequest(TYPE_DEVIDN_EXTERNLIST, kConn), TxnResult::kDone);
    ASSERT_TRUE(db.Run("UPDATE dev_list SET status=0"));
    Register("1234567800000012", "slm-56780012", "", "");
    EXPECT_EQ(ExecuteDeviceRequest(TYPE_DEVIDN_EXTERNLIST, kConn), TxnResult::kFailed);
    EXPECT_EQ(Row("status"), "1");
}

TEST_F(RegistrationRequests, TakenNamesGetTheFirstFreeNumber) {
    ASSERT_TRUE(db.Run("INSERT INTO dev_list(sz_sn,sz_remark) VALUES('a','meter'),('b','meter(1)')"));
    Register("1234567800000012", "meter", "V1", "10.0.0.5");
    ASSERT_EQ(ExecuteDeviceRequest(TYPE_DEVIDN_EXTERNLIST, kConn), TxnResult::kDone);
    EXPECT_EQ(Row("sz_remark"), "meter(2)");
    EXPECT_STREQ(s().deviceType, "meter(2)");
}

// A name of the full 49 bytes: the number cannot be appended, the stem gives way, and the search ends.
TEST_F(RegistrationRequests, FullLengthNameGetsAShorterStem) {
    const std::string name(49, 'n');
    ASSERT_TRUE(db.Run("INSERT INTO dev_list(sz_sn,sz_remark) VALUES('a','" + name + "'),('b','" +
                       name.substr(0, 46) + "(1)')"));
    Register("1234567800000012", name, "V1", "10.0.0.5");
    ASSERT_EQ(ExecuteDeviceRequest(TYPE_DEVIDN_EXTERNLIST, kConn), TxnResult::kDone);
    EXPECT_EQ(Row("sz_remark"), name.substr(0, 46) + "(2)");
}

TEST_F(RegistrationRequests, FullLengthChineseNameIsCutBetweenCharacters) {
    const std::string name = Gbk(std::string("设备") + std::string(45, 'x'));  // 49 GBK bytes
    ASSERT_EQ(name.size(), 49u);
    ASSERT_TRUE(
        db.Run("INSERT INTO dev_list(sz_sn,sz_remark) VALUES('a','" + platform::GbkToUtf8Lossy(name) + "')"));
    Register("1234567800000012", name, "V1", "10.0.0.5");
    ASSERT_EQ(ExecuteDeviceRequest(TYPE_DEVIDN_EXTERNLIST, kConn), TxnResult::kDone);
    EXPECT_EQ(Row("sz_remark"), std::string("设备") + std::string(42, 'x') + "(1)");
}

// GBK text from the device reads back as UTF-8; quotes and backslashes stay text.
TEST_F(RegistrationRequests, DeviceTextReachesMySqlAsUtf8) {
    Register("1234567800000012", Gbk("仪表'\\名"), Gbk("版本一"), "10.0.0.5");
    ASSERT_EQ(ExecuteDeviceRequest(TYPE_DEVIDN_EXTERNLIST, kConn), TxnResult::kDone);
    EXPECT_EQ(Row("sz_remark,sz_ver_software"), "仪表'\\名|版本一");
    EXPECT_EQ(db.One("SELECT HEX(sz_ver_software) FROM dev_list"), "E78988E69CACE4B880");
}

TEST_F(RegistrationRequests, SerialTypeIsTheNumberOfCharactersNineToSixteen) {
    struct Case {
        const char* serial;
        const char* type;
    } cases[] = {
        {"1234567800000012", "12"}, {"12345678", "0"}, {"12345678A0000012", "0"}, {"1234567812", "12"}};
    for (const Case& c : cases) {
        Register(c.serial, std::string("n-") + c.serial, "V1", "10.0.0.5");
        ASSERT_EQ(ExecuteDeviceRequest(TYPE_DEVIDN_EXTERNLIST, kConn), TxnResult::kDone) << c.serial;
        EXPECT_EQ(Row("type", c.serial), c.type) << c.serial;
    }
}

TEST_F(RegistrationRequests, SystemMacInsertsOrUpdates) {
    StoreSessionText(s().deviceMac, "00:1A:2B:3C:4D:5E");
    s().itemEnrolled[0] = 1;
    ASSERT_EQ(ExecuteDeviceRequest(TYPE_DEVSYSTEMMAC_EXTERNLIST, kConn), TxnResult::kDone);
    EXPECT_EQ(Row("sz_mac,status"), "00:1A:2B:3C:4D:5E|1");
    EXPECT_EQ(s().deviceId, 0);
    StoreSessionText(s().deviceMac, "00-1A-2B-3C-4D-5F");
    ASSERT_EQ(ExecuteDeviceRequest(TYPE_DEVSYSTEMMAC_EXTERNLIST, kConn), TxnResult::kDone);
    EXPECT_EQ(Row("sz_mac"), "00-1A-2B-3C-4D-5F");
    EXPECT_EQ(db.One("SELECT COUNT(*) FROM dev_list"), "1");
}

struct AttributeCase {
    const char* what;
    int code;
    void (*fill)(KT310SessionInfo&);
    const char* columns;
    const char* stored;
};

class AttributeRequests : public RegistrationRequests, public ::testing::WithParamInterface<AttributeCase> {};

TEST_P(AttributeRequests, StoreTheirValuesInTheLinkedAttributeRow) {
    const AttributeCase& c = GetParam();
    ASSERT_EQ(ExecuteDeviceRequest(TYPE_DEVIDN_EXTERNLIST, kConn), TxnResult::kDone);
    c.fill(s());
    ASSERT_EQ(ExecuteDeviceRequest(c.code, kConn), TxnResult::kDone);
    ASSERT_GT(s().externId, 0);
    EXPECT_EQ(Row("extern_id"), std::to_string(s().externId));
    EXPECT_EQ(Attr(c.columns), c.stored);
    // The same values again write nothing new; the link stays.
    const int linked = s().externId;
    ASSERT_EQ(ExecuteDeviceRequest(c.code, kConn), TxnResult::kDone);
    EXPECT_EQ(s().externId, linked);
    EXPECT_EQ(db.One("SELECT COUNT(*) FROM dev_extern"), "1");
}

INSTANTIATE_TEST_SUITE_P(
    Items, AttributeRequests,
    ::testing::Values(
        AttributeCase{"wifi_mac", TYPE_DEVHFCWIFIMAC_EXTERNLIST,
                      [](KT310SessionInfo& s) { StoreSessionText(s.wifiMac, "00:11:22:33:44:55"); }, "value2",
                      "00:11:22:33:44:55"},
        AttributeCase{"cm_mac", TYPE_DEVHFCCMMAC_EXTERNLIST,
                      [](KT310SessionInfo& s) { StoreSessionText(s.cmMac, "66:77:88:99:AA:BB"); }, "value1",
                      "66:77:88:99:AA:BB"},
        AttributeCase{"software_versions", TYPE_DEVSOFTWAREVERSION_EXTERNLIST,
                      [](KT310SessionInfo& s) {
                          for (int i = 0; i < 9; ++i)
                              StoreSessionText(s.softwareVersions[i], "s" + std::to_string(i));
                      },
                      "value4,value5,value6,value7,value8,value9,value10,value11", "s1|s2|s3|s4|s5|s6|s7|s8"},
        AttributeCase{"hardware_versions", TYPE_DEVHARDWAREVERSION_EXTERNLIST,
                      [](KT310SessionInfo& s) {
                          StoreSessionText(s.hardwareVersions[0], "H0");
                          StoreSessionText(s.hardwareVersions[1], "H1");
                          StoreSessionText(s.hardwareVersions[2], "");
                      },
                      "value12,value13", "H1|"},
        AttributeCase{"firmware_version", TYPE_DEVFIRMWAREVERSION_EXTERNLIST,
                      [](KT310SessionInfo& s) { StoreSessionText(s.firmwareVersion, Gbk("固件2.1")); },
                      "value3", "固件2.1"},
        AttributeCase{"option_state", TYPE_DEVOPTIONALSTATE_EXTERNLIST,
                      [](KT310SessionInfo& s) { StoreSessionText(s.optionState, "1,0,1"); }, "value14",
                      "1,0,1"},
        AttributeCase{"calibration_dates", TYPE_DEVCALIBRATIONPROOFDATE_EXTERNLIST,
                      [](KT310SessionInfo& s) {
                          StoreSessionText(s.calibrationDate, "2024-01-05");
                          StoreSessionText(s.verificationDate, "2025-01-05");
                      },
                      "value15,value16", "2024-01-05|2025-01-05"}),
    [](const ::testing::TestParamInfo<AttributeCase>& info) { return std::string(info.param.what); });

TEST_F(RegistrationRequests, HardwareVersionsAlsoUpdateTheDeviceRow) {
    ASSERT_EQ(ExecuteDeviceRequest(TYPE_DEVIDN_EXTERNLIST, kConn), TxnResult::kDone);
    StoreSessionText(s().hardwareVersions[0], "HW-A");
    ASSERT_EQ(ExecuteDeviceRequest(TYPE_DEVHARDWAREVERSION_EXTERNLIST, kConn), TxnResult::kDone);
    EXPECT_EQ(Row("sz_ver_hardware"), "HW-A");
}

TEST_F(RegistrationRequests, MissingRequiredTextsFailAndWriteNothing) {
    ASSERT_EQ(ExecuteDeviceRequest(TYPE_DEVIDN_EXTERNLIST, kConn), TxnResult::kDone);
    StoreSessionText(s().softwareVersions[0], "");
    StoreSessionText(s().softwareVersions[1], "s1");
    EXPECT_EQ(ExecuteDeviceRequest(TYPE_DEVSOFTWAREVERSION_EXTERNLIST, kConn), TxnResult::kFailed);
    StoreSessionText(s().calibrationDate, "2024-01-05");
    StoreSessionText(s().verificationDate, "");
    EXPECT_EQ(ExecuteDeviceRequest(TYPE_DEVCALIBRATIONPROOFDATE_EXTERNLIST, kConn), TxnResult::kFailed);
    EXPECT_EQ(db.One("SELECT COUNT(*) FROM dev_extern"), "0");
}

TEST_F(RegistrationRequests, AttributeRequestForAnUnknownDeviceInsertsItLinked) {
    StoreSessionText(s().firmwareVersion, "F1");
    ASSERT_EQ(ExecuteDeviceRequest(TYPE_DEVFIRMWAREVERSION_EXTERNLIST, kConn), TxnResult::kDone);
    EXPECT_EQ(Row("extern_id,status"), std::to_string(s().externId) + "|1");
}

TEST_F(RegistrationRequests, LinkToAMissingAttributeRowMovesToANewOne) {
    ASSERT_EQ(ExecuteDeviceRequest(TYPE_DEVIDN_EXTERNLIST, kConn), TxnResult::kDone);
    ASSERT_TRUE(db.Run("UPDATE dev_list SET extern_id=999999"));
    g_kt310Connections.Reset(kConn);
    Register("1234567800000012", "slm-56780012", "V1.0", "10.0.0.5");
    ASSERT_EQ(ExecuteDeviceRequest(TYPE_DEVIDN_EXTERNLIST, kConn), TxnResult::kDone);
    EXPECT_EQ(s().externId, 999999);
    StoreSessionText(s().optionState, "opt");
    ASSERT_EQ(ExecuteDeviceRequest(TYPE_DEVOPTIONALSTATE_EXTERNLIST, kConn), TxnResult::kDone);
    EXPECT_NE(s().externId, 999999);
    EXPECT_EQ(Row("extern_id"), std::to_string(s().externId));
}

// A change to dev_list made by another session while the service's connection stays open.
struct AlteredTableCase {
    const char* what;
    const char* alter;
    const char* rows;  // the rows of dev_list afterwards
};

void PrintTo(const AlteredTableCase& c, std::ostream* os) { *os << c.what; }

const AlteredTableCase kAlteredTables[] = {
    {"column renamed", "ALTER TABLE dev_list RENAME COLUMN `sz_remark` TO `sz_name`", "1"},
    {"column renamed in letter case", "ALTER TABLE dev_list RENAME COLUMN `sz_ip` TO `sz_IP`", "1"},
    {"column dropped", "ALTER TABLE dev_list DROP COLUMN `sz_mac`", "1"},
    {"column added last", "ALTER TABLE dev_list ADD COLUMN `extra` INT NULL", "1"},
    {"column added first", "ALTER TABLE dev_list ADD COLUMN `extra` INT NULL FIRST", "1"},
    {"column added in between", "ALTER TABLE dev_list ADD COLUMN `extra` INT NULL AFTER `status`", "1"},
    {"column moved", "ALTER TABLE dev_list MODIFY COLUMN `sz_mac` VARCHAR(64) NULL AFTER `sz_sn`", "1"},
    {"two columns swapped by renames",
     "ALTER TABLE dev_list RENAME COLUMN `sz_ip` TO `t`; ALTER TABLE dev_list RENAME COLUMN `sz_mac` TO "
     "`sz_ip`; ALTER TABLE dev_list RENAME COLUMN `t` TO `sz_mac`",
     "1"},
    {"table replaced by one of another form", "DROP TABLE dev_list; CREATE TABLE dev_list (`id` INT)", "0"},
};

class AlteredBetweenRequests : public RegistrationRequests,
                               public ::testing::WithParamInterface<AlteredTableCase> {
protected:
    std::vector<std::string> Log() const { return testing_support::ReadLogMessages(dir_.path()); }
    testing_support::TempDir dir_;
    testing_support::ProgramDirectory programDirectory_{dir_.path()};
};

// The service's connection stays the same session from the first request to the second, so
// nothing but the check itself can notice the change.
TEST_P(AlteredBetweenRequests, TheNextRequestIsRefusedBeforeItReadsOrWrites) {
    ASSERT_EQ(ExecuteDeviceRequest(TYPE_DEVIDN_EXTERNLIST, kConn), TxnResult::kDone);
    ASSERT_TRUE(db.Run("UPDATE dev_list SET status=0"));
    const std::vector<std::string> session = zoltest::QueryColumn(g_dbZol.handle, "SELECT CONNECTION_ID()");
    ASSERT_TRUE(db.Run(GetParam().alter));

    // The known device would be set online, a new one inserted.
    g_kt310Connections.Reset(kConn);
    Register("1234567800000012", "slm-56780012", "V1.0", "10.0.0.5");
    EXPECT_EQ(ExecuteDeviceRequest(TYPE_DEVIDN_EXTERNLIST, kConn), TxnResult::kFailed);
    g_kt310Connections.Reset(kConn);
    Register("1234567800000099", "slm-56780099", "V1.0", "10.0.0.6");
    EXPECT_EQ(ExecuteDeviceRequest(TYPE_DEVIDN_EXTERNLIST, kConn), TxnResult::kFailed);

    const std::string refused = "ZolServer(KT310设备序列号(16位IDN)注册) dev_list库表字段结构数量异常...";
    EXPECT_EQ(Log(), (std::vector<std::string>{refused, refused}));
    // Nothing was written: the known row stays offline, no other row came.
    EXPECT_EQ(db.One("SELECT COUNT(*) FROM dev_list"), GetParam().rows);
    if (std::string(GetParam().rows) == "1") {
        EXPECT_EQ(db.One("SELECT status FROM dev_list"), "0");
    }
    // A mismatch leaves the connection as it was.
    EXPECT_EQ(zoltest::QueryColumn(g_dbZol.handle, "SELECT CONNECTION_ID()"), session);
}

INSTANTIATE_TEST_SUITE_P(Cases, AlteredBetweenRequests, ::testing::ValuesIn(kAlteredTables),
                         [](const ::testing::TestParamInfo<AlteredTableCase>& info) {
                             return zoltest::TestNameFromText(info.param.what);
                         });

TEST(DeviceRequestService, CodesOutsideTheTableAreDoneWithoutWork) {
    EXPECT_EQ(ExecuteDeviceRequest(66, kConn), TxnResult::kNotFound);
    EXPECT_EQ(ExecuteDeviceRequest(-1, kConn), TxnResult::kNotFound);
    EXPECT_STREQ(DeviceRequestTypeWord(14), "TYPE_DEVOPTIONALSTATE_EXTERNLIST");
}

}  // namespace
