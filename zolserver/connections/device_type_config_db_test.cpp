/*
 * Runs the device type loaders against a scratch MariaDB database and compares their results, the
 * global lists and ports, and the log lines. The rows are written through db_, while the loaders
 * read them over g_dbKt090, which the fixture opens on the same database before each test and
 * closes afterwards.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "connections/device_type_config.h"
#include "core/config.h"
#include "core/db_connections.h"
#include "core/schema_catalogue.h"
#include "log_capture.h"
#include "program_directory.h"
#include "service_settings.h"
#include "temp_dir.h"
#include "test_mariadb.h"

namespace {

// Connection 0 on a scratch database that holds card_type and client_setup of the service's form.
class DeviceTypeConfigTest : public ::testing::Test {
protected:
    // A failed ASSERT ends SetUp and skips the test body, but TearDown still runs, so it has to
    // cope with a connection that was never opened.
    void SetUp() override {
        std::string why;
        const zoltest::MariaDbServer* server = zoltest::TestMariaDb(&why);
        ASSERT_NE(server, nullptr) << why;
        ASSERT_TRUE(db_.ok());
        ASSERT_TRUE(
            db_.Run("CREATE TABLE card_type LIKE kt090.card_type; CREATE TABLE client_setup LIKE "
                    "kt090.client_setup"));
        testing_support::UseTestServerSettings(*server);
        programDirectory_.emplace(dir_.path());
        InitSchemaCatalogue();
        FillMySqlConnectInfo();
        ASSERT_TRUE(OpenDatabaseConnection(g_dbKt090, db_.name().c_str(), {std::chrono::milliseconds(1), 3}));
        // The lists are global and outlive a test. The port texts are not reset here; the port
        // test sets its own starting value.
        g_cardTypes = {};
    }
    void TearDown() override {
        g_dbKt090.Close();
        programDirectory_.reset();
    }
    std::vector<std::string> Log() const { return testing_support::ReadLogMessages(dir_.path()); }

    zoltest::ScratchDatabase db_;
    testing_support::TempDir dir_;
    // Members are destroyed in reverse order, so this one, built from dir_'s path, must stay
    // declared after dir_.
    std::optional<testing_support::ProgramDirectory> programDirectory_;
};

// The row with id x2 must vanish from all three lists, not just from the ids, or the names would
// no longer match their numbers.
TEST_F(DeviceTypeConfigTest, CardTypesSkipRowsWithoutANumericIdAndChangeCase) {
    ASSERT_TRUE(
        db_.Run("INSERT INTO card_type(`Id`,`name`,`czFunction`) VALUES "
                "('1','ds','Spectrum'),('x2','b','c'),('7','Qam','MER')"));
    EXPECT_TRUE(LoadCardTypes());
    EXPECT_EQ(g_cardTypes.ids, (std::vector<std::uint32_t>{1, 7}));
    EXPECT_EQ(g_cardTypes.names, (std::vector<std::u16string>{u"DS", u"QAM"}));
    EXPECT_EQ(g_cardTypes.functions, (std::vector<std::u16string>{u"spectrum", u"mer"}));

    ASSERT_TRUE(db_.Run("DELETE FROM card_type"));
    EXPECT_FALSE(LoadCardTypes());
    EXPECT_EQ(g_cardTypes.ids.size(), 2u) << "an empty table leaves the lists as they were";
    // Neither the skipped row nor the empty table writes a log line.
    EXPECT_EQ(Log(), std::vector<std::string>{});
}

// The three cases are two good rows, where the second wins; a bad second row, where 6000 from the
// first stays; and no otdr row at all, where the port is not touched.
TEST_F(DeviceTypeConfigTest, PortsTakeTheLastRowAndStopAtATextWithLetters) {
    const struct {
        const char* rows;
        bool ok;
        const char* port;
    } cases[] = {
        {"('otdr','NETWORK','ZOL_PORT','6000'),('otdr','NETWORK','ZOL_PORT','6001')", true, "6001"},
        {"('otdr','NETWORK','ZOL_PORT','6000'),('otdr','NETWORK','ZOL_PORT','60a1')", false, "6000"},
        {"('slm','NETWORK','ZOL_PORT','7000')", false, "keep"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(db_.Run("DELETE FROM client_setup"));
        ASSERT_TRUE(db_.Run(std::string("INSERT INTO client_setup(`class`,`field`,`key`,`config`) VALUES ") +
                            c.rows));
        // A text that no row contains, so that an untouched port can be told from one that was
        // read.
        SetDevicePortText(g_otdrDevicePort, "keep");
        EXPECT_EQ(LoadOtdrDevicePort(), c.ok) << c.rows;
        EXPECT_EQ(GetDevicePortText(g_otdrDevicePort), c.port) << c.rows;
    }
    // Relies on the slm row of the last case, which is still in the table because the delete runs
    // only at the start of a case.
    EXPECT_TRUE(LoadSlmDevicePort());
    EXPECT_EQ(GetDevicePortText(g_slmDevicePort), "7000");
}

// Only the failed lookup may write a line. It shows 13 and not 00000013, because the number is
// logged after parsing.
TEST_F(DeviceTypeConfigTest, TypeCheckReadsTheLeadingDigitsAndLogsAMissingType) {
    ASSERT_TRUE(db_.Run("INSERT INTO card_type(`Id`,`name`,`czFunction`) VALUES ('12','a','b')"));
    EXPECT_TRUE(QueryDeviceTypeConfig(kCheckDeviceType, u"00000012"));
    EXPECT_FALSE(QueryDeviceTypeConfig(kCheckDeviceType, u"00000013"));
    EXPECT_EQ(Log(),
              std::vector<std::string>{"ZolServer(远程网络设备序列号注册前数据库查询设备类型) "
                                       "card_type库表中没有发现此类型的设备(设备类型号:13)异常错误..."});
}

TEST_F(DeviceTypeConfigTest, ATableOfAnotherFormFailsTheCheckWithItsLine) {
    // The table keeps its number of columns, so the check has to compare the definitions and not
    // merely count them.
    ASSERT_TRUE(db_.Run("ALTER TABLE card_type CHANGE `Id` `id` VARCHAR(20) NOT NULL"));
    EXPECT_FALSE(LoadCardTypes());
    EXPECT_EQ(Log(), std::vector<std::string>{
                         "ZolServer(GW640系列数据库查询设备类型) card_type库表字段结构数量异常..."});
}

}  // namespace
