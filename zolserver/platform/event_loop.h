// The loop of one thread that serves many connections without a thread each: one epoll
// (platform/event_poll.h) for their descriptors, notices and work that other threads hand it
// through its wake, and timers by deadline. What it serves is its client's: the loop calls the
// client, on the loop's thread, with each descriptor's event, each notice, each timer that is due
// and, every turn, the client's own deadlines. Everything but Notify, Post and Stop is for the
// loop's thread only, which Run records; with the thread checks on (platform/thread_check.h) a
// call from another thread ends the process.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <queue>
#include <vector>

#include "platform/event_poll.h"
#include "platform/thread_check.h"

namespace platform {

class EventLoop {
public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;
    static constexpr TimePoint kNever = TimePoint::max();

    // What the loop serves; every call comes on the loop's thread.
    class Client {
    public:
        // An event of a descriptor added with `data`.
        virtual void OnEvent(std::uint64_t data, std::uint32_t events) = 0;
        // A notice another thread gave (Notify), in the order they came.
        virtual void OnNotice(std::uint64_t tag) = 0;
        // A timer set for `at` (AddTimer) is due.
        virtual void OnTimer(std::uint64_t tag, TimePoint at) = 0;
        // The client's own next deadline besides its timers (kNever: none), looked at before each
        // wait, and what it does once that time has come: called every turn, after the events
        // and the notices and before the timers.
        virtual TimePoint Deadline() const { return kNever; }
        virtual void OnTime(TimePoint /*now*/) {}

    protected:
        ~Client() = default;
    };

    explicit EventLoop(Client& client);
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // False when the epoll or its wake could not be made.
    bool ok() const { return poll_.ok(); }

    // Serves on the calling thread until Stop: the thread is the loop's from here on.
    void Run();

    // From any thread. Notify: the client's OnNotice(tag), soon (notices of a turn are one wake).
    // Post: `work` runs on the loop's thread, before the notices of its turn. Stop: Run returns
    // after its turn.
    void Notify(std::uint64_t tag);
    void Post(std::function<void()> work);
    void Stop();

    // On the loop's thread: its descriptors (as platform::EventPoll's) and timers.
    bool Add(int fd, std::uint32_t events, std::uint64_t data) { return poll_.Add(fd, events, data); }
    bool Change(int fd, std::uint32_t events, std::uint64_t data) { return poll_.Change(fd, events, data); }
    void Remove(int fd) { poll_.Remove(fd); }
    // OnTimer(tag, at) once `at` has come. A timer cannot be taken back: the client tells a timer
    // that no longer counts by its tag and time.
    void AddTimer(TimePoint at, std::uint64_t tag);

    // The loop's thread (0 before Run), and its check.
    ThreadId Thread() const { return poll_.Owner().Thread(); }
    void CheckThread(const char* call) const { poll_.Owner().Check(call); }

private:
    struct Timer {
        TimePoint at;
        std::uint64_t tag;
        bool operator>(const Timer& other) const { return at > other.at; }
    };

    int WaitMs() const;
    void RunTimers(TimePoint now);

    Client& client_;
    EventPoll poll_;
    std::mutex queueLock_;
    std::vector<std::uint64_t> notices_;
    std::vector<std::function<void()>> posted_;
    std::atomic<bool> stop_{false};
    std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> timers_;
};

}  // namespace platform
