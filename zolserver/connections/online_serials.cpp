#include "connections/online_serials.h"

#include <cstring>
#include <mutex>

#include "connections/connection_tables.h"
#include "connections/netport/device_info.h"
#include "platform/codepage.h"

namespace {

template <std::size_t N>
void AddWhenWanted(const char (&field)[N], const std::unordered_set<std::string>& wanted,
                   std::unordered_set<std::string>& found) {
    if (field[0] == '\0') return;
    std::string serial(field, strnlen(field, N));
    if (wanted.count(serial) != 0) found.insert(std::move(serial));
}

}  // namespace

std::unordered_set<std::string> ClaimedSerialsAmong(const std::unordered_set<std::string>& serials) {
    std::unordered_set<std::string> found;
    if (serials.empty()) return found;
    std::lock_guard<std::mutex> hold(g_onlineSerialLock);
    for (int k = 1; k <= kKt310ConnectionCount; ++k)
        AddWhenWanted(g_kt310Connections.At(k).onlineSerials, serials, found);
    for (int b = 1; b <= kStbCount; ++b) {
        // The slot flag first: the serial table's pages of unused slots are never touched.
        if (!g_stbConnections.IsTaken(b, std::memory_order_relaxed)) continue;
        AddWhenWanted(g_stbConnections.At(b).serials, serials, found);
    }
    // A platform device's serial from its registration until its connection's end.
    for (int s = 1; s <= kNetDeviceCount; ++s) {
        if (!g_netDeviceConnections.IsTaken(s, std::memory_order_relaxed)) continue;
        const std::string serial = platform::Utf16ToGbkLossy(GetNetportSerial(s));
        if (!serial.empty() && serials.count(serial) != 0) found.insert(serial);
    }
    return found;
}
