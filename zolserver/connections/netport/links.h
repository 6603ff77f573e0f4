// Per NETPORT number (0 to 999, the numbers the NETPORT tables mount), what ties a mounted device
// to the Web clients that use it: the owner of a single-client remote device, the link state and
// socket of the device connection, the exchange-busy flag, and the Web client that waits for the
// device's reply. The mounting code fills them; the Web-client sessions read and clear them.
#pragma once

#include <atomic>
#include <cstdint>

#include "connections/socket_table.h"
#include "connections/web_client_connection.h"
#include "platform/sync.h"

class CNetWork_KP;

constexpr int kNetportTableCount = 1000;

struct NetportClientOwner {
    std::int32_t client;  // Web-client connection number
    std::uint8_t inUse;
};
// Under g_netportClientLock.
extern NetportClientOwner g_netportClientAssoc[kNetportTableCount];

// 1: a remote network device connected by a Web client; 2: a platform device; 0: none.
extern std::atomic<std::int32_t> g_netportLinkState[kNetportTableCount];
extern ConnectionSocketTable<kNetportTableCount> g_netportSockets;
// 1 while the device's reply relay holds bytes of a block that has not ended.
extern std::atomic<std::uint8_t> g_netportPendingFlag[kNetportTableCount];

// The Web client that the device's next reply goes to; set, read and cleared under
// g_netportRequesterLock. The reply is sent after the lock, by the generation rule above, so that
// no reply goes to a client whose session has ended and no relay waits for another's send.
extern NetportRequester g_netportRequester[kNetportTableCount];
extern platform::CriticalSection g_netportRequesterLock;

// The NETPORT whose owner entry names the Web client, or -1.
int FindOwnedNetport(std::int32_t client);
// Clears the first owner entry that names the client.
void ClearNetportOwner(std::int32_t client);
// At the end of Web client `client`'s session: clears every requester entry that names its
// endpoint and counts its connection as ended, so that no command it left in a ring is answered
// through the endpoint, which goes next.
void RetireNetportRequester(const CNetWork_KP* endpoint, std::int32_t client);
// NETPORT n is linked to the device on `socket` (link state `state`), with no requester yet. The
// result names this link: every link of a number has its own, never 0.
std::uint64_t LinkNetport(int n, platform::SocketHandle socket, std::int32_t state);
// The link NETPORT n has now (0 before its first).
std::uint64_t CurrentNetportLink(int n);
// NETPORT n has no device link any more: its socket entry invalid, its link state 0, no requester.
void ReleaseNetportLinks(int n);
// ReleaseNetportLinks(n) while `link` is still n's link; false, with nothing changed, once a newer
// device linked the number.
bool ReleaseNetportLink(int n, std::uint64_t link);
