/*
 * Keeps, per NETPORT number, the device's socket, link state and waiting requester in step, and
 * the owner entries beside them. Linking and releasing change the first three together under
 * g_netportRequesterLock, while a counter per number tells each link from the one before, so a
 * holder of an old link value cannot undo a newer link. Owner entries are separate and go by
 * g_netportClientLock.
 */
#include "connections/netport/links.h"

#include "connections/connection_tables.h"
#include "connections/netport/registry.h"

NetportClientOwner g_netportClientAssoc[kNetportTableCount];
std::atomic<std::int32_t> g_netportLinkState[kNetportTableCount];
constinit ConnectionSocketTable<kNetportTableCount> g_netportSockets;
std::atomic<std::uint8_t> g_netportPendingFlag[kNetportTableCount];
NetportRequester g_netportRequester[kNetportTableCount];
platform::CriticalSection g_netportRequesterLock;

int FindOwnedNetport(std::int32_t client) {
    platform::CriticalSectionLock hold(g_netportClientLock);
    for (int n = 0; n < kNetportTableCount; ++n) {
        // inUse must be tested too: a cleared entry holds client 0 and would otherwise match
        // connection number 0.
        if (g_netportClientAssoc[n].inUse != 0 && g_netportClientAssoc[n].client == client) return n;
    }
    return -1;
}

void ClearNetportOwner(std::int32_t client) {
    platform::CriticalSectionLock hold(g_netportClientLock);
    for (NetportClientOwner& owner : g_netportClientAssoc) {
        if (owner.inUse != 0 && owner.client == client) {
            owner = {0, 0};
            return;
        }
    }
}

namespace {
// Written under g_netportRequesterLock; read without it by the sessions' loops.
std::atomic<std::uint64_t> g_netportLinks[kNetportTableCount];

// The caller holds g_netportRequesterLock. The link counter is left alone, so CurrentNetportLink
// still gives the released link's number.
void ReleaseHeld(int n) {
    g_netportSockets.Invalidate(static_cast<std::size_t>(n));
    g_netportLinkState[n].store(0);
    g_netportRequester[n] = NetportRequester{};
}
}  // namespace

std::uint64_t LinkNetport(int n, platform::SocketHandle socket, std::int32_t state) {
    // The socket, the state and the link change together: a release of an older link either
    // comes before all of them or finds the newer link and leaves it.
    platform::CriticalSectionLock hold(g_netportRequesterLock);
    g_netportSockets.Set(static_cast<std::size_t>(n), socket);
    g_netportRequester[n] = NetportRequester{};
    g_netportLinkState[n].store(state);
    // fetch_add returns the old count: a number's first link is 0 + 1 = 1, the next 2.
    return g_netportLinks[n].fetch_add(1) + 1;
}

std::uint64_t CurrentNetportLink(int n) { return g_netportLinks[n].load(); }

void ReleaseNetportLinks(int n) {
    platform::CriticalSectionLock hold(g_netportRequesterLock);
    ReleaseHeld(n);
}

bool ReleaseNetportLink(int n, std::uint64_t link) {
    platform::CriticalSectionLock hold(g_netportRequesterLock);
    // If link 2 is in place when the end of link 1 is handled, 2 != 1 and the newer device keeps
    // its socket.
    if (g_netportLinks[n].load() != link) return false;
    ReleaseHeld(n);
    return true;
}

void RetireNetportRequester(const CNetWork_KP* endpoint, std::int32_t client) {
    platform::CriticalSectionLock hold(g_netportRequesterLock);
    for (NetportRequester& requester : g_netportRequester) {
        if (requester.endpoint == endpoint) requester = NetportRequester{};
    }
    if (g_webClientConnections.Holds(client)) g_webClientConnections.Generation(client).fetch_add(1);
}
