// Which serial numbers live connections hold: the claims that a KT310-listener connection's or a
// set-top box's registration made (under g_onlineSerialLock), which its connection's end gives up,
// and the serials of the registered platform devices still connected.
#pragma once

#include <string>
#include <unordered_set>

// Of `serials` (system code page), those that a live connection has claimed.
std::unordered_set<std::string> ClaimedSerialsAmong(const std::unordered_set<std::string>& serials);

// The set-top boxes' serials are indexed as they are set and given up, so that a registration
// among millions of boxes finds a duplicate without a look at every box. All three under
// g_onlineSerialLock.
//
// The box whose record holds `serial` while its number is taken; 0 when none does.
int StbHoldingSerialLocked(const std::string& serial);
// Box b's record holds `serial` from now on; an empty one gives up what it held.
void SetStbSerialLocked(int b, const std::string& serial);
// The index forgets box b's serial `held` (what its record holds, which its reset empties).
void ForgetStbSerialLocked(int b, const char (&held)[20]);
