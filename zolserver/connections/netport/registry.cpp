/*
 * Gives each device identity one NETPORT number and keeps the list of Web clients attached to each
 * number. Names go by g_slotNameLock, lists by g_netportClientLock, and no function here holds
 * both at once. An assign looks for the identity first and for a free number second within one
 * exclusive hold, so two threads can neither take the same number nor give one identity two.
 */
#include "connections/netport/registry.h"

#include <algorithm>

#include "connections/connection_tables.h"
#include "core/rw_lock.h"
#include "history/csv_cell_text.h"

platform::CriticalSection g_netportClientLock;

namespace {

bool IsNetportNumber(int netport) { return netport >= 1 && netport <= kNetportNumberCount; }

// Only numbers that can be mounted are handed out: a device given one that cannot would keep it
// registered, and come back to it, for the life of the process.
bool IsAssignable(int netport) { return netport >= 1 && netport <= kMountableNetportCount; }

// Holds g_slotNameLock for a scope, so that every early return of an assign releases it. A copy
// would release it a second time, hence the deleted copies.
template <RwLockState Mode>
class SlotNamesHold {
public:
    SlotNamesHold() { AcquireRwLock(g_slotNameLock, Mode); }
    ~SlotNamesHold() { ReleaseRwLock(g_slotNameLock); }
    SlotNamesHold(const SlotNamesHold&) = delete;
    SlotNamesHold& operator=(const SlotNamesHold&) = delete;
};
// Held for the whole assign, the scan included: an assign may store a name.
using SlotNamesExclusive = SlotNamesHold<Exclusive>;

// Needs g_slotNameLock held. An empty name marks a free number and is never compared; the result 0
// means none, as numbers start at 1.
int FindOwnedSlot(const std::u16string& identity) {
    for (int n = 1; n <= kMountableNetportCount; ++n) {
        if (!g_deviceSlotNames[n].empty() && EqualsIgnoreAsciiCase(g_deviceSlotNames[n], identity)) return n;
    }
    return 0;
}

// Call only with the exclusive hold and after FindOwnedSlot gave 0; otherwise an identity could
// end up with two numbers.
int TakeLowestFreeSlot(const std::u16string& identity) {
    for (int n = 1; n <= kMountableNetportCount; ++n) {
        if (g_deviceSlotNames[n].empty()) {
            g_deviceSlotNames[n] = identity;
            return n;
        }
    }
    return 0;
}

// The list may be used only while the caller holds g_netportClientLock.
std::vector<std::uint32_t>* ListOf(int netport) {
    return IsNetportNumber(netport) ? &g_netportClientLists[netport] : nullptr;
}

}  // namespace

int AssignDeviceSlot(const std::u16string& identity) {
    SlotNamesExclusive hold;
    if (int owned = FindOwnedSlot(identity)) return owned;
    return TakeLowestFreeSlot(identity);
}

int AssignDeviceSlotPreferred(const std::u16string& identity, int preferred) {
    SlotNamesExclusive hold;
    if (int owned = FindOwnedSlot(identity)) return owned;
    // The range test comes first because it guards the index: a preferred 5000 is never looked up,
    // it falls through to the lowest free number.
    if (IsAssignable(preferred) && g_deviceSlotNames[preferred].empty()) {
        g_deviceSlotNames[preferred] = identity;
        return preferred;
    }
    return TakeLowestFreeSlot(identity);
}

void ClearDeviceSlotName(int netport) {
    if (!IsNetportNumber(netport)) return;
    SlotNamesExclusive hold;
    g_deviceSlotNames[netport].clear();
}

std::u16string GetDeviceSlotName(int netport) {
    if (!IsNetportNumber(netport)) return {};
    SlotNamesHold<Shared> hold;
    return g_deviceSlotNames[netport];
}

void AddNetportClient(int netport, std::uint32_t client) {
    platform::CriticalSectionLock hold(g_netportClientLock);
    std::vector<std::uint32_t>* list = ListOf(netport);
    if (list == nullptr) return;
    // One entry per client lets the single erase in RemoveNetportClient detach it completely.
    if (std::find(list->begin(), list->end(), client) == list->end()) list->push_back(client);
}

bool RemoveNetportClient(int netport, std::uint32_t client) {
    platform::CriticalSectionLock hold(g_netportClientLock);
    std::vector<std::uint32_t>* list = ListOf(netport);
    if (list == nullptr || list->empty()) return true;
    auto it = std::find(list->begin(), list->end(), client);
    if (it == list->end()) return false;
    list->erase(it);
    return true;
}

void RemoveClientFromNetports(std::uint32_t client) {
    platform::CriticalSectionLock hold(g_netportClientLock);
    for (int n = 1; n <= kNetportNumberCount; ++n) {
        std::vector<std::uint32_t>& list = g_netportClientLists[n];
        auto it = std::find(list.begin(), list.end(), client);
        if (it != list.end()) {
            list.erase(it);
            return;
        }
    }
}

int FindNetportOfClient(std::uint32_t client) {
    platform::CriticalSectionLock hold(g_netportClientLock);
    for (int n = 1; n <= kNetportNumberCount; ++n) {
        const std::vector<std::uint32_t>& list = g_netportClientLists[n];
        if (std::find(list.begin(), list.end(), client) != list.end()) return n;
    }
    return -1;
}

int GetNetportClientCount(int netport) {
    platform::CriticalSectionLock hold(g_netportClientLock);
    std::vector<std::uint32_t>* list = ListOf(netport);
    return list == nullptr ? 0 : static_cast<int>(list->size());
}

void ShutdownNetportClients(int netport) {
    platform::CriticalSectionLock hold(g_netportClientLock);
    if (std::vector<std::uint32_t>* list = ListOf(netport)) {
        // Only the shutdown here: the client's session frees its own number when it has
        // ended, so a new client cannot take the number while the old session still runs.
        for (std::uint32_t client : *list) g_webClientConnections.Sockets().Shutdown(client);
        // A session that later removes itself finds an empty list, which RemoveNetportClient
        // reports as true.
        list->clear();
    }
}

void DisconnectNetportClients(int netport) {
    // The name goes last: while it stands, no other device can be given the number with the old
    // clients still listed.
    ShutdownNetportClients(netport);
    ClearDeviceSlotName(netport);
}
