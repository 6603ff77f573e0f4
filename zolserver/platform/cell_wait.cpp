#include "platform/cell_wait.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>

namespace platform {
namespace {

long Futex(const std::uint32_t* word, int operation, std::uint32_t value, const timespec* timeout) {
    return ::syscall(SYS_futex, word, operation, value, timeout, nullptr, 0);
}

}  // namespace

void WaitWhileCellHolds(const AtomicCell<std::uint32_t>& cell, std::uint32_t seen, int timeoutMs) {
    if (cell.load() != seen) return;
    timespec limit{};
    if (timeoutMs >= 0) {
        limit.tv_sec = timeoutMs / 1000;
        limit.tv_nsec = static_cast<long>(timeoutMs % 1000) * 1000000L;
    }
    // The kernel compares the word with `seen` before it sleeps, so a change made before the
    // wait is never missed; EINTR, EAGAIN and the time-out all return to the caller's look.
    Futex(&cell.value_, FUTEX_WAIT_PRIVATE, seen, timeoutMs >= 0 ? &limit : nullptr);
}

void WakeCellWaiters(AtomicCell<std::uint32_t>& cell) {
    Futex(&cell.value_, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
}

}  // namespace platform
