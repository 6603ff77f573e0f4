#include "core/db_connections.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "core/config.h"
#include "core/log.h"
#include "platform/environment.h"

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

namespace {

// The outage of the server as the watched connections see it. While it lasts, one thread makes the
// connections again, a try a second; the requests meanwhile fail at once.
struct ServerWatch {
    std::atomic<bool> away{false};
    std::mutex lock;  // orders the start and the end of an outage
    bool reviving = false;
};

ServerWatch& Watch() {
    static ServerWatch* watch = new ServerWatch;  // never destroyed: the reviver may outlive exit
    return *watch;
}

// A connection to `database` made afresh, not watched: it is made beside the one in use.
bool OpenFresh(CDatabase& fresh, const char* database) {
    SqlPartsInfo parts;
    parts.database = database;
    return fresh.Connect(g_mySqlConnectInfo) && fresh.SetCharsetUtf8() && fresh.SelectDb(parts);
}

// Makes every watched connection again, each beside the one in use and then put in its place
// under its lock, so that no request waits for a server that may not answer. False when one
// could not be made.
bool RestoreWatchedConnections() {
    for (const DbConnection& entry : g_dbConnections) {
        if (!entry.connection.watched()) continue;
        CDatabase fresh;
        if (!OpenFresh(fresh, entry.database)) return false;
        platform::CriticalSectionLock hold(entry.lock);
        entry.connection.TakeHandleOf(fresh);
    }
    return true;
}

void Revive() {
    ServerWatch& watch = Watch();
    for (;;) {
        std::this_thread::sleep_for(
            std::chrono::milliseconds(platform::CurrentEnvironment()->mysql.reviveMs));
        if (!RestoreWatchedConnections()) continue;
        std::lock_guard<std::mutex> hold(watch.lock);
        watch.away.store(false);
        watch.reviving = false;
        WriteLog("ZolServer(MySQL数据库连接) 重新连接MySQL数据库服务器成功,数据库请求恢复正常...");
        return;
    }
}

}  // namespace

bool MySqlServerAway() { return Watch().away.load(std::memory_order_relaxed); }

void ReportMySqlServerAway() {
    ServerWatch& watch = Watch();
    std::lock_guard<std::mutex> hold(watch.lock);
    if (watch.away.exchange(true)) return;
    WriteLog(
        "ZolServer(MySQL数据库连接) MySQL数据库服务器无响应或连接已断开,"
        "重新连接成功之前的数据库请求立即返回失败...");
    if (watch.reviving) return;
    try {
        std::thread(Revive).detach();
        watch.reviving = true;
    } catch (...) {
        // Without the thread the connections are made again by the requests, as before.
        watch.away.store(false);
    }
}

void WatchMySqlServer(bool on) {
    for (const DbConnection& entry : g_dbConnections) entry.connection.SetWatched(on);
}

bool ReconnectDatabase(CDatabase& connection, const char* database) {
    // The server is away: the connection is made again off the request's way.
    if (connection.watched() && MySqlServerAway()) return false;
    // A failed statement of a batch's transaction leaves the connection as it is: a request's
    // failure is undone to its savepoint, and a transaction that broke is ended by its batch,
    // which then makes the connection again. Made again here, the batch's statements would go
    // on outside its transaction.
    if (connection.InTransaction()) return false;
    connection.Close();
    if (!connection.Connect(g_mySqlConnectInfo)) {
        if (connection.watched()) ReportMySqlServerAway();
        return false;
    }
    SqlPartsInfo parts;
    parts.database = database;
    if (connection.SetCharsetUtf8() && connection.SelectDb(parts)) return true;
    // Made but not set up (refused while the run's lock was lost a moment, a database not there),
    // it would run every later statement on no database, each failing as the server's answer,
    // which makes no caller connect again: closed, the next statement's failure does.
    connection.Close();
    return false;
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
