// Which serial numbers live connections hold: the claims that a KT310-listener connection's or a
// set-top box's registration made (under g_onlineSerialLock), which its connection's end gives up,
// and the serials of the registered platform devices still connected.
#pragma once

#include <string>
#include <unordered_set>

// Of `serials` (system code page), those that a live connection has claimed; one pass over each
// table, whatever the number of serials.
std::unordered_set<std::string> ClaimedSerialsAmong(const std::unordered_set<std::string>& serials);
