// One epoll instance that a single thread waits on, with a wake that any other thread rings (an
// eventfd): the loop of many connections that wait on their peers, which holds no thread per
// connection. Only the thread that waits adds, changes and removes descriptors, except Wake; it
// records itself before the first of them, and with the thread checks on (platform/thread_check.h)
// a call from another thread ends the process.
#pragma once

#include <sys/epoll.h>

#include <cstdint>

#include "platform/thread_check.h"

namespace platform {

class EventPoll {
public:
    EventPoll();
    ~EventPoll();
    EventPoll(const EventPoll&) = delete;
    EventPoll& operator=(const EventPoll&) = delete;

    // False when the epoll instance or its wake could not be made (no descriptor left).
    bool ok() const { return epoll_ >= 0 && wake_ >= 0; }

    // The calling thread is the one that waits, adds, changes and removes from now on.
    void ServeFromThisThread() { owner_.Record(); }
    const ThreadOwner& Owner() const { return owner_; }

    // `events` are EPOLLIN, EPOLLOUT and the like (level-triggered); `data` comes back with each
    // event of the descriptor. False with errno when the kernel refused.
    bool Add(int fd, std::uint32_t events, std::uint64_t data);
    bool Change(int fd, std::uint32_t events, std::uint64_t data);
    void Remove(int fd);

    // Waits at most `timeoutMs` (negative: without limit) and fills up to `capacity` events:
    // their count, 0 when none came, -1 with errno on a failure. A wake is consumed here: it ends
    // the wait, is not among the events, and sets `woken`.
    int Wait(epoll_event* events, int capacity, int timeoutMs, bool& woken);

    // From any thread: ends the current or the next Wait. Wakes that come before the loop looks
    // are one wake.
    void Wake();

private:
    int epoll_ = -1;
    int wake_ = -1;
    ThreadOwner owner_;
};

}  // namespace platform
