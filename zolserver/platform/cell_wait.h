// Waits on a shared counter that another thread changes, woken by that thread (a futex on the
// cell's word): no polling, and nothing to construct, so a cell in a zero-filled table of
// millions of entries can be waited on.
#pragma once

#include <cstdint>

#include "platform/atomic_cell.h"

namespace platform {

// Returns when `cell` no longer holds `seen`, when a waker calls, or after `timeoutMs` (negative:
// no limit); a wake may also come for no reason, so the caller looks at the cell again.
void WaitWhileCellHolds(const AtomicCell<std::uint32_t>& cell, std::uint32_t seen, int timeoutMs);

// Wakes every thread that waits on `cell` (after the caller changed it).
void WakeCellWaiters(AtomicCell<std::uint32_t>& cell);

// Lowers `cell` by one and wakes its waiters.
inline void DecrementAndWake(AtomicCell<std::uint32_t>& cell) {
    cell.fetch_sub(1);
    WakeCellWaiters(cell);
}

// Stores `value` and wakes the cell's waiters.
inline void StoreAndWake(AtomicCell<std::uint32_t>& cell, std::uint32_t value) {
    cell.store(value);
    WakeCellWaiters(cell);
}

}  // namespace platform
