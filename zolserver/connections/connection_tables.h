// The connections of the four listeners, one table per kind (connections/connection_table.h),
// each with its kind's record. Connection numbers run from 1 to the kind's count.
#pragma once

#include "connections/connection_table.h"
#include "connections/kt310_connection.h"
#include "connections/netport/device_info.h"
#include "connections/netport/rings.h"
#include "connections/stb_connection.h"

constexpr int kWebClientCount = 2000;
constexpr int kNetDeviceCount = 1000;
constexpr int kKt310ConnectionCount = 1000;
constexpr int kStbCount = 5000000;

// What a Web client keeps besides its slot and socket: its staged NETPORT command, whose file path
// commands 20002 and 20010 set. A new client on the number starts without the last one's path.
struct WebClientConnection {
    NetportCommand netportCommandStaging{};

    // Only the session's own thread touches the record.
    void Reset(int) { Renew(*this); }
};

// What a platform device reported about itself, read and written through the accessors of
// connections/netport/device_info.h under g_netportInfoLock.
struct NetDeviceConnection {
    NetportDeviceInfo netportDeviceInfo{};

    // Under g_netportInfoLock, as the accessors (connections/netport/device_info.cpp).
    void Reset(int n);
    bool operator==(const NetDeviceConnection&) const = default;
};

extern ConnectionTable<WebClientConnection, kWebClientCount> g_webClientConnections;
extern ConnectionTable<NetDeviceConnection, kNetDeviceCount> g_netDeviceConnections;
extern ConnectionTable<Kt310Connection, kKt310ConnectionCount> g_kt310Connections;
extern ConnectionTable<StbConnection, kStbCount> g_stbConnections;
