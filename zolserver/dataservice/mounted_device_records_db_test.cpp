#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/db_connections.h"
#include "core/schema_catalogue.h"
#include "dataservice/mounted_device_records.h"
#include "service_settings.h"
#include "temp_dir.h"
#include "test_mariadb.h"

namespace {

class MountedDeviceRecordsTest : public ::testing::Test {
protected:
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
        ASSERT_TRUE(
            db_.Run("INSERT INTO dev_extern(`id`,`parentid`,`item`,`value3`) VALUES "
                    "(12,NULL,5000,NULL),(13,12,5001,'1'),(14,12,5001,'2'),(15,99,5001,'1')"));
        testing_support::UseTestServerSettings(*server);
        SetModuleDirectoryForTesting(dir_.path());
        InitSchemaCatalogue();
        FillMySqlConnectInfo();
        ASSERT_TRUE(
            OpenDatabaseConnection(g_dbMountedDevice, db_.name().c_str(), {std::chrono::milliseconds(1), 3}));
    }
    void TearDown() override {
        g_dbMountedDevice.Close();
        SetModuleDirectoryForTesting("");
    }
    std::vector<std::string> Column(const std::string& sql) const {
        return zoltest::QueryColumn(db_.conn(), sql);
    }

    zoltest::ScratchDatabase db_;
    testing_support::TempDir dir_;
};

TEST_F(MountedDeviceRecordsTest, OneDeviceGoesOfflineWithItsOptions) {
    EXPECT_EQ(SetDeviceOffline(u"A1"), 1);
    EXPECT_EQ(Column("SELECT `status` FROM dev_list ORDER BY `sz_sn`"),
              (std::vector<std::string>{"0", "1", "0"}));
    EXPECT_EQ(Column("SELECT `value3` FROM dev_extern WHERE `item`=5001 ORDER BY `id`"),
              (std::vector<std::string>{"0", "0", "1"}));
}

TEST_F(MountedDeviceRecordsTest, ASerialWithoutRowOrExternIdChangesOnlyTheStatus) {
    EXPECT_EQ(SetDeviceOffline(u"no-such"), 1);
    EXPECT_EQ(SetDeviceOffline(u"B2"), 1);
    EXPECT_EQ(SetDeviceOffline(u"x' OR '1'='1"), 1);
    EXPECT_EQ(Column("SELECT `status` FROM dev_list ORDER BY `sz_sn`"),
              (std::vector<std::string>{"1", "0", "0"}));
    EXPECT_EQ(Column("SELECT `value3` FROM dev_extern WHERE `item`=5001 ORDER BY `id`"),
              (std::vector<std::string>{"1", "2", "1"}));
}

TEST_F(MountedDeviceRecordsTest, AllDevicesGoOfflineAndTheOptionsStay) {
    EXPECT_EQ(SetAllDevicesOffline(), 1);
    EXPECT_EQ(Column("SELECT COUNT(*) FROM dev_list WHERE `status`<>0"), std::vector<std::string>{"0"});
    EXPECT_EQ(Column("SELECT `value3` FROM dev_extern WHERE `item`=5001 ORDER BY `id`"),
              (std::vector<std::string>{"1", "2", "1"}));
}

}  // namespace
