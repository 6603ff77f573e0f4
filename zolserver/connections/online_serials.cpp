/*
 * Finds which serials live connections hold by scanning the KT310 and platform device connections
 * and looking set-top boxes up in an index. The index is updated whenever a box's serial is set or
 * forgotten, and a look-up confirms its hit against the box's record. The functions ending in
 * Locked expect the caller to hold g_onlineSerialLock, as ClaimedSerialsAmong does across all
 * three sources.
 */
#include "connections/online_serials.h"

#include <mutex>
#include <unordered_map>

#include "connections/connection_tables.h"
#include "connections/netport/device_info.h"
#include "platform/codepage.h"

namespace {

template <std::size_t N>
void AddWhenWanted(const char (&field)[N], const std::unordered_set<std::string>& wanted,
                   std::unordered_set<std::string>& found) {
    if (field[0] == '\0') return;
    std::string serial = SessionText(field);
    if (wanted.count(serial) != 0) found.insert(std::move(serial));
}

// Serial -> box number. Never destroyed: sessions may still end while the process exits.
std::unordered_map<std::string, int>& StbSerialIndex() {
    static auto* index = new std::unordered_map<std::string, int>;
    return *index;
}

}  // namespace

int StbHoldingSerialLocked(const std::string& serial) {
    const auto found = StbSerialIndex().find(serial);
    if (found == StbSerialIndex().end()) return 0;
    const int b = found->second;
    // The record is the truth, the index the way to it.
    return g_stbConnections.IsTaken(b, std::memory_order_relaxed) &&
                   SessionText(g_stbConnections.At(b).serials) == serial
               ? b
               : 0;
}

void SetStbSerialLocked(int b, const std::string& serial) {
    char(&held)[20] = g_stbConnections.At(b).serials;
    // Must come before the store, which overwrites the old serial that serves as the key to
    // forget.
    ForgetStbSerialLocked(b, held);
    StoreSessionText(held, serial);
    // The key is read back from the field, so it matches what later look-ups compare with.
    if (held[0] != '\0') StbSerialIndex()[SessionText(held)] = b;
}

void ForgetStbSerialLocked(int b, const char (&held)[20]) {
    if (held[0] == '\0') return;
    const auto found = StbSerialIndex().find(SessionText(held));
    // Another box may have taken the serial over: if box 3 and then box 7 set the same one, the
    // entry says 7 and forgetting box 3 must leave it.
    if (found != StbSerialIndex().end() && found->second == b) StbSerialIndex().erase(found);
}

std::unordered_set<std::string> ClaimedSerialsAmong(const std::unordered_set<std::string>& serials) {
    std::unordered_set<std::string> found;
    if (serials.empty()) return found;
    std::lock_guard<std::mutex> hold(g_onlineSerialLock);
    for (int k = 1; k <= kKt310ConnectionCount; ++k)
        AddWhenWanted(g_kt310Connections.At(k).onlineSerials, serials, found);
    for (const std::string& serial : serials) {
        if (StbHoldingSerialLocked(serial) != 0) found.insert(serial);
    }
    // A platform device's serial from its registration until its connection's end.
    for (int s = 1; s <= kNetDeviceCount; ++s) {
        if (!g_netDeviceConnections.IsTaken(s, std::memory_order_relaxed)) continue;
        const std::string serial = platform::Utf16ToGbkLossy(GetNetportSerial(s));
        if (!serial.empty() && serials.count(serial) != 0) found.insert(serial);
    }
    return found;
}
