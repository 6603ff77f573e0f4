/*
 * Defines the busy flags, which static storage starts at 0.
 */
#include "dataservice/connection_busy.h"

std::atomic<std::uint8_t> g_kt310DbBusy[kKT310DeviceCount + 1];
std::atomic<std::uint8_t> g_stbDbBusy[kStbCount + 1];
