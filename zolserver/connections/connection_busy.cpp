#include "connections/connection_busy.h"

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
