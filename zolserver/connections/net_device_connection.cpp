/*
 * Renews one connection's record under an exclusive g_netportInfoLock, ignoring the argument.
 */
#include "connections/net_device_connection.h"

#include "connections/connection_table.h"
#include "core/rw_lock.h"

void NetDeviceConnection::Reset(int) {
    AcquireRwLock(g_netportInfoLock, Exclusive);
    Renew(*this);
    ReleaseRwLock(g_netportInfoLock);
}
