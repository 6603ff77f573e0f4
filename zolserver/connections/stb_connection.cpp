#include "connections/stb_connection.h"

#include <mutex>

#include "connections/connection_table.h"
#include "connections/kt310_connection.h"
#include "connections/online_serials.h"

void StbConnection::Reset(int b) {
    // A registration on another connection tests the serials for a duplicate under this lock.
    std::lock_guard<std::mutex> hold(g_onlineSerialLock);
    ForgetStbSerialLocked(b, serials);
    Renew(*this);
}
