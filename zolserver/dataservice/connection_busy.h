// The main thread's busy flags: 1 while it works for a connection (reads its tables, answers on
// its socket). A connection that ends waits for 0 before its tables are reset.
#pragma once

#include <atomic>
#include <cstdint>

#include "connections/connection_tables.h"

extern std::atomic<std::uint8_t> g_kt310DbBusy[kKT310DeviceCount + 1];
extern std::atomic<std::uint8_t> g_stbDbBusy[kStbCount + 1];
