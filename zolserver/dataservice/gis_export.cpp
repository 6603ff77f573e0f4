/*
 * Exports the rows of an Oracle view into a binary GIS file with an MD5 file beside it, and keeps
 * the same image in memory for instruments to download. The update thread polls the clock and, on
 * entering the configured hour, queries the source, builds the image, writes both files and then
 * publishes the change information and the image. g_gisOracleLock covers the database connection
 * and a whole update. g_gisChangeInfoLock covers only what is published, so the two answer
 * functions do not wait for a running query.
 */
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "connections/block_framing.h"
#include "core/config.h"
#include "core/file_md5.h"
#include "core/log.h"
#include "core/text_helpers.h"
#include "dataservice/gis_oracle.h"
#include "dataservice/gis_oracle_source.h"
#include "dataservice/le_record.h"
#include "platform/atomic_file.h"
#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/environment.h"
#include "platform/program_path.h"

// An update takes g_gisChangeInfoLock while holding this one. Code that needs both must take them
// in the same order, or the two can deadlock.
platform::CriticalSection g_gisOracleLock;

namespace {

constexpr std::size_t kGisHeadBytes = 280;
// One node is an 8-byte SMID, 52 bytes of code and 100 bytes of address.
constexpr std::size_t kGisNodeBytes = 160;
constexpr const char* kGisFileName = "Pelmora_GISInfo.gis";
constexpr const char* kGisMd5FileName = "Pelmora_GISMd5.qmr";

// Used only with g_gisOracleLock held, because connecting, closing and reading share this one
// connection.
CDevOperOrcl g_oracleGisSource;
// The published image, guarded by g_gisChangeInfoLock together with the change information.
std::string g_gisFileImage;
// The hours seen by the last two polls. They have no lock, so only the update thread should drive
// them.
int g_gisPreviousHour = 0;
int g_gisCurrentHour = 0;

std::string Utf8Setting(const char* gbk) { return platform::GbkToUtf8Lossy(gbk); }

// Gives -1 for an hour outside 0 to 23, which IsGisUpdateHour takes as "no timed update".
int ConfiguredHour() {
    const std::int64_t h = DecimalValueOf(g_cfgOracleHour);
    return h >= 0 && h <= 23 ? static_cast<int>(h) : -1;
}

// Reads the clock through the platform environment, so a test can put a fixed time in its place.
std::tm LocalNow() {
    const std::time_t now = static_cast<std::time_t>(platform::CurrentEnvironment()->wallClock());
    std::tm local{};
    localtime_r(&now, &local);
    return local;
}

// The decimal value of the first 28 bytes of an SMID text.
std::int64_t SmidValue(const std::string& text) {
    return DecimalValueOf(std::string_view(text).substr(0, 28));
}

// Keeps the low 32 bits as eight digits: 760 becomes "000002f8".
std::string Hex8(unsigned long long v) {
    char text[32];
    std::snprintf(text, sizeof text, "%08llx", v & 0xFFFFFFFFULL);
    return text;
}

// Text longer than the global is cut to size - 1 bytes and still ends in a zero.
void SetText(char* global, std::size_t size, const std::string& text) {
    std::snprintf(global, size, "%s", text.c_str());
}

// The hexadecimal value of `text` up to its first character that is no hexadecimal digit.
unsigned long HexValue(std::string_view text) {
    unsigned long v = 0;
    for (char c : text) {
        int d = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (d < 0) break;
        v = v * 16 + static_cast<unsigned long>(d);
    }
    return v;
}

// The test on `at` matters: substr throws when the start lies past the end, and a setting may be
// shorter than expected. The missing digits then read as 0 through HexValue.
std::string Sub(const char* text, std::size_t at, std::size_t n) {
    const std::string s(text);
    return at < s.size() ? s.substr(at, n) : std::string();
}

void LogQuery(const char* message) {
    WriteTaggedLog("Oracle数据库数据源查询", "%s", platform::Utf8ToGbkLossy(message).c_str());
}

// Writes both files beside their final names, then puts them in place together.
bool WriteGisFiles(const std::string& image, std::string& md5) {
    const std::string dir = GetModuleDirectory();
    const std::string gis = dir + kGisFileName, check = dir + kGisMd5FileName;
    if (!platform::ReplaceFileAtomically(gis + ".new", image, 0644)) {
        LogQuery(errno == ENOENT ? "没有发现Pelmora_GISInfo.gis文件..."
                                 : "读取Pelmora_GISInfo.gis文件失败...");
        return false;
    }
    // The checksum is taken from the file as written to disk, while it still has its temporary
    // name.
    if (!ComputeFileMd5(gis + ".new", md5)) {
        LogQuery("计算Pelmora_GISInfo.gis文件MD5校验码失败...");
        std::remove((gis + ".new").c_str());
        return false;
    }
    if (!platform::ReplaceFileAtomically(check + ".new", md5, 0644)) {
        LogQuery(errno == ENOENT ? "没有发现Pelmora_GISInfo.gis文件..."
                                 : "读取Pelmora_GISInfo.gis文件失败...");
        std::remove((gis + ".new").c_str());
        return false;
    }
    // Both new files are complete here, so a failure before this point leaves the files under the
    // final names untouched.
    if (std::rename((gis + ".new").c_str(), gis.c_str()) != 0 ||
        std::rename((check + ".new").c_str(), check.c_str()) != 0) {
        LogQuery("读取Pelmora_GISInfo.gis文件失败...");
        return false;
    }
    return true;
}

}  // namespace

bool ConnectGisOracle() {
    platform::CriticalSectionLock hold(g_gisOracleLock);
    const std::string text = BuildGisConnectionString(
        Utf8Setting(g_cfgOracleOdbcDriver), Utf8Setting(g_cfgOracleOdbcAttributes),
        Utf8Setting(g_cfgOracleHost), Utf8Setting(g_cfgOraclePort), Utf8Setting(g_cfgOracleDataSource),
        Utf8Setting(g_cfgOracleUserName), Utf8Setting(g_cfgOraclePassword));
    if (g_oracleGisSource.Connect(text)) return true;
    WriteLog("ZolServer(Oracle数据库连接) 数据库连接操作异常...");
    return false;
}

bool DisconnectGisOracle() {
    platform::CriticalSectionLock hold(g_gisOracleLock);
    if (g_oracleGisSource.Close()) return true;
    WriteLog("ZolServer(Oracle数据库断开) 数据库断开操作异常...");
    return false;
}

// Returns true only when the files are written and the change information is saved. The lock is
// held throughout, so a disconnect or reconnect cannot cut into the reading of rows.
bool UpdateGisDataFromOracle() {
    platform::CriticalSectionLock hold(g_gisOracleLock);
    const int n = g_oracleGisSource.OpenQuery("select * from " + std::string(g_cfgOracleViewTable));
    // Taken once, so the head of the image and the change information carry the same moment.
    const std::tm now = LocalNow();
    std::vector<std::vector<std::string>> rows;
    // The order of these names fixes the columns used below: 0 is SMID, 1 is CODE, 2 is ADDRESS.
    if (n < 0 || !g_oracleGisSource.ReadRows(rows, {"SMID", "CODE", "ADDRESS"})) {
        LogQuery("获得查询记录异常...");
        return false;
    }
    // The count goes into the head while the rows set the file's length, so the two must agree.
    if (rows.size() != static_cast<std::size_t>(n)) {
        LogQuery("数据源解析操作异常失败...");
        return false;
    }
    // The image, built aside: what is published changes only once all of it is in place.
    const std::size_t length = kGisHeadBytes + kGisNodeBytes * rows.size();
    LeRecord image(length);
    image.U32(0, 1);
    image.U8(4, now.tm_mday);
    image.U8(5, now.tm_mon + 1);
    image.I16(6, now.tm_year + 1900);
    image.U8(8, now.tm_sec);
    image.U8(9, now.tm_min);
    image.U8(10, now.tm_hour);
    image.I64(272, n);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const std::size_t at = kGisHeadBytes + kGisNodeBytes * r;
        image.I64(at, SmidValue(rows[r][0]));
        image.Text(at + 8, 52, rows[r][1]);
        image.Text(at + 60, 100, rows[r][2]);
    }
    // The sum is taken while its own four bytes at 268 are still zero. A reader must clear them
    // before adding up the bytes to compare.
    image.U32(268, static_cast<std::uint32_t>(SumBytes(image.bytes().data(), static_cast<int>(length))));
    const std::string bytes(image.view());
    std::string md5;
    if (!WriteGisFiles(bytes, md5)) return false;

    char date[16], time[16];
    // The fields are written in hexadecimal, not decimal: 17 May 2024 becomes "07e80511".
    // GisChangeInfoAnswer takes the text apart at the same positions.
    std::snprintf(date, sizeof date, "%04x%02x%02x", now.tm_year + 1900, now.tm_mon + 1, now.tm_mday);
    std::snprintf(time, sizeof time, "%04x%02x%02x", now.tm_hour, now.tm_min, now.tm_sec);
    // Held to the end of the function, so no answer can see the new date with the old image.
    platform::CriticalSectionLock published(g_gisChangeInfoLock);
    SetText(g_cfgGisChangeDate, sizeof g_cfgGisChangeDate, date);
    SetText(g_cfgGisChangeTime, sizeof g_cfgGisChangeTime, time);
    SetText(g_cfgGisNodeNumber, sizeof g_cfgGisNodeNumber, Hex8(static_cast<unsigned long long>(n)));
    SetText(g_cfgGisFileLength, sizeof g_cfgGisFileLength, Hex8(length));
    SetText(g_cfgGisCheckCode, sizeof g_cfgGisCheckCode, md5);
    const bool saved = WriteGisFileChangeInfo();
    g_gisFileImage = bytes;
    if (!saved) {
        WriteLog(
            "修改ZolServer配置文件中GIS文件更新信息相关参数失败,建议检查配置文件(ZolServer.ini)"
            "是否损坏并重新启动ZolServer服务器!");
    }
    return saved;
}

// Starting from the configured hour keeps a server started within that hour from updating at once.
// With hour 2 and a start at 02:10, the first poll sees 2 after 2 and does nothing; with a start
// at 01:50, a later poll sees 2 after 1 and fires.
void ResetGisUpdateHours() {
    g_gisPreviousHour = ConfiguredHour();
    g_gisCurrentHour = g_gisPreviousHour;
}

// True only on the first poll inside the configured hour. Each call shifts the remembered hours,
// so an extra caller would use up the change that the thread waits for.
bool IsGisUpdateHour() {
    g_gisPreviousHour = g_gisCurrentHour;
    g_gisCurrentHour = LocalNow().tm_hour;
    const int h = ConfiguredHour();
    return h >= 0 && g_gisCurrentHour == h && g_gisPreviousHour != h;
}

void GisUpdateThreadProc() {
    ResetGisUpdateHours();
    for (;;) {
        // 240 waits of 500 ms make two minutes between polls, short enough not to step over an
        // hour.
        for (int i = 0; i < 240; ++i) platform::SleepMs(500);
        if (!IsGisUpdateHour()) continue;
        if (UpdateGisDataFromOracle()) {
            WriteLog("定时查询Oracle数据库表并更新数据文件及内存数据完成(1)!");
            continue;
        }
        WriteLog("查询Oracle数据库数据源失败!");
        if (!DisconnectGisOracle()) {
            WriteLog("断开Oracle数据库失败,建议检查Oracle数据库整体运行情况并重新启动ZolServer服务器!");
            continue;
        }
        // A failed update may come from a dead connection, so it is closed and opened anew before
        // the single second try.
        if (!ConnectGisOracle()) {
            WriteLog("重新连接Oracle数据库失败,正在多次反复尝试重新连接Oracle数据库!");
            while (!ConnectGisOracle()) platform::SleepMs(10000);
            WriteLog("重新连接Oracle数据库成功,可以正常进行其他相关操作工作!");
            continue;
        }
        if (UpdateGisDataFromOracle()) {
            WriteLog("定时查询Oracle数据库表并更新数据文件及内存数据完成(2)!");
        } else {
            WriteLog(
                "查询Oracle数据库数据源再次失败,建议检查Oracle数据库整体运行情况并重新启动ZolServer服务器!");
        }
    }
}

// Rereads the saved settings under the lock and packs them into 52 bytes: date and time, node
// count, file length, a checksum and the MD5 text.
std::string GisChangeInfoAnswer() {
    platform::CriticalSectionLock hold(g_gisChangeInfoLock);
    ReadGisFileChangeInfo();
    LeRecord answer(52);
    answer.U8(0, static_cast<std::int64_t>(HexValue(Sub(g_cfgGisChangeDate, 6, 2))));
    answer.U8(1, static_cast<std::int64_t>(HexValue(Sub(g_cfgGisChangeDate, 4, 2))));
    answer.I16(2, static_cast<std::int64_t>(HexValue(Sub(g_cfgGisChangeDate, 0, 4))));
    // The time text is four digits of hour, then minute and second; the hour fits in digits 2 and
    // 3. "00020509" gives 9, 5 and 2.
    answer.U8(4, static_cast<std::int64_t>(HexValue(Sub(g_cfgGisChangeTime, 6, 2))));
    answer.U8(5, static_cast<std::int64_t>(HexValue(Sub(g_cfgGisChangeTime, 4, 2))));
    answer.U8(6, static_cast<std::int64_t>(HexValue(Sub(g_cfgGisChangeTime, 2, 2))));
    answer.U32(8, HexValue(g_cfgGisNodeNumber));
    answer.U32(12, HexValue(g_cfgGisFileLength));
    answer.U32(16, static_cast<std::uint32_t>(SumBytes(answer.bytes().data(), 16)));
    // strnlen stops at 32 bytes, which exactly fill the record from 20 to 52.
    answer.Bytes(20, std::string_view(g_cfgGisCheckCode, strnlen(g_cfgGisCheckCode, 32)));
    return std::string(answer.view());
}

// Returns a copy, so the lock is free again before the caller sends it. Until an update succeeds
// in this process, the answer is a head of 280 zero bytes.
std::string GisFileImage() {
    platform::CriticalSectionLock hold(g_gisChangeInfoLock);
    return g_gisFileImage.empty() ? std::string(kGisHeadBytes, '\0') : g_gisFileImage;
}
