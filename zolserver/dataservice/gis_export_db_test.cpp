// The GIS export through a real ODBC driver (MariaDB's, against a view of the test MariaDB that
// stands in for the GIS view): the GIS file, its MD5 file, the change information and the two
// answers built from them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/config.h"
#include "dataservice/gis_oracle.h"
#include "dataservice/gis_oracle_source.h"
#include "le_bytes.h"
#include "platform/environment.h"
#include "platform/private_profile.h"
#include "program_directory.h"
#include "temp_dir.h"
#include "test_mariadb.h"

namespace {

using testing_support::Md5sumOf;
using testing_support::TempDir;

// The time the export sees; a test moves it by assigning a new value.
std::int64_t g_now = 0;
std::int64_t TestClock() { return g_now; }

void Set(char* global, std::size_t size, const std::string& value) {
    std::snprintf(global, size, "%s", value.c_str());
}

// Key and value are converted one character at a time, which holds only for ASCII text. A missing
// key should show up as an empty string in the comparison.
std::string Ini(const TempDir& dir, const char* key) {
    std::u16string value;
    platform::ReadProfileValue(dir.File("ZolServer.ini"), u"GISFileChangeInfo",
                               std::u16string(key, key + std::strlen(key)), value);
    return std::string(value.begin(), value.end());
}

// Gives each test a scratch database with the view, a temporary program directory with its own
// ZolServer.ini, and a fixed clock. The settings are process globals, so SetUp fills them again
// for each test.
class GisExport : public ::testing::Test {
protected:
    void SetUp() override {
        server = zoltest::TestMariaDb();
        ASSERT_TRUE(server != nullptr && scratch.ok());
        ASSERT_TRUE(scratch.Run(
            "CREATE TABLE nodes (n INT PRIMARY KEY, SMID DECIMAL(12,0) NULL, CODE VARCHAR(200) NULL, "
            "ADDRESS VARCHAR(200) NULL, OTHER INT) CHARACTER SET utf8mb4;"
            "CREATE VIEW SI_PRO_RECEIVER_QW AS SELECT SMID, CODE, ADDRESS, OTHER FROM nodes ORDER BY n"));
        // The section starts without keys, so values found there later were written by the export.
        ASSERT_TRUE(testing_support::WriteFileBytes(dir.File("ZolServer.ini"), "[GISFileChangeInfo]\r\n"));
        Set(g_cfgOracleOdbcDriver, sizeof g_cfgOracleOdbcDriver, "MariaDB Unicode");
        // The placeholders are filled in by BuildGisConnectionString from the settings below,
        // which lets the production connection path run against MariaDB.
        Set(g_cfgOracleOdbcAttributes, sizeof g_cfgOracleOdbcAttributes,
            "Server=%HOST%;Port=%PORT%;Database=%SID%;UID=%USER%;PWD=%PASSWORD%;CHARSET=utf8mb4");
        Set(g_cfgOracleHost, sizeof g_cfgOracleHost, "127.0.0.1");
        Set(g_cfgOraclePort, sizeof g_cfgOraclePort, std::to_string(server->port));
        Set(g_cfgOracleDataSource, sizeof g_cfgOracleDataSource, scratch.name());
        Set(g_cfgOracleUserName, sizeof g_cfgOracleUserName, server->user);
        Set(g_cfgOraclePassword, sizeof g_cfgOraclePassword, server->password);
        Set(g_cfgOracleViewTable, sizeof g_cfgOracleViewTable, "SI_PRO_RECEIVER_QW");
        g_now = 1715911509;  // 2024-05-17 02:05:09 UTC
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    // The connection is a process global that outlives the fixture, so it is closed here, before
    // the scratch database member is destroyed.
    void TearDown() override { DisconnectGisOracle(); }

    const zoltest::MariaDbServer* server = nullptr;
    zoltest::ScratchDatabase scratch{"zgis"};
    TempDir dir;
    // Must stay declared after `dir`, because members are initialised in order of declaration and
    // this one uses its path.
    testing_support::ProgramDirectory programDirectory{dir.path()};
    platform::ScopedEnvironment clock{[](platform::Environment& e) { e.wallClock = TestClock; }};
};

// The record of one node as an instrument reads it.
std::string Node(long long smid, const std::string& code, const std::string& address) {
    testing_support::LeBytes b(160);
    // The 64-bit SMID is written as two 32-bit halves, low half first: 9000000001 is 2 in the high
    // half and 410065409 in the low.
    b.I32(0, static_cast<std::int32_t>(smid & 0xFFFFFFFF)).I32(4, static_cast<std::int32_t>(smid >> 32));
    b.Bytes(8, std::vector<uint8_t>(code.begin(), code.end()));
    b.Bytes(60, std::vector<uint8_t>(address.begin(), address.end()));
    return b.str();
}

// The first check needs a process in which no export has succeeded yet, since the published image
// is a global that the fixture does not reset. Keep this test ahead of the other exporting ones.
TEST_F(GisExport, ViewBecomesTheFileItsMd5AndTheChangeInformation) {
    // Before any export: the zero image, and the check answers the defaults.
    EXPECT_EQ(GisFileImage(), std::string(280, '\0'));
    // 40 characters of three bytes make 120 bytes, more than the 100-byte address field. The 99
    // bytes kept are exactly 33 whole characters.
    std::string address;
    for (int i = 0; i < 40; ++i) address += "\xE8\xB7\xAF";  // 路
    const std::string longCode(60, 'C');
    // The three rows cover an ordinary node, a node of NULLs, and one with an SMID above 32 bits
    // and both texts too long. The NULL row still takes up a record, with SMID 0 and empty texts.
    ASSERT_TRUE(
        scratch.Run("INSERT INTO nodes VALUES (1, 12, 'N-1', 'Main street 1', 5),"
                    "(2, NULL, NULL, NULL, 6),"
                    "(3, 9000000001, '" +
                    longCode + "', '" + address + "', 7)"));
    ASSERT_TRUE(ConnectGisOracle());
    ASSERT_TRUE(UpdateGisDataFromOracle());

    const std::string file = testing_support::ReadFileBytes(dir.File("Pelmora_GISInfo.gis"));
    ASSERT_EQ(file.size(), 280u + 160 * 3);
    testing_support::LeBytes head(280);
    // Day, month, year, second, minute and hour follow the leading 1; the node count is at 272.
    head.I32(0, 1).U8(4, 17).U8(5, 5).I16(6, 2024).U8(8, 9).U8(9, 5).U8(10, 2).I32(272, 3);
    // The code keeps 51 of its 52 bytes and the address 99 of its 100, leaving a zero at the end
    // of each field.
    std::string expected = head.str() + Node(12, "N-1", "Main street 1") + Node(0, "", "") +
                           Node(9000000001LL, longCode.substr(0, 51), address.substr(0, 99));
    // Added up while bytes 268 to 271 are still zero, then stored there low byte first, as the
    // export does.
    std::uint32_t sum = 0;
    for (unsigned char c : expected) sum += c;
    for (int i = 0; i < 4; ++i) expected[268 + i] = static_cast<char>((sum >> (8 * i)) & 0xFF);
    EXPECT_EQ(file, expected);
    EXPECT_EQ(GisFileImage(), expected);

    const std::string md5 = testing_support::ReadFileBytes(dir.File("Pelmora_GISMd5.qmr"));
    EXPECT_EQ(md5, Md5sumOf(dir.File("Pelmora_GISInfo.gis")));
    // Hexadecimal fields: 07e8 is 2024, 05 is May and 11 is the 17th.
    EXPECT_EQ(Ini(dir, "ChangeDate"), "07e80511");
    EXPECT_EQ(Ini(dir, "ChangeTime"), "00020509");
    EXPECT_EQ(Ini(dir, "NodeNumber"), "00000003");
    EXPECT_EQ(Ini(dir, "FileLength"), "000002f8");  // 280 + 160 × 3
    EXPECT_EQ(Ini(dir, "CheckCode"), md5);

    testing_support::LeBytes answer(52);
    answer.U8(0, 17).U8(1, 5).I16(2, 2024).U8(4, 9).U8(5, 5).U8(6, 2).I32(8, 3).I32(12, 0x2f8);
    // The sum of the answer's first 16 bytes, one term per nonzero byte: 2024 gives 0xE8 and 0x07,
    // the length 0x2f8 gives 0xf8 and 0x02. The total is 530.
    answer.I32(16, 17 + 5 + 0xE8 + 0x07 + 9 + 5 + 2 + 3 + 0xf8 + 0x02);
    answer.Bytes(20, std::vector<uint8_t>(md5.begin(), md5.end()));
    EXPECT_EQ(GisChangeInfoAnswer(), answer.str());
}

// A view without rows is a valid export, not a failure: the count is 0 and the length is 0x118,
// which is 280.
TEST_F(GisExport, EmptyViewGivesTheBareHead) {
    ASSERT_TRUE(ConnectGisOracle());
    ASSERT_TRUE(UpdateGisDataFromOracle());
    const std::string file = testing_support::ReadFileBytes(dir.File("Pelmora_GISInfo.gis"));
    ASSERT_EQ(file.size(), 280u);
    // The total is 278, so the two low bytes compared below hold all of it.
    std::uint32_t sum = 1 + 17 + 5 + 0xE8 + 0x07 + 9 + 5 + 2;
    EXPECT_EQ(static_cast<unsigned char>(file[268]) | static_cast<unsigned char>(file[269]) << 8, sum);
    EXPECT_EQ(Ini(dir, "NodeNumber"), "00000000");
    EXPECT_EQ(Ini(dir, "FileLength"), "00000118");
}

// A source that fails part-way through its rows leaves what was published.
TEST_F(GisExport, FailedReadLeavesFileTableAndIniInPlace) {
    // A good export comes first, so there is something published for the failed one to damage.
    ASSERT_TRUE(scratch.Run("INSERT INTO nodes VALUES (1, 1, 'a', 'b', 1), (2, 2, 'c', 'd', 2)"));
    ASSERT_TRUE(ConnectGisOracle());
    ASSERT_TRUE(UpdateGisDataFromOracle());
    const std::string file = testing_support::ReadFileBytes(dir.File("Pelmora_GISInfo.gis"));
    const std::string md5 = testing_support::ReadFileBytes(dir.File("Pelmora_GISMd5.qmr"));
    const std::string image = GisFileImage();

    // The function raises an SQL error for 3 and returns other values unchanged, so the view
    // breaks at its third row after two good ones.
    ASSERT_TRUE(scratch.Run(
        "CREATE FUNCTION fails_at(x INT) RETURNS INT DETERMINISTIC BEGIN "
        "IF x = 3 THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'gone'; END IF; RETURN x; END"));
    ASSERT_TRUE(
        scratch.Run("INSERT INTO nodes VALUES (3, 3, 'e', 'f', 3), (4, 4, 'g', 'h', 4);"
                    "CREATE OR REPLACE VIEW SI_PRO_RECEIVER_QW AS SELECT fails_at(n) AS SMID, CODE, ADDRESS "
                    "FROM nodes ORDER BY n"));
    // One day later, an export that wrongly published would change the date to "07e80512", and the
    // check of ChangeDate would catch it.
    g_now += 86400;
    EXPECT_FALSE(UpdateGisDataFromOracle());
    EXPECT_EQ(testing_support::ReadFileBytes(dir.File("Pelmora_GISInfo.gis")), file);
    EXPECT_EQ(testing_support::ReadFileBytes(dir.File("Pelmora_GISMd5.qmr")), md5);
    EXPECT_EQ(GisFileImage(), image);
    EXPECT_EQ(Ini(dir, "ChangeDate"), "07e80511");
    EXPECT_EQ(Ini(dir, "NodeNumber"), "00000002");

    // A view without the field names fails the same way.
    ASSERT_TRUE(scratch.Run("CREATE OR REPLACE VIEW SI_PRO_RECEIVER_QW AS SELECT n AS SMID FROM nodes"));
    // CODE and ADDRESS are gone from the view, so reading the rows by name has to fail even though
    // the query itself is valid.
    EXPECT_FALSE(UpdateGisDataFromOracle());
    EXPECT_EQ(GisFileImage(), image);
}

// The password goes in braces: its ';' cannot end the value and add an attribute.
TEST_F(GisExport, PasswordWithSeparatorsStaysOneValue) {
    // The account belongs to the whole server, not to the scratch database, so its name is derived
    // from the scratch name and it is dropped at the end.
    const std::string user = "g" + scratch.name().substr(0, 20);
    ASSERT_TRUE(scratch.Run("CREATE OR REPLACE USER '" + user +
                            "'@'%' IDENTIFIED BY 'pa;Port=1}x';"
                            "GRANT SELECT ON `" +
                            scratch.name() + "`.* TO '" + user + "'@'%'"));
    Set(g_cfgOracleUserName, sizeof g_cfgOracleUserName, user);
    // Holds a separator, an equals sign and a closing brace, the characters that could break the
    // value out of its braces.
    Set(g_cfgOraclePassword, sizeof g_cfgOraclePassword, "pa;Port=1}x");
    EXPECT_TRUE(ConnectGisOracle());
    EXPECT_TRUE(UpdateGisDataFromOracle());
    // "pa" is what would be left if the ';' ended the value. The server must refuse it, which
    // shows that the connection above used the whole password.
    Set(g_cfgOraclePassword, sizeof g_cfgOraclePassword, "pa");
    EXPECT_FALSE(ConnectGisOracle());
    scratch.Run("DROP USER '" + user + "'@'%'");
}

// Needs no server. Each attribute's value is put in braces after its placeholders are filled in,
// and a closing brace inside is doubled, so "a;b}c" becomes "{a;b}}c}".
TEST(GisConnectionString, ValuesAreBracedAndTemplatesChecked) {
    EXPECT_EQ(
        BuildGisConnectionString("Oracle 21 ODBC driver",
                                 "DBQ=(HOST=%HOST%)(PORT=%PORT%)(SID=%SID%);UID=%USER%;PWD=%PASSWORD%",
                                 "10.0.0.1", "1522", "orcl", "gis", "a;b}c"),
        "Driver={Oracle 21 ODBC driver};DBQ={(HOST=10.0.0.1)(PORT=1522)(SID=orcl)};UID={gis};PWD={a;b}}c}");
    // A value that names a placeholder is not filled in again.
    EXPECT_EQ(BuildGisConnectionString("d", "UID=%USER%;PWD=%PASSWORD%", "", "", "", "%PASSWORD%", "s"),
              "Driver={d};UID={%PASSWORD%};PWD={s}");
    // A part without '=' makes the whole template invalid, and the result is an empty string.
    EXPECT_EQ(BuildGisConnectionString("d", "UID=%USER%;broken", "", "", "", "u", "p"), "");
}

// Uses its own source, not the shared one, to check that calls without a connection report failure
// instead of crashing. A failed Connect must leave the source unconnected, so the last Close fails
// like the first.
TEST(GisSource, CloseBeforeAnyConnectFails) {
    CDevOperOrcl source;
    EXPECT_FALSE(source.Close());
    EXPECT_EQ(source.OpenQuery("select 1"), -1);
    std::vector<std::vector<std::string>> rows;
    EXPECT_FALSE(source.ReadRows(rows, {"SMID"}));
    EXPECT_FALSE(source.Connect("Driver={MariaDB Unicode};Server={127.0.0.1};Port={1};UID={x};PWD={y}"));
    EXPECT_FALSE(source.Close());
}

}  // namespace
