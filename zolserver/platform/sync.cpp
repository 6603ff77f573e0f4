/*
 * Implements two kinds of event: one on a mutex and condition variable, and one on an eventfd that
 * poll() can watch beside a socket. Both store the signal instead of merely waking whoever waits,
 * so a Set that comes before the wait still counts.
 */
#include "platform/sync.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/clock.h"

namespace platform {

Event::Event(bool manualReset, bool initiallySignalled)
    : manualReset_(manualReset), signalled_(initiallySignalled) {}

void Event::Set() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        signalled_ = true;
    }
    if (manualReset_) {
        changed_.notify_all();
    } else {
        changed_.notify_one();
    }
}

void Event::Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = false;
}

bool Event::Wait(std::uint32_t timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto ready = [this] { return signalled_; };
    // Handled apart because as a plain number of milliseconds it would end after about 49.7 days.
    if (timeoutMs == kInfinite) {
        changed_.wait(lock, ready);
    } else if (!changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready)) {
        return false;
    }
    // Cleared under the lock that saw it set, so two waiters cannot both take one Set.
    if (!manualReset_) signalled_ = false;
    return true;
}

bool Event::IsSet() {
    std::lock_guard<std::mutex> lock(mutex_);
    return signalled_;
}

PollableEvent::PollableEvent() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

PollableEvent::~PollableEvent() {
    if (fd_ >= 0) ::close(fd_);
}

void PollableEvent::Set() {
    if (fd_ < 0) return;
    // The counter is never read back, so the descriptor stays readable.
    const std::uint64_t one = 1;
    while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

bool PollableEvent::IsSet() const { return Wait(0); }

bool PollableEvent::Wait(int timeoutMs) const {
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // Fixed once, so a poll restarted after a signal waits only for the time left.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        const int n = ::poll(&p, 1, MsUntil(deadline));
        if (n >= 0) return n > 0;
        if (errno != EINTR) return false;
    }
}

}  // namespace platform
