/*
 * Defines the four global connection tables and copies a peer address into a fixed-size entry,
 * leaving it empty for null and cutting text that is too long.
 */
#include "connections/connection_tables.h"

#include <cstring>

// constinit: no constructor runs for any entry, so untouched pages cost nothing.
constinit ConnectionTable<WebClientConnection, kWebClientCount> g_webClientConnections;
constinit ConnectionTable<NetDeviceConnection, kNetDeviceCount> g_netDeviceConnections;
constinit ConnectionTable<Kt310Connection, kKt310ConnectionCount> g_kt310Connections;
constinit ConnectionTable<StbConnection, kStbCount> g_stbConnections;

void SetPeerIpText(PeerIpText& entry, const char* text) {
    std::memset(entry, 0, kPeerIpBytes);
    if (text == nullptr) return;
    std::size_t n = std::strlen(text);
    // The last byte stays zero, so the entry is terminated.
    if (n > kPeerIpBytes - 1) n = kPeerIpBytes - 1;
    std::memcpy(entry, text, n);
}
