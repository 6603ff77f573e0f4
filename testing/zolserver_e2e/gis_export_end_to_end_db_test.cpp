// The GIS export through the built program: at start it reads a view of the test MariaDB that
// stands in for the GIS view, through the MariaDB ODBC driver, writes the GIS file, its MD5 file
// and the change information, and instruments get the check block and the file from it. One
// service serves every case of the suite.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "le_bytes.h"
#include "running_service.h"
#include "shared_service_suite.h"
#include "temp_dir.h"
#include "test_mariadb.h"

namespace {

using testing_support::DeviceClient;
using testing_support::LeBytes;
using testing_support::Md5sumOf;
using testing_support::ReadFileBytes;

// The value of `key` in the [GISFileChangeInfo] section of an ini text.
std::string ChangeInfo(const std::string& ini, const std::string& key) {
    const std::size_t section = ini.find("[GISFileChangeInfo]");
    if (section == std::string::npos) return "<no section>";
    const std::size_t at = ini.find("\n" + key + "=", section);
    if (at == std::string::npos) return "<no key>";
    const std::size_t start = at + key.size() + 2;
    return ini.substr(start, ini.find_first_of("\r\n", start) - start);
}

std::string Hex(unsigned value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*x", digits, value);
    return text;
}

// One node as an instrument reads it: SMID as a 64-bit number, then CODE and ADDRESS.
std::string Node(long long smid, const std::string& code, const std::string& address) {
    LeBytes b(160);
    b.I32(0, static_cast<std::int32_t>(smid & 0xFFFFFFFF)).I32(4, static_cast<std::int32_t>(smid >> 32));
    b.Bytes(8, std::vector<uint8_t>(code.begin(), code.end()));
    b.Bytes(60, std::vector<uint8_t>(address.begin(), address.end()));
    return b.str();
}

std::uint32_t SumOf(const std::string& bytes) {
    std::uint32_t sum = 0;
    for (unsigned char c : bytes) sum += c;
    return sum;
}

class GisExportEndToEnd : public testing_support::SharedServiceSuite<GisExportEndToEnd> {
    friend class testing_support::SharedServiceSuite<GisExportEndToEnd>;

protected:
    static void ChooseIds() {
        const long pid = static_cast<long>(getpid());
        database_ = "zgis_e2e_" + std::to_string(pid);
        type_ = 7600 + static_cast<int>(pid % 1000);
        char text[32];
        std::snprintf(text, sizeof text, "8%06ld1%08d", pid % 1000000, type_);
        serial_ = text;
    }
    static void RemoveRows() {
        Run("DROP DATABASE IF EXISTS `" + database_ + "`;DELETE FROM kt090.card_type WHERE id='" +
            std::to_string(type_) + "';DELETE FROM zol.dev_list WHERE sz_sn='" + serial_ + "'");
    }
    static bool Seed() {
        return Run("INSERT INTO kt090.card_type VALUES ('" + std::to_string(type_) +
                   "','KT310','0','slm','KT310','1')") &&
               Run("CREATE DATABASE `" + database_ + "`;CREATE TABLE `" + database_ +
                   "`.nodes (n INT PRIMARY KEY, SMID DECIMAL(12,0) NULL, CODE VARCHAR(200) NULL, "
                   "ADDRESS VARCHAR(200) NULL) CHARACTER SET utf8mb4;"
                   "INSERT INTO `" +
                   database_ + "`.nodes VALUES (1, 12, 'N-1', 'Main street 1'), (2, NULL, NULL, NULL), (3, " +
                   "9000000001, 'N-3', '" + Address() + "');CREATE VIEW `" + database_ +
                   "`.SI_PRO_RECEIVER_QW AS SELECT SMID, CODE, ADDRESS FROM `" + database_ +
                   "`.nodes ORDER BY n");
    }
    static void Configure(testing_support::RunningService& service) {
        const zoltest::MariaDbServer* server = zoltest::TestMariaDb();
        if (server == nullptr) return;
        service.UseGisSource("Host=" + server->host + "\r\nPost=" + std::to_string(server->port) +
                             "\r\nDataSource=" + database_ + "\r\nUserName=" + server->user +
                             "\r\nPassWord=" + server->password +
                             "\r\nViewTable=SI_PRO_RECEIVER_QW\r\nOdbcDriver=MariaDB Unicode\r\n"
                             "OdbcAttributes=Server=%HOST%;Port=%PORT%;Database=%SID%;UID=%USER%;"
                             "PWD=%PASSWORD%;CHARSET=utf8mb4\r\n");
    }
    // 40 characters of three UTF-8 bytes each: the file's field takes the first 99 bytes.
    static std::string Address() {
        std::string text;
        for (int i = 0; i < 40; ++i) text += "\xE6\xB1\x9F";  // 江
        return text;
    }
    std::string File(const char* name) const { return service_->dir() + "/" + name; }

    static std::string database_;
    static int type_;
    static std::string serial_;
};

std::string GisExportEndToEnd::database_;
int GisExportEndToEnd::type_ = 0;
std::string GisExportEndToEnd::serial_;

TEST_F(GisExportEndToEnd, TheExportAtStartIsWhatInstrumentsCheckAndDownload) {
    const std::string file = ReadFileBytes(File("Pelmora_GISInfo.gis"));
    ASSERT_EQ(file.size(), 280u + 160 * 3);
    // The head: version 1, the export's local date and time, the checksum, the node count.
    const int day = static_cast<unsigned char>(file[4]), month = static_cast<unsigned char>(file[5]);
    const int year = static_cast<unsigned char>(file[6]) | static_cast<unsigned char>(file[7]) << 8;
    const int second = static_cast<unsigned char>(file[8]), minute = static_cast<unsigned char>(file[9]);
    const int hour = static_cast<unsigned char>(file[10]);
    LeBytes head(280);
    head.I32(0, 1).U8(4, day).U8(5, month).I16(6, year).U8(8, second).U8(9, minute).U8(10, hour).I32(272, 3);
    std::string expected = head.str() + Node(12, "N-1", "Main street 1") + Node(0, "", "") +
                           Node(9000000001LL, "N-3", Address().substr(0, 99));
    const std::uint32_t sum = SumOf(expected);
    for (int i = 0; i < 4; ++i) expected[268 + i] = static_cast<char>((sum >> (8 * i)) & 0xFF);
    EXPECT_EQ(file, expected);

    const std::string md5 = ReadFileBytes(File("Pelmora_GISMd5.qmr"));
    EXPECT_EQ(md5, Md5sumOf(File("Pelmora_GISInfo.gis")));
    const std::string ini = ReadFileBytes(File("ZolServer.ini"));
    EXPECT_EQ(ChangeInfo(ini, "ChangeDate"), Hex(year, 4) + Hex(month, 2) + Hex(day, 2));
    EXPECT_EQ(ChangeInfo(ini, "ChangeTime"), Hex(hour, 4) + Hex(minute, 2) + Hex(second, 2));
    EXPECT_EQ(ChangeInfo(ini, "NodeNumber"), "00000003");
    EXPECT_EQ(ChangeInfo(ini, "FileLength"), "000002f8");  // 280 + 160 × 3
    EXPECT_EQ(ChangeInfo(ini, "CheckCode"), md5);

    LeBytes check(52);
    check.U8(0, day).U8(1, month).I16(2, year).U8(4, second).U8(5, minute).U8(6, hour).I32(8, 3).I32(12,
                                                                                                     0x2f8);
    check.I32(16, static_cast<std::int32_t>(SumOf(check.str().substr(0, 16))));
    check.Bytes(20, std::vector<uint8_t>(md5.begin(), md5.end()));
    DeviceClient instrument;
    ASSERT_TRUE(instrument.Connect(service_->ports().kt310));
    ASSERT_EQ(instrument.Ask("ZOLInstrument:CLASs " + std::to_string(type_) + ",KT310,slm"), kOne);
    ASSERT_EQ(instrument.Ask("ZOLI:REG Pelmora,slm," + serial_ + ",V1"), kOne);
    EXPECT_EQ(instrument.Ask("ZOLG:FILE:CHEC?", 58), "#252" + check.str() + "\r\n");
    EXPECT_EQ(instrument.Ask("ZOLG:FILE:DATA?", 767), "#3760" + expected + "\r\n");
    // The start that has ended logged no failure of its GIS steps.
    for (const std::string& line : service_->Log()) {
        const bool gis = line.find("Oracle数据库") != std::string::npos;
        EXPECT_FALSE(gis &&
                     (line.find("失败") != std::string::npos || line.find("异常") != std::string::npos))
            << line;
    }
}

}  // namespace
