// The service's global objects that need construction, defined in one place so that they are
// built in this order before main runs and destroyed in the reverse order when the program
// returns from main. A service stop ends the process without destroying them.
#include <mutex>

#include "core/database.h"
#include "core/db_connections.h"

// The connection objects hold only a null handle and need no construction work: they exist as
// soon as the program is loaded.
constinit CDatabase g_dbKt090;
constinit CDatabase g_dbZol;
constinit CDatabase g_dbSite;
constinit CDatabase g_dbDsData;
constinit CDatabase g_dbStb;
constinit CDatabase g_dbCardType;
constinit CDatabase g_dbMountedDevice;

std::recursive_mutex g_deviceTypeConfigLock;
std::recursive_mutex g_deviceRequestLock;
std::recursive_mutex g_stbAlarmLock;
std::recursive_mutex g_cardTypeLock;
std::recursive_mutex g_mountedDeviceLock;
