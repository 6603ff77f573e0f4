#include "core/config.h"

#include <cstring>

#include "core/log.h"
#include "core/text_validators.h"
#include "platform/codepage.h"
#include "platform/private_profile.h"
#include "platform/program_path.h"

char g_cfgPortZolWebClient[10];
char g_cfgPortZolNetDevice[10];
char g_cfgPortKT150[10];
char g_cfgPortKT310[10];
char g_cfgPortStb[10];
char g_cfgPortMySql[10];
char g_cfgRegisterTimeOut[10];
char g_cfgDbHost[22];
char g_cfgDbUserName[50];
char g_cfgDbPassword[50];
char g_cfgDbConnectTimeout[10];
char g_cfgDbReadTimeout[10];
char g_cfgDbWriteTimeout[10];
char g_cfgFtpUserName[50];
char g_cfgFtpPassword[30];
char g_cfgFtpPort[10];
char g_cfgDriveRoot[260];
char g_cfgCustomization[10];
char g_cfgOracleHour[10];
char g_cfgOracleHost[20];
char g_cfgOraclePort[10];
char g_cfgOracleViewTable[50];
char g_cfgOracleUserName[50];
char g_cfgOraclePassword[50];
char g_cfgOracleDataSource[50];
char g_cfgOracleOdbcDriver[200];
char g_cfgOracleOdbcAttributes[400];
char g_cfgGisChangeDate[10];
char g_cfgGisChangeTime[10];
char g_cfgGisNodeNumber[10];
char g_cfgGisFileLength[10];
char g_cfgGisCheckCode[40];

platform::CriticalSection g_gisChangeInfoLock;

namespace {

enum class Check { None, Port, Digits, Ipv4, Hour, Seconds, SecondsToADay };

// When a read value counts as missing.
enum class Missing {
    AbsentOrZero,   // absent, or written as 0
    AbsentOrEmpty,  // absent, or written empty
    AbsentOnly,     // account names and passwords: "0" is a name or password like any other
};

struct Setting {
    const char16_t* section;
    const char16_t* key;
    char* global;
    std::size_t size;
    const char* defaultValue;
    Check check;
    Missing missing;
    bool secret;              // a password: its value and default never reach the log
    const char* item;         // the item of the log lines
    const char* checkItem;    // the item of the failed-check line, when it differs
    const char* successItem;  // the item of the success line, when it differs
};

const Setting kSettings[] = {
    {u"ServerPort", u"PortZolWebClient", g_cfgPortZolWebClient, 10, "5888", Check::Port,
     Missing::AbsentOrZero, false, "Zol接收客户端(Web)端口号", nullptr, nullptr},
    {u"ServerPort", u"PortZolNetDevice", g_cfgPortZolNetDevice, 10, "5890", Check::Port,
     Missing::AbsentOrZero, false, "Zol接收远程网络设备(平台)端口号", nullptr, nullptr},
    {u"ServerPort", u"PortKT150", g_cfgPortKT150, 10, "1234", Check::Port, Missing::AbsentOrZero, false,
     "KT150设备端口号", nullptr, nullptr},
    {u"ServerPort", u"PortKT310", g_cfgPortKT310, 10, "5892", Check::Port, Missing::AbsentOrZero, false,
     "KT310设备端口号", nullptr, nullptr},
    {u"ServerPort", u"PortSTB", g_cfgPortStb, 10, "5894", Check::Port, Missing::AbsentOrZero, false,
     "广电机顶盒设备端口号", nullptr, nullptr},
    {u"ServerPort", u"PortMySQL", g_cfgPortMySql, 10, "3306", Check::Port, Missing::AbsentOrZero, false,
     "MySQL数据库端口号", "MySQL端口号", "MySQL服务器端口号"},
    {u"ServerPort", u"RegisterTimeOut", g_cfgRegisterTimeOut, 10, "60", Check::SecondsToADay,
     Missing::AbsentOrZero, false, "设备注册超时时间(秒)", nullptr, nullptr},
    {u"ServerIP", u"PD", g_cfgDbHost, 22, "127.0.0.1", Check::Ipv4, Missing::AbsentOrZero, false,
     "数据库IP地址", nullptr, nullptr},
    {u"ServerIP", u"UserNameMySQL", g_cfgDbUserName, 50, "root", Check::None, Missing::AbsentOnly, false,
     "MySQL数据库用户名", nullptr, nullptr},
    {u"ServerIP", u"PassWordMySQL", g_cfgDbPassword, 50, "", Check::None, Missing::AbsentOnly, true,
     "MySQL数据库用户密码", nullptr, nullptr},
    {u"ServerIP", u"ConnectTimeoutMySQL", g_cfgDbConnectTimeout, 10, "5", Check::Seconds,
     Missing::AbsentOrZero, false, "MySQL数据库连接超时时间(秒)", nullptr, nullptr},
    {u"ServerIP", u"ReadTimeoutMySQL", g_cfgDbReadTimeout, 10, "30", Check::Seconds, Missing::AbsentOrZero,
     false, "MySQL数据库读取超时时间(秒)", nullptr, nullptr},
    {u"ServerIP", u"WriteTimeoutMySQL", g_cfgDbWriteTimeout, 10, "30", Check::Seconds, Missing::AbsentOrZero,
     false, "MySQL数据库写入超时时间(秒)", nullptr, nullptr},
    {u"FtpServer", u"UserName", g_cfgFtpUserName, 50, "user", Check::None, Missing::AbsentOnly, false,
     "FTP服务器用户名", nullptr, nullptr},
    {u"FtpServer", u"PassWord", g_cfgFtpPassword, 30, "", Check::None, Missing::AbsentOnly, true,
     "FTP服务器用户密码", nullptr, nullptr},
    {u"FtpServer", u"PortFtp", g_cfgFtpPort, 10, "21", Check::Port, Missing::AbsentOrZero, false,
     "FTP服务器端口号", nullptr, nullptr},
    {u"FileStorage", u"DriveRoot", g_cfgDriveRoot, 260, "drives", Check::None, Missing::AbsentOrEmpty, false,
     "文件(图片)保存根目录", nullptr, nullptr},
    {u"Customization", u"QV", g_cfgCustomization, 10, "0", Check::Digits, Missing::AbsentOrEmpty, false,
     "Ostrevik订制参数", nullptr, nullptr},
    {u"OracleOperatorHour", u"Hour", g_cfgOracleHour, 10, "2", Check::Hour, Missing::AbsentOrEmpty, false,
     "Oracle定时操作时间", nullptr, nullptr},
    {u"OracleDataBase", u"Host", g_cfgOracleHost, 20, "127.0.0.1", Check::None, Missing::AbsentOrZero, false,
     "Oracle数据库IP地址", nullptr, nullptr},
    {u"OracleDataBase", u"Post", g_cfgOraclePort, 10, "1522", Check::None, Missing::AbsentOrZero, false,
     "Oracle数据库端口号", nullptr, nullptr},
    {u"OracleDataBase", u"ViewTable", g_cfgOracleViewTable, 50, "SI_PRO_RECEIVER_QW", Check::None,
     Missing::AbsentOrZero, false, "Oracle数据库视图名(表名)", nullptr, nullptr},
    {u"OracleDataBase", u"UserName", g_cfgOracleUserName, 50, "GIS_QW", Check::None, Missing::AbsentOnly,
     false, "Oracle数据库用户名", nullptr, nullptr},
    {u"OracleDataBase", u"PassWord", g_cfgOraclePassword, 50, "", Check::None, Missing::AbsentOnly, true,
     "Oracle数据库密码", nullptr, nullptr},
    {u"OracleDataBase", u"DataSource", g_cfgOracleDataSource, 50, "orcl", Check::None, Missing::AbsentOrZero,
     false, "Oracle数据库数据源", nullptr, nullptr},
    {u"OracleDataBase", u"OdbcDriver", g_cfgOracleOdbcDriver, 200, "Oracle 21 ODBC driver", Check::None,
     Missing::AbsentOrEmpty, false, "Oracle数据库ODBC驱动程序", nullptr, nullptr},
    {u"OracleDataBase", u"OdbcAttributes", g_cfgOracleOdbcAttributes, 400,
     "DBQ=(DESCRIPTION=(ADDRESS_LIST=(ADDRESS=(PROTOCOL=TCP)(HOST=%HOST%)(PORT=%PORT%)))(CONNECT_DATA=(SID=%"
     "SID%)));"
     "UID=%USER%;PWD=%PASSWORD%",
     Check::None, Missing::AbsentOrEmpty, false, "Oracle数据库ODBC连接属性", nullptr, nullptr},
    {u"GISFileChangeInfo", u"ChangeDate", g_cfgGisChangeDate, 10, "00000000", Check::None,
     Missing::AbsentOrZero, false, "GIS文件更新日期信息", nullptr, nullptr},
    {u"GISFileChangeInfo", u"ChangeTime", g_cfgGisChangeTime, 10, "00000000", Check::None,
     Missing::AbsentOrZero, false, "GIS文件更新时间信息", nullptr, nullptr},
    {u"GISFileChangeInfo", u"NodeNumber", g_cfgGisNodeNumber, 10, "00000000", Check::None,
     Missing::AbsentOrZero, false, "GIS文件节点总数信息", nullptr, nullptr},
    {u"GISFileChangeInfo", u"FileLength", g_cfgGisFileLength, 10, "00000000", Check::None,
     Missing::AbsentOrZero, false, "GIS文件更新长度信息", nullptr, nullptr},
    {u"GISFileChangeInfo", u"CheckCode", g_cfgGisCheckCode, 40, "00000000000000000000000000000000",
     Check::None, Missing::AbsentOrZero, false, "GIS文件MD5校验码信息", nullptr, nullptr},
};

// The settings that the GIS rebuild re-reads and writes back.
bool IsGisSetting(const Setting& s) { return std::u16string_view(s.section) == u"GISFileChangeInfo"; }

std::string ConfigPath() { return GetModuleDirectory() + "ZolServer.ini"; }

// The decimal value of an all-digit text (at most nine digits here, so no overflow).
long DigitsValue(const std::u16string& digits) {
    long v = 0;
    for (char16_t c : digits) v = v * 10 + (c - u'0');
    return v;
}

bool PassesCheck(Check check, const std::u16string& value) {
    switch (check) {
        case Check::None:
            return true;
        case Check::Digits:
        case Check::Hour:
            return IsDigitsText(value);
        case Check::Port:
            // A port outside 1..65535 would be narrowed to an unrelated one.
            return IsDigitsText(value) && DigitsValue(value) >= 1 && DigitsValue(value) <= 65535;
        case Check::Ipv4:
            return IsIpv4String(value);
        case Check::Seconds:
            // A time limit of more than an hour would hold the main thread as long as none.
            return IsDigitsText(value) && DigitsValue(value) >= 1 && DigitsValue(value) <= 3600;
        case Check::SecondsToADay:
            // At most a day: a time limit, not a way to switch the limit off.
            return IsDigitsText(value) && DigitsValue(value) >= 1 && DigitsValue(value) <= 86400;
    }
    return false;
}

void StoreDefault(const Setting& s) {
    std::strncpy(s.global, s.defaultValue, s.size - 1);
    s.global[s.size - 1] = '\0';
}

void LogFailure(const Setting& s, bool checkFailed) {
    const char* item = (checkFailed && s.checkItem != nullptr) ? s.checkItem : s.item;
    if (s.secret) {
        WriteLog("读取Zol服务器配置文件中的%s失败!", platform::Utf8ToGbkLossy(item).c_str());
    } else {
        WriteLog("读取Zol服务器配置文件中的%s失败,按%s处理!", platform::Utf8ToGbkLossy(item).c_str(),
                 s.defaultValue);
    }
}

void LogSuccess(const Setting& s) {
    std::string item = platform::Utf8ToGbkLossy(s.successItem != nullptr ? s.successItem : s.item);
    if (s.secret) {
        WriteLog("读取Zol服务器配置文件中的%s成功!", item.c_str());
    } else {
        WriteLog("读取Zol服务器配置文件中的%s成功(配置参数:%s)!", item.c_str(), s.global);
    }
}

void ReadSetting(const Setting& s, const std::string& path, bool logSuccess) {
    std::u16string raw;
    bool present = platform::ReadProfileValue(path, s.section, s.key, raw);
    std::u16string value(platform::CutToBufferChars(raw, s.size));

    bool missing = !present;
    if (present && s.missing == Missing::AbsentOrZero) missing = value == u"0";
    if (present && s.missing == Missing::AbsentOrEmpty) missing = value.empty();
    if (missing) {
        StoreDefault(s);
        LogFailure(s, false);
        return;
    }
    if (!PassesCheck(s.check, value)) {
        StoreDefault(s);
        LogFailure(s, true);
        return;
    }
    if (s.check == Check::Hour) {
        long hour = DigitsValue(value);
        if (hour == 24) {
            value = u"0";
        } else if (hour > 24) {
            value = u"2";
        }
    }
    std::string narrow = platform::Utf16ToGbkLossy(value);
    std::string_view cut = platform::CutGbk(narrow, s.size - 1);
    std::memcpy(s.global, cut.data(), cut.size());
    s.global[cut.size()] = '\0';
    if (logSuccess) LogSuccess(s);
}

}  // namespace

bool LoadConfig() {
    platform::CriticalSectionLock lock(g_gisChangeInfoLock);
    for (const Setting& s : kSettings) std::memset(s.global, 0, s.size);
    std::string path = ConfigPath();
    for (const Setting& s : kSettings) ReadSetting(s, path, true);
    return true;
}

std::string DriveRootDirectory() {
    const std::string utf8 = platform::GbkToUtf8Lossy(
        std::string_view(g_cfgDriveRoot, strnlen(g_cfgDriveRoot, sizeof g_cfgDriveRoot)));
    if (utf8.empty() || utf8[0] == '/') return utf8;
    return GetModuleDirectory() + utf8;
}

bool ReadGisFileChangeInfo() {
    platform::CriticalSectionLock lock(g_gisChangeInfoLock);
    std::string path = ConfigPath();
    for (const Setting& s : kSettings) {
        if (IsGisSetting(s)) std::memset(s.global, 0, s.size);
    }
    for (const Setting& s : kSettings) {
        if (IsGisSetting(s)) ReadSetting(s, path, false);
    }
    return true;
}

bool WriteGisFileChangeInfo() {
    platform::CriticalSectionLock lock(g_gisChangeInfoLock);
    std::string path = ConfigPath();
    bool ok = true;
    for (const Setting& s : kSettings) {
        if (!IsGisSetting(s)) continue;
        std::u16string value =
            platform::GbkToUtf16Lossy(std::string_view(s.global, strnlen(s.global, s.size)));
        if (!platform::WritePrivateProfileString(s.section, s.key, value, path)) ok = false;
    }
    return ok;
}
