// Synchronisation objects in the manner of the window system's: re-entrant critical sections and
// manual- or auto-reset events with timed waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace platform {

// Re-entrant, as a critical section is: the request service takes its lock again inside work done
// under it.
using CriticalSection = std::recursive_mutex;
using CriticalSectionLock = std::lock_guard<std::recursive_mutex>;

constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;

class Event {
public:
    // A manual-reset event stays signalled until Reset; an auto-reset event lets exactly one
    // waiter through per Set and is non-signalled again afterwards.
    Event(bool manualReset, bool initiallySignalled);
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Set();
    void Reset();
    // True when the event was signalled within `timeoutMs` (kInfinite waits without limit).
    bool Wait(std::uint32_t timeoutMs = kInfinite);
    bool IsSet();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    const bool manualReset_;
    bool signalled_;
};

// A manual-reset event that never resets, which poll() can wait on beside a socket (its
// descriptor turns readable when set): a thread that waits on its connection wakes at once when
// told to end. Set and the waits may come from any thread.
class PollableEvent {
public:
    PollableEvent();
    ~PollableEvent();
    PollableEvent(const PollableEvent&) = delete;
    PollableEvent& operator=(const PollableEvent&) = delete;

    // False when no descriptor could be made (the process has none left): nothing can wait on it.
    bool ok() const { return fd_ >= 0; }
    void Set();
    bool IsSet() const;
    // True when the event was set within `timeoutMs`.
    bool Wait(int timeoutMs) const;
    // What a poll() waits on for readability.
    int Descriptor() const { return fd_; }

private:
    int fd_;
};

}  // namespace platform
