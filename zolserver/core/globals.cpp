// The global objects of the core that need construction or destruction, defined in this one file
// so that they are built in this order before main runs and destroyed in the reverse order when
// the program returns from main. A service stop ends the process without destroying them. Each
// object is declared, and its meaning kept, in the header of its owner; a new one joins here at
// its place. The layers above keep theirs in their own globals.cpp: no constructor or destructor
// of one layer's objects touches another's, so the order between the files does not matter.
// Construction reads no file and touches no network.
#include <string>

#include "core/config.h"
#include "core/database.h"
#include "core/db_connections.h"
#include "core/rw_lock.h"
#include "core/schema_catalogue.h"
#include "platform/sync.h"

// The connection objects hold only a null handle and need no construction work: they exist as
// soon as the program is loaded, and each closes its handle when it is destroyed.
constinit CDatabase g_dbKt090;
constinit CDatabase g_dbZol;
constinit CDatabase g_dbSite;
constinit CDatabase g_dbDsData;
constinit CDatabase g_dbStb;
constinit CDatabase g_dbCardType;
constinit CDatabase g_dbMountedDevice;

// The Oracle GIS connection comes here, after the MySQL connections.

platform::CriticalSection g_deviceTypeConfigLock;
platform::CriticalSection g_deviceRequestLock;
platform::CriticalSection g_stbAlarmLock;
platform::CriticalSection g_cardTypeLock;
platform::CriticalSection g_mountedDeviceLock;

RwLockRecord g_netportInfoLock;
RwLockRecord g_slotNameLock;

std::string g_moduleDir;

CSchemaCatalogue SchemaCatalogue;
