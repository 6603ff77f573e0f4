// The service's reader/writer lock. An acquirer holds `guardMutex` for its whole acquire, waits
// included, so a writer that waits for readers holds back every later reader and writer.
// Not re-entrant.
#pragma once

#include <cstdint>
#include <mutex>

#include "platform/sync.h"

enum RwLockState : std::int32_t {
    Free = 1,
    Shared = 2,
    Exclusive = 3,
};

struct RwLockRecord {
    // `state` and `readerCount` are read and written only inside `stateSection`.
    std::int32_t state = Free;
    std::int32_t readerCount = 0;
    platform::Event freeEvent{true, false};
    std::mutex guardMutex;
    platform::CriticalSection stateSection;
};

// Mode Shared or Exclusive. True when the lock is held in that mode.
bool AcquireRwLock(RwLockRecord& lock, RwLockState mode);
// Ends a shared or an exclusive hold; on a free lock it changes nothing.
void ReleaseRwLock(RwLockRecord& lock);

// Guards the NETPORT number registry.
extern RwLockRecord g_slotNameLock;
// Guards the NETPORT device info table.
extern RwLockRecord g_netportInfoLock;
