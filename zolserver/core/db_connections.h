// The service's seven MySQL connections, the locks that guard them, their reconnect operations
// and the start-up step that opens them.
#pragma once

#include <chrono>
#include <cstddef>

#include "core/database.h"
#include "platform/sync.h"

// Each connection is used only by a thread that holds its lock from its first statement to the
// release of its last result set. Two connections to one database keep their own locks, so a
// request on one never waits for the other.
extern CDatabase g_dbKt090;          // kt090, g_deviceRequestLock
extern CDatabase g_dbZol;            // zol, g_deviceRequestLock
extern CDatabase g_dbSite;           // site, g_deviceRequestLock
extern CDatabase g_dbDsData;         // ds_data, g_deviceRequestLock
extern CDatabase g_dbStb;            // stb, g_stbAlarmLock
extern CDatabase g_dbCardType;       // kt090, g_cardTypeLock
extern CDatabase g_dbMountedDevice;  // zol, g_mountedDeviceLock

// Critical sections, re-entrant. g_deviceTypeConfigLock guards the card-type lists and device
// port texts, no connection; whoever needs it and g_deviceRequestLock takes it first.
extern platform::CriticalSection g_deviceTypeConfigLock;
extern platform::CriticalSection g_deviceRequestLock;
extern platform::CriticalSection g_stbAlarmLock;
extern platform::CriticalSection g_cardTypeLock;
extern platform::CriticalSection g_mountedDeviceLock;

struct DbConnection {
    CDatabase& connection;
    const char* database;
    platform::CriticalSection& lock;
};

constexpr std::size_t kDbConnectionCount = 7;
// In the order above, which is also the order start-up opens them in.
extern const DbConnection g_dbConnections[kDbConnectionCount];

// Close, connect with g_mySqlConnectInfo, character set utf8, select `database`; each step only
// when the one before succeeded. No retry, no log line. The caller holds the connection's lock.
// A watched connection is not made again while the server is away (false at once), and a connect
// of its own that fails reports the server away. A connection in a transaction is not made again
// (false at once): its batch ends the transaction first.
bool ReconnectDatabase(CDatabase& connection, const char* database);

// Makes the seven connections watched (the service's, after its start) or not: while the server is
// away they fail at once, and one thread makes them again, a try a second, until the server
// answers; the outage and its end are logged once each.
void WatchMySqlServer(bool on);

bool ReconnectKt090Db();
bool ReconnectZolDb();
bool ReconnectSiteDb();
bool ReconnectDsDataDb();
bool ReconnectStbDb();
bool ReconnectCardTypeDb();
bool ReconnectMountedDeviceDb();

// Fills g_mySqlConnectInfo from the settings: host, account and the decimal value of the port.
void FillMySqlConnectInfo();

struct DbRetryPolicy {
    std::chrono::milliseconds interval{1000};
    // 0: retry without limit. A limit makes the open give up (false) after that many retries
    // of one step.
    unsigned maxRetries = 0;
};

// Connect, character set utf8, select `database`: each step retried on its own at the policy's
// interval, logging its first failure and its final success only.
bool OpenDatabaseConnection(CDatabase& connection, const char* database, const DbRetryPolicy& policy = {});

// The start-up step: fills g_mySqlConnectInfo, then opens the seven connections in order. Without a
// retry limit it returns only when all seven are open, and then true.
bool OpenDatabaseConnections(const DbRetryPolicy& policy = {});
