#include "connections/stb_connection.h"

#include <mutex>

#include "connections/connection_table.h"
#include "connections/kt310_connection.h"

void StbConnection::Reset(int) {
    // A registration on another connection tests the serials for a duplicate under this lock.
    std::lock_guard<std::mutex> hold(g_onlineSerialLock);
    Renew(*this);
}
