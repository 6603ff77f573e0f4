// The connections of the four listeners, one table per kind (connections/connection_table.h),
// each with its kind's record. Connection numbers run from 1 to the kind's count.
#pragma once

#include "connections/connection_table.h"
#include "connections/kt310_connection.h"
#include "connections/net_device_connection.h"
#include "connections/stb_connection.h"
#include "connections/web_client_connection.h"

constexpr int kWebClientCount = 2000;
constexpr int kNetDeviceCount = 1000;
constexpr int kKt310ConnectionCount = 1000;
constexpr int kStbCount = 5000000;

extern ConnectionTable<WebClientConnection, kWebClientCount> g_webClientConnections;
extern ConnectionTable<NetDeviceConnection, kNetDeviceCount> g_netDeviceConnections;
extern ConnectionTable<Kt310Connection, kKt310ConnectionCount> g_kt310Connections;
extern ConnectionTable<StbConnection, kStbCount> g_stbConnections;
