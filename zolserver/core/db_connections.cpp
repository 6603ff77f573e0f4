#include "core/db_connections.h"

#include <thread>

#include "core/config.h"
#include "core/log.h"

const DbConnection g_dbConnections[kDbConnectionCount] = {
    {g_dbKt090, "kt090", g_deviceRequestLock},
    {g_dbZol, "zol", g_deviceRequestLock},
    {g_dbSite, "site", g_deviceRequestLock},
    {g_dbDsData, "ds_data", g_deviceRequestLock},
    {g_dbStb, "stb", g_stbAlarmLock},
    {g_dbCardType, "kt090", g_cardTypeLock},
    {g_dbMountedDevice, "zol", g_mountedDeviceLock},
};

namespace {

// The decimal value of a text: leading blanks, an optional sign, the digits up to the first
// other character; 0 without digits.
std::uint32_t DecimalValue(const char* text) {
    while (*text == ' ' || *text == '\t') ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    std::uint64_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + static_cast<unsigned>(*text - '0');
        if (value > UINT32_MAX) value = UINT32_MAX;
    }
    return negative ? static_cast<std::uint32_t>(0u - static_cast<std::uint32_t>(value))
                    : static_cast<std::uint32_t>(value);
}

// Runs `step` until it succeeds: logs `failed` after the first failure and `recovered` after
// the retry that succeeds. False when the policy's retry limit runs out first.
template <typename Step, typename Failed, typename Recovered>
bool RetryStep(const DbRetryPolicy& policy, Step step, Failed failed, Recovered recovered) {
    if (step()) return true;
    failed();
    for (unsigned retries = 0; policy.maxRetries == 0 || retries < policy.maxRetries; ++retries) {
        std::this_thread::sleep_for(policy.interval);
        if (step()) {
            recovered();
            return true;
        }
    }
    return false;
}

}  // namespace

bool ReconnectDatabase(CDatabase& connection, const char* database) {
    connection.Close();
    if (!connection.Connect(g_mySqlConnectInfo)) return false;
    if (connection.handle != nullptr && !connection.SetCharsetUtf8()) return false;
    SqlPartsInfo parts;
    parts.database = database;
    return connection.handle != nullptr && connection.SelectDb(parts);
}

bool ReconnectKt090Db() { return ReconnectDatabase(g_dbKt090, "kt090"); }
bool ReconnectZolDb() { return ReconnectDatabase(g_dbZol, "zol"); }
bool ReconnectSiteDb() { return ReconnectDatabase(g_dbSite, "site"); }
bool ReconnectDsDataDb() { return ReconnectDatabase(g_dbDsData, "ds_data"); }
bool ReconnectStbDb() { return ReconnectDatabase(g_dbStb, "stb"); }
bool ReconnectCardTypeDb() { return ReconnectDatabase(g_dbCardType, "kt090"); }
bool ReconnectMountedDeviceDb() { return ReconnectDatabase(g_dbMountedDevice, "zol"); }

void FillMySqlConnectInfo() {
    g_mySqlConnectInfo.host = g_cfgDbHost;
    g_mySqlConnectInfo.user = g_cfgDbUserName;
    g_mySqlConnectInfo.password = g_cfgDbPassword;
    g_mySqlConnectInfo.database = nullptr;
    g_mySqlConnectInfo.port = DecimalValue(g_cfgPortMySql);
    g_mySqlConnectInfo.unixSocket = nullptr;
    g_mySqlConnectInfo.clientFlags = 0;
    g_mySqlConnectInfo.connectTimeout = DecimalValue(g_cfgDbConnectTimeout);
    g_mySqlConnectInfo.readTimeout = DecimalValue(g_cfgDbReadTimeout);
    g_mySqlConnectInfo.writeTimeout = DecimalValue(g_cfgDbWriteTimeout);
}

bool OpenDatabaseConnection(CDatabase& connection, const char* database, const DbRetryPolicy& policy) {
    // Connect re-creates the handle on every try; the character set and database steps repeat
    // only their own call.
    if (!RetryStep(
            policy, [&] { return connection.Connect(g_mySqlConnectInfo); },
            [] { WriteLog("连接MySQL数据库失败!"); }, [] { WriteLog("重新连接MySQL数据库成功!"); })) {
        return false;
    }
    if (!RetryStep(
            policy, [&] { return connection.SetCharsetUtf8(); },
            [] { WriteLog("设置当前连接默认的字符集失败!"); },
            [] { WriteLog("重新设置当前连接默认的字符集成功!"); })) {
        return false;
    }
    SqlPartsInfo parts;
    parts.database = database;
    return RetryStep(
        policy, [&] { return connection.SelectDb(parts); },
        [&] { WriteLog("选择MySQL数据库(%s数据库)失败!", database); },
        [&] { WriteLog("重新选择MySQL数据库(%s数据库)成功!", database); });
}

bool OpenDatabaseConnections(const DbRetryPolicy& policy) {
    FillMySqlConnectInfo();
    for (const DbConnection& entry : g_dbConnections) {
        if (!OpenDatabaseConnection(entry.connection, entry.database, policy)) return false;
    }
    return true;
}
