// The main thread's busy flags: 1 while it works for a connection (reads its tables, answers on
// its socket). A connection that ends waits for 0 before its tables are reset.
//
// With the connection's generation (connections/connection_table.h) the flag makes one
// hand-shake, sequentially consistent on both sides:
// - the main thread, for work posted for a connection, sets the flag FIRST and THEN compares the
//   work's generation with the connection's (ConnectionHold);
// - a session that ends bumps the generation FIRST and THEN waits for the flag to clear
//   (RetireConnectionWork).
// Either the main thread sees the new generation and drops the work, or the session sees the flag
// and waits until the work is done; only then are the tables reset and the number given out again.
// A session's own thread waits for that; an event loop, which waits for nobody, is told when the
// flag clears (NoticeWhenBusyReleased).
#pragma once

#include <cstdint>

#include "platform/atomic_cell.h"
#include "platform/cell_wait.h"
#include "platform/notice.h"

// The main thread's work for a connection is over: the flag 0, the threads that wait on it woken,
// and the loop that asked to be told (NoticeWhenBusyReleased) told.
void ReleaseBusy(platform::AtomicCell<std::uint32_t>& busy);

// For an event loop whose connection has ended and whose number the main thread works for: gives
// `notice` once, from the thread that releases `busy` next. False, with nothing asked, when the
// flag is 0 already (a release since the caller looked; the notice may then come all the same,
// and the loop looks once more for nothing).
bool NoticeWhenBusyReleased(platform::AtomicCell<std::uint32_t>& busy, platform::Notice notice);

// The main thread's side: holds the busy flag for its life and tells whether the work still
// belongs to the connection on the number.
class ConnectionHold {
public:
    ConnectionHold(platform::AtomicCell<std::uint32_t>& busy,
                   const platform::AtomicCell<std::uint32_t>& generation, std::uint32_t posted)
        : busy_(busy) {
        busy_.store(1);
        current_ = generation.load() == posted;
    }
    ~ConnectionHold() { ReleaseBusy(busy_); }
    ConnectionHold(const ConnectionHold&) = delete;
    ConnectionHold& operator=(const ConnectionHold&) = delete;

    // False when the connection that posted the work has ended: nothing of the number is touched.
    bool current() const { return current_; }

private:
    platform::AtomicCell<std::uint32_t>& busy_;
    bool current_ = false;
};

// The ending session's side: work posted before this no longer runs, and the call returns once
// the main thread is not working for the connection and has taken every request the connection
// counted in `inFlight` off its queue (it drops them: their connection has ended). Woken by the
// main thread when it clears the flag or releases a request, not by polling.
void RetireConnectionWork(platform::AtomicCell<std::uint32_t>& generation,
                          const platform::AtomicCell<std::uint32_t>& busy,
                          const platform::AtomicCell<std::uint32_t>& inFlight);
