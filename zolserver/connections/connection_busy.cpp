#include "connections/connection_busy.h"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace {

// The flags that a loop waits to see cleared: only those of ended connections whose number the
// main thread was working for, so a handful at most, and most releases find none.
struct BusyWatch {
    const platform::AtomicCell<std::uint32_t>* busy;
    platform::Notice notice;
};
std::mutex g_watchLock;
std::vector<BusyWatch> g_watches;
// Their count, read without the lock by every release. Sequentially consistent with the flag's
// own store and load: a release that clears the flag and misses a watch was seen by the loop,
// which found the flag 0 after asking.
std::atomic<std::size_t> g_watchCount{0};

}  // namespace

void ReleaseBusy(platform::AtomicCell<std::uint32_t>& busy) {
    platform::StoreAndWake(busy, 0);
    if (g_watchCount.load() == 0) return;
    std::vector<platform::Notice> due;
    {
        std::lock_guard<std::mutex> hold(g_watchLock);
        for (auto it = g_watches.begin(); it != g_watches.end();) {
            if (it->busy == &busy) {
                due.push_back(it->notice);
                it = g_watches.erase(it);
            } else {
                ++it;
            }
        }
        g_watchCount.store(g_watches.size());
    }
    for (const platform::Notice& notice : due) notice.Give();
}

bool NoticeWhenBusyReleased(platform::AtomicCell<std::uint32_t>& busy, platform::Notice notice) {
    {
        std::lock_guard<std::mutex> hold(g_watchLock);
        g_watches.push_back({&busy, notice});
        g_watchCount.store(g_watches.size());
    }
    if (busy.load() != 0) return true;
    // Cleared meanwhile: the watch goes again, unless a release has taken it already.
    std::lock_guard<std::mutex> hold(g_watchLock);
    for (auto it = g_watches.begin(); it != g_watches.end(); ++it) {
        if (it->busy == &busy && it->notice.notify == notice.notify && it->notice.tag == notice.tag) {
            g_watches.erase(it);
            break;
        }
    }
    g_watchCount.store(g_watches.size());
    return false;
}

void RetireConnectionWork(platform::AtomicCell<std::uint32_t>& generation,
                          const platform::AtomicCell<std::uint32_t>& busy,
                          const platform::AtomicCell<std::uint32_t>& inFlight) {
    generation.fetch_add(1);
    // The main thread always clears the flag when its work ends and releases every request it
    // takes, so the wait is not bounded: giving up would reset the tables under it.
    for (;;) {
        const std::uint32_t working = busy.load();
        if (working != 0) {
            platform::WaitWhileCellHolds(busy, working, -1);
            continue;
        }
        const std::uint32_t queued = inFlight.load();
        if (queued == 0) return;
        platform::WaitWhileCellHolds(inFlight, queued, -1);
    }
}
