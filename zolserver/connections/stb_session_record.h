// What the set-top-box commands keep per set-top-box connection: two state bytes and the serial
// number the box registered with. Written by the box's own thread, read by the main thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "connections/connection_tables.h"

extern std::atomic<std::uint8_t> g_stbFlags[kStbCount + 1][2];
extern char g_stbSerials[kStbCount + 1][20];
