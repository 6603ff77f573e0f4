// The NETPORT number registry (the identity of the device that owns each number) and the Web
// clients attached to each NETPORT.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/sync.h"

// The registry's tables have entries for NETPORT numbers 1 to 1000; only the numbers the NETPORT
// tables can mount, 1 to 999, are handed out.
constexpr int kNetportNumberCount = 1000;
constexpr int kMountableNetportCount = 999;

// Entry n: identity text of the device that owns number n; empty when free. Under g_slotNameLock.
extern std::u16string g_deviceSlotNames[kNetportNumberCount + 1];

// Per NETPORT number, the Web-client connection numbers attached, in the order they came.
// Under g_netportClientLock, touched only by the operations below.
extern std::vector<std::uint32_t> g_netportClientLists[kNetportNumberCount + 1];
extern platform::CriticalSection g_netportClientLock;

// The number that `identity` owns (A-Z compared without case), else the lowest free one, which
// it then owns; 0 when all 999 are taken.
int AssignDeviceSlot(const std::u16string& identity);
// As AssignDeviceSlot, but a free `preferred` number is taken before the lowest free one.
int AssignDeviceSlotPreferred(const std::u16string& identity, int preferred);
void ClearDeviceSlotName(int netport);
// A copy of the identity that owns `netport` (empty when free or out of range).
std::u16string GetDeviceSlotName(int netport);

void AddNetportClient(int netport, std::uint32_t client);
// False only when the list holds other clients but not this one.
bool RemoveNetportClient(int netport, std::uint32_t client);
void RemoveClientFromNetports(std::uint32_t client);
// The lowest NETPORT whose list holds the client, or -1.
int FindNetportOfClient(std::uint32_t client);
int GetNetportClientCount(int netport);
// Shuts down the connections of the NETPORT's clients (their sessions end and free their own
// numbers) and empties the list.
void ShutdownNetportClients(int netport);
// ShutdownNetportClients, and frees the NETPORT number.
void DisconnectNetportClients(int netport);

// Brings the connection tables, the registries and the per-connection state of the other
// subsystems to their initial state, before any listener opens. Always true.
bool InitServerParameters();
