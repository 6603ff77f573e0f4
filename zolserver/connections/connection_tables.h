// The numbered connection slots of the four listeners: which numbers are taken, the sockets that
// other threads answer on and the peers' addresses. Entry 0 of every table is never given out.
// Plain zero-filled tables: the 5,000,001 set-top-box entries cost memory only where touched.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "connections/socket_table.h"

constexpr int kWebClientCount = 2000;
constexpr int kNetDeviceCount = 1000;
constexpr int kKT310DeviceCount = 1000;
constexpr int kStbCount = 5000000;

// A dotted IPv4 address with its NUL.
constexpr std::size_t kPeerIpBytes = 16;
using PeerIpText = char[kPeerIpBytes];

// 1 while the number is taken: set by the kind's accept thread, cleared by the session that ends.
extern std::atomic<std::uint8_t> g_webClientSlotUsed[kWebClientCount + 1];
extern std::atomic<std::uint8_t> g_netDeviceSlotUsed[kNetDeviceCount + 1];
extern std::atomic<std::uint8_t> g_kt310SlotUsed[kKT310DeviceCount + 1];
extern std::atomic<std::uint8_t> g_stbSlotUsed[kStbCount + 1];

// Counts the connections that a KT310 (set-top-box) number has ended: work posted for a connection
// carries the generation that it had, and the main thread drops work whose connection has ended.
extern std::atomic<std::uint32_t> g_kt310Generation[kKT310DeviceCount + 1];
extern std::atomic<std::uint32_t> g_stbGeneration[kStbCount + 1];

extern ConnectionSocketTable<kWebClientCount + 1> g_webClientSockets;
extern ConnectionSocketTable<kKT310DeviceCount + 1> g_kt310Sockets;
extern ConnectionSocketTable<kStbCount + 1> g_stbSockets;

// Written by the accept thread before the session starts and emptied by the session at its end.
extern PeerIpText g_netDevicePeerIps[kNetDeviceCount + 1];
extern PeerIpText g_kt310PeerIps[kKT310DeviceCount + 1];
extern PeerIpText g_stbPeerIps[kStbCount + 1];

// Copies a peer address into its entry, cut to fit; an empty text empties it.
void SetPeerIpText(PeerIpText& entry, const char* text);
