#include "core/rw_lock.h"

RwLockRecord g_slotNameLock;
RwLockRecord g_netportInfoLock;

namespace {

std::int32_t StateOf(RwLockRecord& lock) {
    platform::CriticalSectionLock section(lock.stateSection);
    return lock.state;
}

}  // namespace

bool AcquireRwLock(RwLockRecord& lock, RwLockState mode) {
    if (mode != Shared && mode != Exclusive) return false;
    std::lock_guard<std::mutex> guard(lock.guardMutex);
    std::int32_t state = StateOf(lock);
    bool mustWait = mode == Shared ? state == Exclusive : state != Free;
    // Only acquirers reset the event and they are serialised by guardMutex, so a release that
    // happens between the look at the state and this wait still leaves the event signalled.
    if (mustWait && !lock.freeEvent.Wait(platform::kInfinite)) return false;
    platform::CriticalSectionLock section(lock.stateSection);
    if (mode == Shared) {
        ++lock.readerCount;
        lock.state = Shared;
    } else {
        lock.state = Exclusive;
    }
    lock.freeEvent.Reset();
    return true;
}

void ReleaseRwLock(RwLockRecord& lock) {
    platform::CriticalSectionLock section(lock.stateSection);
    if (lock.state == Shared) {
        if (--lock.readerCount <= 0) {
            lock.readerCount = 0;
            lock.state = Free;
            lock.freeEvent.Set();
        }
    } else if (lock.state == Exclusive) {
        lock.state = Free;
        lock.freeEvent.Set();
    }
}
