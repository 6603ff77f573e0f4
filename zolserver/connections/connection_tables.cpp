#include "connections/connection_tables.h"

#include <cstring>

std::atomic<std::uint8_t> g_webClientSlotUsed[kWebClientCount + 1];
std::atomic<std::uint8_t> g_netDeviceSlotUsed[kNetDeviceCount + 1];
std::atomic<std::uint8_t> g_kt310SlotUsed[kKT310DeviceCount + 1];
std::atomic<std::uint8_t> g_stbSlotUsed[kStbCount + 1];

std::atomic<std::uint32_t> g_kt310Generation[kKT310DeviceCount + 1];
std::atomic<std::uint32_t> g_stbGeneration[kStbCount + 1];

constinit ConnectionSocketTable<kWebClientCount + 1> g_webClientSockets;
constinit ConnectionSocketTable<kKT310DeviceCount + 1> g_kt310Sockets;
constinit ConnectionSocketTable<kStbCount + 1> g_stbSockets;

PeerIpText g_netDevicePeerIps[kNetDeviceCount + 1];
PeerIpText g_kt310PeerIps[kKT310DeviceCount + 1];
PeerIpText g_stbPeerIps[kStbCount + 1];

void SetPeerIpText(PeerIpText& entry, const char* text) {
    std::memset(entry, 0, kPeerIpBytes);
    if (text == nullptr) return;
    std::size_t n = std::strlen(text);
    if (n > kPeerIpBytes - 1) n = kPeerIpBytes - 1;
    std::memcpy(entry, text, n);
}
