/*
 * Loads, re-reads and writes ZolServer.ini in a temporary program directory and compares the
 * results with literal values. A test writes an ini text, calls the function under test, then
 * looks at two outputs: the char globals and the messages read back from ZolServerLOG.txt.
 * Single-value rules sit in a table that one loop runs through; the tests around it cover
 * defaults, clearing, passwords, the GIS change section and the directories. The config globals
 * are shared by the whole process and keep their contents from one test to the next, so a test may
 * rely only on what it has set or loaded itself.
 */
#include "core/config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "log_capture.h"
#include "program_directory.h"
#include "temp_dir.h"

namespace {

using testing_support::ReadFileBytes;
using testing_support::ReadLogMessages;
using testing_support::TempDir;
using testing_support::WriteFileBytes;

// Start of the expected log lines. They are compared as whole strings, so a change to a message's
// wording in the loader has to be repeated in the literals below.
const std::string kRead = "读取Zol服务器配置文件中的";

// Gives each test an empty directory of its own and makes it the program directory, so that the
// ini file and the log of one test are not met by the next.
class ConfigTest : public ::testing::Test {
protected:
    // ASSERT_TRUE returns only from this helper: after a failed write the calling test is marked
    // as failed but still runs on, with whatever file is there.
    void WriteIni(const std::string& text) { ASSERT_TRUE(WriteFileBytes(dir_.File("ZolServer.ini"), text)); }
    // Reads the log from disk at each call. Lines of several loads within a test add up, so a test
    // that counts them has to remove the file between loads.
    std::vector<std::string> Log() const { return ReadLogMessages(dir_.path()); }

    // Must stay ahead of programDirectory_, which is initialised from its path. Members are
    // destroyed in reverse order, so the directory also outlives the redirection to it.
    TempDir dir_;
    testing_support::ProgramDirectory programDirectory_{dir_.path()};
};

// A missing file is no error: LoadConfig still returns true, fills in the defaults and logs a
// failure for each key.
TEST_F(ConfigTest, NoFileGivesEveryDefaultAndOneFailureLinePerKey) {
    // Planted so that the empty password expected below proves that the load cleared it; an
    // untouched global could be empty anyway.
    std::strcpy(g_cfgDbPassword, "stale");
    EXPECT_TRUE(LoadConfig());
    // Compared as a whole vector, so the order of the lines counts as well as their text. The
    // three password lines name no fallback, since a missing password becomes an empty string.
    const std::vector<std::string> expected = {
        kRead + "Zol接收客户端(Web)端口号失败,按5888处理!",
        kRead + "Zol接收远程网络设备(平台)端口号失败,按5890处理!",
        kRead + "KT150设备端口号失败,按1234处理!",
        kRead + "KT310设备端口号失败,按5892处理!",
        kRead + "广电机顶盒设备端口号失败,按5894处理!",
        kRead + "MySQL数据库端口号失败,按3306处理!",
        kRead + "设备注册超时时间(秒)失败,按60处理!",
        kRead + "数据库IP地址失败,按127.0.0.1处理!",
        kRead + "MySQL数据库用户名失败,按root处理!",
        kRead + "MySQL数据库用户密码失败!",
        kRead + "MySQL数据库连接超时时间(秒)失败,按5处理!",
        kRead + "MySQL数据库读取超时时间(秒)失败,按30处理!",
        kRead + "MySQL数据库写入超时时间(秒)失败,按30处理!",
        kRead + "FTP服务器用户名失败,按user处理!",
        kRead + "FTP服务器用户密码失败!",
        kRead + "FTP服务器端口号失败,按21处理!",
        kRead + "文件(图片)保存根目录失败,按drives处理!",
        kRead + "Ostrevik订制参数失败,按0处理!",
        kRead + "Oracle定时操作时间失败,按2处理!",
        kRead + "Oracle数据库IP地址失败,按127.0.0.1处理!",
        kRead + "Oracle数据库端口号失败,按1522处理!",
        kRead + "Oracle数据库视图名(表名)失败,按SI_PRO_RECEIVER_QW处理!",
        kRead + "Oracle数据库用户名失败,按GIS_QW处理!",
        kRead + "Oracle数据库密码失败!",
        kRead + "Oracle数据库数据源失败,按orcl处理!",
        kRead + "Oracle数据库ODBC驱动程序失败,按Oracle 21 ODBC driver处理!",
        kRead +
            "Oracle数据库ODBC连接属性失败,按DBQ=(DESCRIPTION=(ADDRESS_LIST=(ADDRESS=(PROTOCOL=TCP)(HOST=%"
            "HOST%)(PORT=%PORT%)))(CONNECT_DATA=(SID=%SID%)));UID=%USER%;PWD=%PASSWORD%处理!",
        kRead + "GIS文件更新日期信息失败,按00000000处理!",
        kRead + "GIS文件更新时间信息失败,按00000000处理!",
        kRead + "GIS文件节点总数信息失败,按00000000处理!",
        kRead + "GIS文件更新长度信息失败,按00000000处理!",
        kRead + "GIS文件MD5校验码信息失败,按00000000000000000000000000000000处理!",
    };
    EXPECT_EQ(Log(), expected);
    // The two ODBC settings are not among these pairs; their defaults are checked through their
    // log lines above.
    const std::vector<std::pair<const char*, const char*>> globals = {
        {g_cfgPortZolWebClient, "5888"},  {g_cfgPortZolNetDevice, "5890"},
        {g_cfgPortKT150, "1234"},         {g_cfgPortKT310, "5892"},
        {g_cfgPortStb, "5894"},           {g_cfgPortMySql, "3306"},
        {g_cfgRegisterTimeOut, "60"},     {g_cfgDbHost, "127.0.0.1"},
        {g_cfgDbUserName, "root"},        {g_cfgDbPassword, ""},
        {g_cfgDbConnectTimeout, "5"},     {g_cfgDbReadTimeout, "30"},
        {g_cfgDbWriteTimeout, "30"},      {g_cfgFtpUserName, "user"},
        {g_cfgFtpPassword, ""},           {g_cfgFtpPort, "21"},
        {g_cfgDriveRoot, "drives"},       {g_cfgCustomization, "0"},
        {g_cfgOracleHour, "2"},           {g_cfgOracleHost, "127.0.0.1"},
        {g_cfgOraclePort, "1522"},        {g_cfgOracleViewTable, "SI_PRO_RECEIVER_QW"},
        {g_cfgOracleUserName, "GIS_QW"},  {g_cfgOraclePassword, ""},
        {g_cfgOracleDataSource, "orcl"},  {g_cfgGisChangeDate, "00000000"},
        {g_cfgGisChangeTime, "00000000"}, {g_cfgGisNodeNumber, "00000000"},
        {g_cfgGisFileLength, "00000000"}, {g_cfgGisCheckCode, "00000000000000000000000000000000"},
    };
    for (const auto& [global, value] : globals) EXPECT_STREQ(global, value);
}

// Pairs a global with the text it should hold. The pointer refers to the global's own buffer, so
// the table can be built before any load and still sees the value of the latest one.
struct Expect {
    const char* global;
    std::string value;
};

// One ini text with its expected results. Only the globals named here are compared, as the others
// depend on defaults that the case is not about.
struct Case {
    // Shown by SCOPED_TRACE, which is how a failure inside the shared loop is matched to its case.
    const char* name;
    std::string ini;
    std::vector<Expect> globals;
    std::vector<std::string> lines;  // each must be in the log
};

// Declared ahead of its body because the table below calls it while it is being built.
std::string Gbk(const char* utf8Chinese);

// What counts as missing differs by key. A 0 is refused for ports, time limits, the Oracle host
// and the data source, but is a value for QV, Hour, account names and passwords. An empty FTP user
// name is accepted, while an empty QV or Hour takes the default. The MySQL port has three
// wordings: one when the key is absent, one when its value is refused and one on success.
const std::vector<Case>& Cases() {
    // Accepted numbers keep their spelling: port 0021 stays "0021". Limits are inclusive: 65535
    // for ports, 86400 for registration, 3600 for MySQL. Hour has its own rule: 24 becomes 0 and
    // 30 becomes 2, both logged as success with the changed value, while 7h is a failure. Long
    // texts are cut to leave room for the NUL: 25 digits in the 20-byte host leave 19, and the
    // 50-byte view name holds 24 two-byte characters, 48 bytes, never half of a 25th.
    static const std::vector<Case> cases = {
        {"good values",
         "[ServerPort]\r\nPortZolWebClient=6888\r\nPortMySQL=3307\r\n[ServerIP]\r\nPD=192.168.1.20\r\n",
         {{g_cfgPortZolWebClient, "6888"}, {g_cfgPortMySql, "3307"}, {g_cfgDbHost, "192.168.1.20"}},
         {kRead + "Zol接收客户端(Web)端口号成功(配置参数:6888)!",
          kRead + "MySQL服务器端口号成功(配置参数:3307)!",
          kRead + "数据库IP地址成功(配置参数:192.168.1.20)!"}},
        {"sections and keys in any case, blanks and quotes",
         "[serverport]\nportzolnetdevice = \"6890\" \n",
         {{g_cfgPortZolNetDevice, "6890"}},
         {kRead + "Zol接收远程网络设备(平台)端口号成功(配置参数:6890)!"}},
        {"zero is missing for ports",
         "[ServerPort]\nPortZolWebClient=0\n[FtpServer]\nPortFtp=0\n",
         {{g_cfgPortZolWebClient, "5888"}, {g_cfgFtpPort, "21"}},
         {kRead + "Zol接收客户端(Web)端口号失败,按5888处理!", kRead + "FTP服务器端口号失败,按21处理!"}},
        {"zero is a value for QV and Hour",
         "[Customization]\nQV=0\n[OracleOperatorHour]\nHour=0\n",
         {{g_cfgCustomization, "0"}, {g_cfgOracleHour, "0"}},
         {kRead + "Ostrevik订制参数成功(配置参数:0)!", kRead + "Oracle定时操作时间成功(配置参数:0)!"}},
        {"empty is missing for QV and Hour",
         "[Customization]\nQV=\n[OracleOperatorHour]\nHour=\n",
         {{g_cfgCustomization, "0"}, {g_cfgOracleHour, "2"}},
         {kRead + "Ostrevik订制参数失败,按0处理!", kRead + "Oracle定时操作时间失败,按2处理!"}},
        {"non-digit ports",
         "[ServerPort]\nPortSTB=58a4\nPortMySQL=-3306\n[FtpServer]\nPortFtp=21a\n",
         {{g_cfgPortStb, "5894"}, {g_cfgPortMySql, "3306"}, {g_cfgFtpPort, "21"}},
         {kRead + "广电机顶盒设备端口号失败,按5894处理!", kRead + "MySQL端口号失败,按3306处理!",
          kRead + "FTP服务器端口号失败,按21处理!"}},
        {"ports out of range",
         "[ServerPort]\nPortKT150=70000\nPortKT310=123456789012\n[FtpServer]\nPortFtp=65536\n",
         {{g_cfgPortKT150, "1234"}, {g_cfgPortKT310, "5892"}, {g_cfgFtpPort, "21"}},
         {kRead + "KT150设备端口号失败,按1234处理!", kRead + "KT310设备端口号失败,按5892处理!",
          kRead + "FTP服务器端口号失败,按21处理!"}},
        {"ports at the edges of the range",
         "[ServerPort]\nPortKT150=1\nPortKT310=65535\n[FtpServer]\nPortFtp=0021\n",
         {{g_cfgPortKT150, "1"}, {g_cfgPortKT310, "65535"}, {g_cfgFtpPort, "0021"}},
         {kRead + "KT150设备端口号成功(配置参数:1)!", kRead + "KT310设备端口号成功(配置参数:65535)!",
          kRead + "FTP服务器端口号成功(配置参数:0021)!"}},
        {"empty port fails its check",
         "[ServerPort]\nPortSTB=\n",
         {{g_cfgPortStb, "5894"}},
         {kRead + "广电机顶盒设备端口号失败,按5894处理!"}},
        {"registration time limit",
         "[ServerPort]\nRegisterTimeOut=5\n",
         {{g_cfgRegisterTimeOut, "5"}},
         {kRead + "设备注册超时时间(秒)成功(配置参数:5)!"}},
        {"registration time limit at the edges",
         "[ServerPort]\nRegisterTimeOut=86400\n",
         {{g_cfgRegisterTimeOut, "86400"}},
         {kRead + "设备注册超时时间(秒)成功(配置参数:86400)!"}},
        {"registration time limit above a day",
         "[ServerPort]\nRegisterTimeOut=86401\n",
         {{g_cfgRegisterTimeOut, "60"}},
         {kRead + "设备注册超时时间(秒)失败,按60处理!"}},
        {"registration time limit of letters",
         "[ServerPort]\nRegisterTimeOut=1m\n",
         {{g_cfgRegisterTimeOut, "60"}},
         {kRead + "设备注册超时时间(秒)失败,按60处理!"}},
        {"registration time limit zero",
         "[ServerPort]\nRegisterTimeOut=0\n",
         {{g_cfgRegisterTimeOut, "60"}},
         {kRead + "设备注册超时时间(秒)失败,按60处理!"}},
        {"host name is no IPv4 address",
         "[ServerIP]\nPD=localhost\n",
         {{g_cfgDbHost, "127.0.0.1"}},
         {kRead + "数据库IP地址失败,按127.0.0.1处理!"}},
        {"an empty part is no IPv4 address",
         "[ServerIP]\nPD=10..20.30\n",
         {{g_cfgDbHost, "127.0.0.1"}},
         {kRead + "数据库IP地址失败,按127.0.0.1处理!"}},
        {"MySQL time limits in seconds",
         "[ServerIP]\nConnectTimeoutMySQL=2\nReadTimeoutMySQL=0600\nWriteTimeoutMySQL=3600\n",
         {{g_cfgDbConnectTimeout, "2"}, {g_cfgDbReadTimeout, "0600"}, {g_cfgDbWriteTimeout, "3600"}},
         {kRead + "MySQL数据库连接超时时间(秒)成功(配置参数:2)!",
          kRead + "MySQL数据库读取超时时间(秒)成功(配置参数:0600)!",
          kRead + "MySQL数据库写入超时时间(秒)成功(配置参数:3600)!"}},
        {"MySQL time limits of none, above an hour or not digits",
         "[ServerIP]\nConnectTimeoutMySQL=0\nReadTimeoutMySQL=3601\nWriteTimeoutMySQL=5s\n",
         {{g_cfgDbConnectTimeout, "5"}, {g_cfgDbReadTimeout, "30"}, {g_cfgDbWriteTimeout, "30"}},
         {kRead + "MySQL数据库连接超时时间(秒)失败,按5处理!",
          kRead + "MySQL数据库读取超时时间(秒)失败,按30处理!",
          kRead + "MySQL数据库写入超时时间(秒)失败,按30处理!"}},
        {"hour rule 24",
         "[OracleOperatorHour]\nHour=24\n",
         {{g_cfgOracleHour, "0"}},
         {kRead + "Oracle定时操作时间成功(配置参数:0)!"}},
        {"hour rule 30",
         "[OracleOperatorHour]\nHour=30\n",
         {{g_cfgOracleHour, "2"}},
         {kRead + "Oracle定时操作时间成功(配置参数:2)!"}},
        {"hour rule 07",
         "[OracleOperatorHour]\nHour=07\n",
         {{g_cfgOracleHour, "07"}},
         {kRead + "Oracle定时操作时间成功(配置参数:07)!"}},
        {"hour not digits",
         "[OracleOperatorHour]\nHour=7h\n",
         {{g_cfgOracleHour, "2"}},
         {kRead + "Oracle定时操作时间失败,按2处理!"}},
        {"empty FTP user name",
         "[FtpServer]\nUserName=\n",
         {{g_cfgFtpUserName, ""}},
         {kRead + "FTP服务器用户名成功(配置参数:)!"}},
        {"account names and passwords of 0 are values",
         "[ServerIP]\nUserNameMySQL=0\nPassWordMySQL=0\n[FtpServer]\nUserName=0\nPassWord=0\n"
         "[OracleDataBase]\nUserName=0\nPassWord=0\n",
         {{g_cfgDbUserName, "0"},
          {g_cfgDbPassword, "0"},
          {g_cfgFtpUserName, "0"},
          {g_cfgFtpPassword, "0"},
          {g_cfgOracleUserName, "0"},
          {g_cfgOraclePassword, "0"}},
         {kRead + "MySQL数据库用户名成功(配置参数:0)!", kRead + "MySQL数据库用户密码成功!",
          kRead + "FTP服务器用户名成功(配置参数:0)!", kRead + "FTP服务器用户密码成功!",
          kRead + "Oracle数据库用户名成功(配置参数:0)!", kRead + "Oracle数据库密码成功!"}},
        {"zero is missing for other texts",
         "[OracleDataBase]\nDataSource=0\nHost=0\n",
         {{g_cfgOracleDataSource, "orcl"}, {g_cfgOracleHost, "127.0.0.1"}},
         {kRead + "Oracle数据库数据源失败,按orcl处理!", kRead + "Oracle数据库IP地址失败,按127.0.0.1处理!"}},
        {"long value cut to its buffer",
         "[OracleDataBase]\nHost=1234567890123456789012345\n",
         {{g_cfgOracleHost, "1234567890123456789"}},
         {kRead + "Oracle数据库IP地址成功(配置参数:1234567890123456789)!"}},
        {"cut to the buffer before the check",
         "[ServerPort]\nPortSTB=5894x\n",
         {{g_cfgPortStb, "5894"}},
         {kRead + "广电机顶盒设备端口号失败,按5894处理!"}},
        {"chinese value from a UTF-8 file",
         "[FtpServer]\nUserName=测试用户\n",
         {{g_cfgFtpUserName, Gbk("测试用户")}},
         {kRead + "FTP服务器用户名成功(配置参数:测试用户)!"}},
        {"chinese value from a GBK file",
         "[FtpServer]\nUserName=\xB2\xE2\xCA\xD4\n",
         {{g_cfgFtpUserName, Gbk("测试")}},
         {kRead + "FTP服务器用户名成功(配置参数:测试)!"}},
        {"GBK form cut at a whole character",
         "[OracleDataBase]\nViewTable=视图视图视图视图视图视图视图视图视图视图视图视图视图视图视图\n",
         {{g_cfgOracleViewTable, Gbk("视图视图视图视图视图视图视图视图视图视图视图视图")}},
         {kRead +
          "Oracle数据库视图名(表名)成功(配置参数:视图视图视图视图视图视图视图视图视图视图视图视图)!"}},
    };
    return cases;
}

// Builds the expected GBK bytes from a small table instead of the program's own conversion, so an
// error there cannot cancel itself out. "测试" goes in as six bytes and comes out as B2 E2 CA D4. A
// case that uses a new Chinese character needs it added to the table first, or its UTF-8 bytes
// pass through unchanged.
std::string Gbk(const char* utf8Chinese) {
    // The handful of characters the cases use, spelled in GBK.
    const std::pair<const char*, const char*> table[] = {{"测", "\xB2\xE2"}, {"试", "\xCA\xD4"},
                                                         {"用", "\xD3\xC3"}, {"户", "\xBB\xA7"},
                                                         {"视", "\xCA\xD3"}, {"图", "\xCD\xBC"}};
    std::string in = utf8Chinese, out;
    for (std::size_t i = 0; i < in.size();) {
        bool found = false;
        for (const auto& [u, g] : table) {
            if (in.compare(i, std::strlen(u), u) == 0) {
                out += g;
                i += std::strlen(u);
                found = true;
                break;
            }
        }
        // Copies one byte as it is, which is right for ASCII, and moves i on so that the loop
        // ends.
        if (!found) out += in[i++];
    }
    return out;
}

// Runs all cases within one fixture, so the directory, the log and the globals carry over from
// case to case.
TEST_F(ConfigTest, FixtureTable) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        // Without this the lines of earlier cases would still be in the log, and the count below
        // would fail from the second case on. On the first pass there may be nothing to remove, so
        // the result is ignored.
        std::remove(dir_.File("ZolServerLOG.txt").c_str());
        WriteIni(c.ini);
        EXPECT_TRUE(LoadConfig());
        for (const Expect& e : c.globals) EXPECT_EQ(std::string(e.global), e.value);
        std::vector<std::string> log = Log();
        // 27 settings and the five GIS values. A new key changes this number as well as the full
        // list in the test without a file.
        EXPECT_EQ(log.size(), 32u) << "one line per key";
        for (const std::string& line : c.lines) {
            // Looks only for presence; the order of the lines is checked by the test without a
            // file.
            EXPECT_NE(std::find(log.begin(), log.end(), line), log.end()) << line;
        }
    }
}

// The three passwords share the prefix "Pw-", so a single search finds any of them, even one that
// was cut short.
TEST_F(ConfigTest, PasswordsNeverReachTheLog) {
    WriteIni(
        "[ServerIP]\nPassWordMySQL=Pw-mysql-1\n[FtpServer]\nPassWord=Pw-ftp-2\n"
        "[OracleDataBase]\nPassWord=Pw-oracle-3\n");
    LoadConfig();
    EXPECT_STREQ(g_cfgDbPassword, "Pw-mysql-1");
    EXPECT_STREQ(g_cfgFtpPassword, "Pw-ftp-2");
    EXPECT_STREQ(g_cfgOraclePassword, "Pw-oracle-3");
    // Searches the raw file rather than the parsed messages, so text outside a message counts too.
    std::string bytes = ReadFileBytes(dir_.File("ZolServerLOG.txt"));
    EXPECT_EQ(bytes.find("Pw-"), std::string::npos);
    std::vector<std::string> log = Log();
    // Shows that the load did log something; an empty log would pass the search above as well.
    EXPECT_NE(std::find(log.begin(), log.end(), kRead + "MySQL数据库用户密码成功!"), log.end());
}

TEST_F(ConfigTest, LoadClearsEveryGlobalFirst) {
    // Fills 49 of the 50 bytes and leaves the last one as the terminating NUL.
    std::memset(g_cfgFtpUserName, 'x', sizeof g_cfgFtpUserName - 1);
    WriteIni("[FtpServer]\nUserName=ab\n");
    LoadConfig();
    // Compares all 50 bytes, "ab" and 48 NULs. A comparison as a C string would stop at the first
    // NUL and miss leftover x characters behind it.
    EXPECT_EQ(std::string(g_cfgFtpUserName, sizeof g_cfgFtpUserName),
              std::string("ab") + std::string(48, '\0'));
}

// Unlike LoadConfig, the re-read is silent about values it finds and logs only those that fall
// back.
TEST_F(ConfigTest, GisChangeInfoReReadLogsOnlyFailures) {
    WriteIni(
        "[GISFileChangeInfo]\nChangeDate=0134A1B2\nChangeTime=00010203\nNodeNumber=0000000A\n"
        "FileLength=00001000\nCheckCode=0123456789abcdef0123456789abcdef\n");
    EXPECT_TRUE(ReadGisFileChangeInfo());
    EXPECT_STREQ(g_cfgGisChangeDate, "0134A1B2");
    EXPECT_STREQ(g_cfgGisNodeNumber, "0000000A");
    EXPECT_STREQ(g_cfgGisCheckCode, "0123456789abcdef0123456789abcdef");
    // Has to come before the second read, whose failure lines go into the same log.
    EXPECT_TRUE(Log().empty());

    WriteIni("[ServerPort]\nPortSTB=5894\n");  // the section was lost
    // A lost section still returns true, and the globals go back to zeros instead of keeping the
    // values of the first read.
    EXPECT_TRUE(ReadGisFileChangeInfo());
    EXPECT_STREQ(g_cfgGisChangeDate, "00000000");
    EXPECT_STREQ(g_cfgGisCheckCode, "00000000000000000000000000000000");
    const std::vector<std::string> expected = {
        kRead + "GIS文件更新日期信息失败,按00000000处理!",
        kRead + "GIS文件更新时间信息失败,按00000000处理!",
        kRead + "GIS文件节点总数信息失败,按00000000处理!",
        kRead + "GIS文件更新长度信息失败,按00000000处理!",
        kRead + "GIS文件MD5校验码信息失败,按00000000000000000000000000000000处理!",
    };
    EXPECT_EQ(Log(), expected);
}

// Starts from a section that holds only ChangeDate: that line is replaced in place, the four
// absent keys are added after it, and the [ServerPort] part stays byte for byte.
TEST_F(ConfigTest, GisChangeInfoWriteKeepsTheRestOfTheFile) {
    const std::string head =
        "[ServerPort]\r\nPortSTB=5999\r\n\r\n[GISFileChangeInfo]\r\nChangeDate=00000000\r\n";
    WriteIni(head);
    std::strcpy(g_cfgGisChangeDate, "0134A1B2");
    std::strcpy(g_cfgGisChangeTime, "000A0B0C");
    std::strcpy(g_cfgGisNodeNumber, "00000003");
    std::strcpy(g_cfgGisFileLength, "000000FF");
    std::strcpy(g_cfgGisCheckCode, "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_TRUE(WriteGisFileChangeInfo());
    EXPECT_EQ(ReadFileBytes(dir_.File("ZolServer.ini")),
              "[ServerPort]\r\nPortSTB=5999\r\n\r\n[GISFileChangeInfo]\r\nChangeDate=0134A1B2\r\n"
              "ChangeTime=000A0B0C\r\nNodeNumber=00000003\r\nFileLength=000000FF\r\n"
              "CheckCode=d41d8cd98f00b204e9800998ecf8427e\r\n");
    // Emptied so that the value checked below can only have come from the file.
    g_cfgGisChangeDate[0] = '\0';
    EXPECT_TRUE(ReadGisFileChangeInfo());
    EXPECT_STREQ(g_cfgGisChangeDate, "0134A1B2");
    EXPECT_STREQ(g_cfgGisCheckCode, "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_TRUE(Log().empty());
}

// Only the section head and first key are compared, since the other four globals hold whatever an
// earlier test left in them.
TEST_F(ConfigTest, GisChangeInfoWriteCreatesTheFileAndReportsAnUnwritableOne) {
    std::strcpy(g_cfgGisChangeDate, "00000001");
    EXPECT_TRUE(WriteGisFileChangeInfo());
    EXPECT_NE(
        ReadFileBytes(dir_.File("ZolServer.ini")).find("[GISFileChangeInfo]\r\nChangeDate=00000001\r\n"),
        std::string::npos);
    // Points the program directory at a subdirectory that was never created, so the ini file
    // cannot be created there and the write has to return false.
    testing_support::ProgramDirectory gone(dir_.File("gone"));
    EXPECT_FALSE(WriteGisFileChangeInfo());
}

TEST_F(ConfigTest, ModuleDirectoryIsTheProgramsOwnWithoutTheHook) {
    {
        // Takes the place of the fixture's redirection until the end of the block; the check after
        // the block shows that the fixture's directory is in force again.
        testing_support::ProgramDirectory program("");
        std::string dir = GetModuleDirectory();
        // An ASSERT because back() on an empty string is undefined.
        ASSERT_FALSE(dir.empty());
        EXPECT_EQ(dir.back(), '/');
        // canonical resolves links and dot parts, so two spellings of one directory compare equal.
        EXPECT_EQ(std::filesystem::canonical(dir), std::filesystem::canonical(ZOL_BINARY_DIR));
    }
    EXPECT_EQ(GetModuleDirectory(), dir_.path());
}

}  // namespace

namespace {

// An absent key and an empty value both give "drives" below the program directory, and a relative
// path is joined to it, while one that begins with '/' is used as it stands. The Chinese name also
// covers the way from the UTF-8 file through the narrow global back to UTF-8.
TEST_F(ConfigTest, DriveRootLiesInTheProgramDirectoryUnlessItIsAbsolute) {
    const struct {
        std::string ini;
        std::string root;
    } cases[] = {
        {"", dir_.File("drives")},
        {"[FileStorage]\nDriveRoot=\n", dir_.File("drives")},
        {"[FileStorage]\nDriveRoot=data/shots\n", dir_.File("data/shots")},
        {"[filestorage]\ndriveroot=/srv/zol/drives\n", "/srv/zol/drives"},
        {"[FileStorage]\nDriveRoot=截图\n", dir_.File("截图")},
    };
    for (const auto& c : cases) {
        WriteIni(c.ini);
        // Stops at a failed load, since the comparison could otherwise be made with the root of
        // the case before.
        ASSERT_TRUE(LoadConfig());
        EXPECT_EQ(DriveRootDirectory(), c.root) << c.ini;
    }
}

}  // namespace
