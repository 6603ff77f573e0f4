/*
 * Runs the turns of one thread: wait, descriptor events, posted work, notices, the client's
 * OnTime, due timers. Other threads only append to two queues under `queueLock_` and wake the
 * poll. The loop takes both queues out under the lock and runs their contents without it, so a
 * callback may itself call Notify or Post.
 */
#include "platform/event_loop.h"

#include <algorithm>
#include <climits>
#include <utility>

namespace platform {

EventLoop::EventLoop(Client& client) : client_(client) {}

void EventLoop::Notify(std::uint64_t tag) {
    bool first = false;
    {
        std::lock_guard<std::mutex> hold(queueLock_);
        // Only the entry that finds both queues empty wakes the loop; later ones share that wake,
        // because Run takes both queues together.
        first = notices_.empty() && posted_.empty();
        notices_.push_back(tag);
    }
    if (first) poll_.Wake();
}

void EventLoop::Post(std::function<void()> work) {
    bool first = false;
    {
        std::lock_guard<std::mutex> hold(queueLock_);
        first = notices_.empty() && posted_.empty();
        posted_.push_back(std::move(work));
    }
    if (first) poll_.Wake();
}

void EventLoop::Stop() {
    // Set before the wake, so that the turn it causes finds the flag when it ends.
    stop_.store(true);
    poll_.Wake();
}

void EventLoop::AddTimer(TimePoint at, std::uint64_t tag) {
    CheckThread("EventLoop::AddTimer");
    timers_.push({at, tag});
}

int EventLoop::WaitMs() const {
    TimePoint next = client_.Deadline();
    if (!timers_.empty()) next = std::min(next, timers_.top().at);
    if (next == kNever) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(next - Clock::now()).count();
    // A deadline already past makes the wait a mere look at the descriptors. Otherwise 1200 µs
    // left, for example, gives (1200 + 999) / 1000 = 2 ms.
    if (left <= 0) return 0;
    // Rounded up to the next whole millisecond: a wait that ended short of the deadline would
    // only come round again, and again, until it passed.
    return static_cast<int>(std::min<long long>((left + 999) / 1000, INT_MAX));
}

void EventLoop::RunTimers(TimePoint now) {
    while (!timers_.empty() && timers_.top().at <= now) {
        const Timer timer = timers_.top();
        // Taken off before the call, since OnTimer may add a timer and so change the top.
        timers_.pop();
        client_.OnTimer(timer.tag, timer.at);
    }
}

void EventLoop::Run() {
    poll_.ServeFromThisThread();
    std::vector<epoll_event> events(256);
    std::vector<std::uint64_t> notices;
    std::vector<std::function<void()>> posted;
    while (!stop_.load()) {
        bool woken = false;
        const int n = poll_.Wait(events.data(), static_cast<int>(events.size()), WaitMs(), woken);
        for (int i = 0; i < n; ++i) {
            const epoll_event& event = events[static_cast<std::size_t>(i)];
            client_.OnEvent(event.data.u64, event.events);
        }
        if (woken) {
            {
                std::lock_guard<std::mutex> hold(queueLock_);
                notices.swap(notices_);
                posted.swap(posted_);
            }
            for (const std::function<void()>& work : posted) work();
            for (std::uint64_t tag : notices) client_.OnNotice(tag);
            // Both must be empty before the next swap, which would otherwise put handled entries
            // back into the queues.
            posted.clear();
            notices.clear();
        }
        // Read after the callbacks, so a deadline that passed while they ran is served in this
        // turn.
        const TimePoint now = Clock::now();
        client_.OnTime(now);
        RunTimers(now);
    }
}

}  // namespace platform
