// The global objects of the connections that need construction or destruction, in the order in
// which they are built (core/globals.cpp says how these files are kept). The connection tables
// are constant-initialised (connection_tables).
#include <cstdint>
#include <string>
#include <vector>

#include "connections/connected_users.h"
#include "connections/device_type_config.h"
#include "connections/netport/registry.h"

std::u16string g_deviceSlotNames[kNetportNumberCount + 1];

ConnectedUsers g_connectedUsers;
std::vector<std::uint32_t> g_netportClientLists[kNetportNumberCount + 1];

CardTypeLists g_cardTypes;
