// State that one thread serves (an event loop's connections, the main thread's work for a
// connection) is touched through calls that name that thread. With the checks on (the sanitizer
// builds, and every build without NDEBUG) a call from any other thread ends the process at once,
// naming the call: a cross-thread touch shows where it is made, not as a rare corruption later.
// Without them a check costs nothing.
#pragma once

#include <atomic>

#include "platform/thread_queue.h"

#if defined(ZOL_THREAD_CHECKS) || !defined(NDEBUG)
#define ZOL_THREAD_CHECKS_ON 1
#else
#define ZOL_THREAD_CHECKS_ON 0
#endif

namespace platform {

inline constexpr bool kThreadChecks = ZOL_THREAD_CHECKS_ON != 0;

// Writes which call came from which thread, and which thread serves, then aborts.
[[noreturn]] void WrongThread(const char* call, ThreadId server, ThreadId caller);

// `server` is the thread that serves (CurrentThreadId's number; 0 when none has been recorded,
// which no caller is).
inline void CheckServingThread(ThreadId server, const char* call) {
    if constexpr (kThreadChecks) {
        const ThreadId caller = CurrentThreadId();
        if (caller != server) WrongThread(call, server, caller);
    }
}

// The thread that serves some state, recorded once that thread starts serving it.
class ThreadOwner {
public:
    // The calling thread serves from now on.
    void Record() { thread_.store(CurrentThreadId(), std::memory_order_release); }
    ThreadId Thread() const { return thread_.load(std::memory_order_acquire); }
    bool IsCaller() const { return Thread() == CurrentThreadId(); }
    void Check(const char* call) const {
        if constexpr (kThreadChecks) CheckServingThread(Thread(), call);
    }

private:
    std::atomic<ThreadId> thread_{0};
};

}  // namespace platform
