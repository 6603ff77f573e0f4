/*
 * Joins an epoll with an eventfd registered in it, so that a write from another thread ends the
 * loop thread's wait. Wait keeps the eventfd's event from its caller and reports it as `woken`
 * instead. The calls that touch the descriptor set check their thread through `owner_`; Wake does
 * not, as it is meant for other threads.
 */
#include "platform/event_poll.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {

// The wake's own mark among the events; no descriptor's data of the loop's uses it.
constexpr std::uint64_t kWakeData = ~std::uint64_t{0};

}  // namespace

EventPoll::EventPoll() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epoll_ >= 0 && wake_ >= 0) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = kWakeData;
        if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event) != 0) {
            ::close(wake_);
            // Marks the wake as absent, which also keeps the destructor from closing the
            // descriptor twice.
            wake_ = -1;
        }
    }
}

EventPoll::~EventPoll() {
    if (wake_ >= 0) ::close(wake_);
    if (epoll_ >= 0) ::close(epoll_);
}

bool EventPoll::Add(int fd, std::uint32_t events, std::uint64_t data) {
    owner_.Check("EventPoll::Add");
    epoll_event event{};
    event.events = events;
    event.data.u64 = data;
    return ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) == 0;
}

bool EventPoll::Change(int fd, std::uint32_t events, std::uint64_t data) {
    owner_.Check("EventPoll::Change");
    epoll_event event{};
    event.events = events;
    event.data.u64 = data;
    return ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &event) == 0;
}

void EventPoll::Remove(int fd) {
    owner_.Check("EventPoll::Remove");
    epoll_event unused{};
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, &unused);
}

int EventPoll::Wait(epoll_event* events, int capacity, int timeoutMs, bool& woken) {
    owner_.Check("EventPoll::Wait");
    woken = false;
    int n;
    do {
        n = ::epoll_wait(epoll_, events, capacity, timeoutMs < 0 ? -1 : timeoutMs);
    } while (n < 0 && errno == EINTR);
    // A time-out (0) and an error (-1) both leave `woken` false.
    if (n <= 0) return n;
    int kept = 0;
    for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == kWakeData) {
            std::uint64_t count = 0;
            // Reading empties the counter: wakes until here are this one.
            while (::read(wake_, &count, sizeof count) < 0 && errno == EINTR) {
            }
            woken = true;
            continue;
        }
        // Closes the gap the wake leaves: of three events with the wake second, the third moves to
        // slot 1 and 2 is returned. A wake alone returns 0 with `woken` true.
        events[kept++] = events[i];
    }
    return kept;
}

void EventPoll::Wake() {
    const std::uint64_t one = 1;
    // Only an interrupted write is repeated. A full counter fails with EAGAIN and ends the loop,
    // but it is then not zero, so the wake is already pending.
    while (::write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

}  // namespace platform
