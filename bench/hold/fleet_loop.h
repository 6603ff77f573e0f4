// Hundreds of thousands of client connections on one epoll thread, at a few bytes each: set-top
// boxes that register and stay, answering requests one at a time; silent connections reopened as
// the service closes them; Web clients that trickle a byte now and then and never end a line.
// Each connection is 16 bytes here and its socket; what a request in flight needs lies beside it
// only while it is in flight.
#pragma once

#include <sys/epoll.h>

#include <deque>
#include <memory>
#include <unordered_map>

#include "../fleet.h"

namespace fleet {

enum class Role : std::uint8_t { kBox, kSilent, kTrickle };

class Loop;

class Fleet {
public:
    enum State : std::uint8_t { kClosed, kConnecting, kRegistering, kHeld, kAsking, kOpen };
    // What a box sends once it is held: each part is sent after the answer to the one before.
    struct Request {
        std::string bytes;
        int kind = 0;  // its answers' times go to latencyMs[kind]
    };

    // Connection i is the fleet's number `first` + i: its serial number and source address.
    Fleet(Role role, std::uint16_t port, std::vector<std::uint32_t> sources, std::size_t capacity,
          std::size_t first = 0, std::string serialPrefix = "41")
        : role_(role),
          port_(port),
          sources_(std::move(sources)),
          connections_(capacity),
          first_(first),
          serialPrefix_(std::move(serialPrefix)) {}

    std::string Serial(std::size_t i) const {
        char text[32];
        std::snprintf(text, sizeof text, "%s%06zu00000311", serialPrefix_.c_str(), first_ + i);
        return text;
    }
    std::size_t capacity() const { return connections_.size(); }
    // How many connections it opens (at most its capacity), and how many connect or register at
    // once.
    void Want(std::size_t count) {
        wanted_ = std::min(count, connections_.size());
        frozen_ = false;
    }
    // Boxes: no more opens, and no box refused or closed comes back until the next Want, so that
    // what is measured next is the held boxes alone. Silent connections go on being reopened.
    void Freeze() {
        wanted_ = next_;
        frozen_ = role_ == Role::kBox;
    }
    void Inflight(int limit) { inflightLimit_ = limit; }
    void Reopen(bool reopen) { reopen_ = reopen; }
    // Boxes: a box that was refused (closed or answered otherwise before it was held) tries again
    // soon after, as boxes do; or not at all.
    void RetryRefused(bool retry) { retryRefused_ = retry; }
    // Every connection wanted has been opened and none is connecting or registering.
    bool Settled() const { return next_ >= wanted_ && inflight_ == 0; }
    bool IsHeld(std::size_t i) const { return connections_[i].state == kHeld; }
    std::uint32_t SourceOf(std::size_t i) const { return sources_[(first_ + i) % sources_.size()]; }

    // Sends the requests one after another, each after the previous one's answer; false unless
    // the box is held and idle.
    bool Ask(std::size_t i, std::vector<Request> requests);

    long held = 0;        // boxes registered and connected; silent and trickling ones open
    long opened = 0;      // connect attempts
    long failed = 0;      // attempts refused, closed or answered otherwise before they were held
    long closed = 0;      // held or open connections the service closed
    long answered = 0;    // requests answered "#111"
    long refused = 0;     // requests answered otherwise
    long unanswered = 0;  // requests whose connection was closed before the answer
    std::vector<double> latencyMs[4];
    const char* stoppedBy = nullptr;  // the guard's reason, when it held back an open

private:
    friend class Loop;
    struct Connection {
        int fd = -1;
        State state = kClosed;
        std::uint8_t got = 0;
        char answer[6] = {};
        std::uint32_t trickleAt = 0;  // ms of the loop's clock of its next byte
    };
    static_assert(sizeof(Connection) <= 16);
    struct InFlight {
        std::vector<Request> requests;
        std::size_t next = 0;
        std::size_t sent = 0;  // bytes of the current request
        Clock::time_point start;
    };

    void Open(std::size_t i);
    void Fail(std::size_t i);
    void OnEvent(std::size_t i, std::uint32_t events);
    void OnAnswer(std::size_t i, bool ok);
    bool SendCurrent(std::size_t i);
    void Pump(Clock::time_point now, std::uint32_t nowMs);

    Role role_;
    std::uint16_t port_;
    std::vector<std::uint32_t> sources_;
    std::vector<Connection> connections_;
    std::size_t first_;
    std::string serialPrefix_;
    std::size_t wanted_ = 0;
    std::size_t next_ = 0;  // the next connection never opened
    int inflight_ = 0;
    int inflightLimit_ = 1000;
    bool frozen_ = false;
    bool reopen_ = false;  // a held box or trickling client that was closed comes back
    bool retryRefused_ = true;
    std::deque<std::pair<Clock::time_point, std::size_t>> retry_;
    std::unordered_map<std::size_t, InFlight> asking_;
    std::size_t trickleCursor_ = 0;
    Loop* loop_ = nullptr;
    std::uint64_t id_ = 0;
    Guard* guard_ = nullptr;
};

class Loop {
public:
    explicit Loop(Guard* guard = nullptr) : epoll_(::epoll_create1(EPOLL_CLOEXEC)), guard_(guard) {}
    ~Loop() {
        for (Fleet* f : fleets_) {
            for (Fleet::Connection& c : f->connections_) {
                if (c.fd >= 0) ::close(c.fd);
                c.fd = -1;
            }
        }
        ::close(epoll_);
    }
    void Add(Fleet& f) {
        f.loop_ = this;
        f.id_ = fleets_.size();
        f.guard_ = guard_;
        fleets_.push_back(&f);
    }
    // One wait of at most `ms` and what it brought; then every fleet opens what it may.
    void Poll(int ms) {
        const int n = ::epoll_wait(epoll_, events_, kEvents, ms);
        for (int k = 0; k < n; ++k) {
            Fleet* f = fleets_[events_[k].data.u64 >> 40];
            f->OnEvent(events_[k].data.u64 & ((1ULL << 40) - 1), events_[k].events);
        }
        const Clock::time_point now = Clock::now();
        const auto ms32 = static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count());
        for (Fleet* f : fleets_) f->Pump(now, ms32);
    }
    // Polls until `done` or `seconds` pass; false on the time-out.
    template <class Done>
    bool RunUntil(Done done, double seconds) {
        const auto end = Clock::now() + std::chrono::duration<double>(seconds);
        while (!done()) {
            if (Clock::now() >= end) return false;
            Poll(10);
        }
        return true;
    }
    int epoll() const { return epoll_; }

private:
    static constexpr int kEvents = 4096;
    int epoll_;
    Guard* guard_;
    std::vector<Fleet*> fleets_;
    epoll_event events_[kEvents];
    Clock::time_point start_ = Clock::now();
};

inline void Fleet::Open(std::size_t i) {
    Connection& c = connections_[i];
    ++opened;
    c.got = 0;
    c.fd = OpenFrom(SourceOf(i), port_);
    if (c.fd < 0) {
        ++failed;
        c.state = kClosed;
        retry_.emplace_back(Clock::now() + std::chrono::milliseconds(200), i);
        return;
    }
    c.state = kConnecting;
    ++inflight_;
    epoll_event e{};
    e.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
    e.data.u64 = (id_ << 40) | i;
    ::epoll_ctl(loop_->epoll(), EPOLL_CTL_ADD, c.fd, &e);
}

inline void Fleet::Fail(std::size_t i) {
    Connection& c = connections_[i];
    if (c.state == kConnecting || c.state == kRegistering) --inflight_;
    const bool wasUp = c.state == kHeld || c.state == kAsking || c.state == kOpen;
    if (wasUp) {
        --held;
        ++closed;
    } else {
        ++failed;
    }
    if (c.state == kAsking) {
        const InFlight& f = asking_[i];
        unanswered += static_cast<long>(f.requests.size() - f.next);
        asking_.erase(i);
    }
    ::epoll_ctl(loop_->epoll(), EPOLL_CTL_DEL, c.fd, nullptr);
    ::close(c.fd);
    c.fd = -1;
    c.state = kClosed;
    // A flood's connection comes back at once; a box that was refused soon after, as boxes do.
    if (role_ == Role::kSilent) {
        retry_.emplace_back(Clock::now(), i);
    } else if (reopen_ || (!wasUp && retryRefused_)) {
        retry_.emplace_back(Clock::now() + std::chrono::milliseconds(200), i);
    }
}

inline bool Fleet::Ask(std::size_t i, std::vector<Request> requests) {
    Connection& c = connections_[i];
    if (c.state != kHeld || requests.empty()) return false;
    InFlight& f = asking_[i];
    f.requests = std::move(requests);
    f.next = 0;
    f.sent = 0;
    f.start = Clock::now();
    c.state = kAsking;
    c.got = 0;
    if (!SendCurrent(i)) Fail(i);
    return true;
}

// Sends what the socket takes of the current request; asks for room when some is left.
inline bool Fleet::SendCurrent(std::size_t i) {
    Connection& c = connections_[i];
    InFlight& f = asking_[i];
    const std::string& bytes = f.requests[f.next].bytes;
    while (f.sent < bytes.size()) {
        const ssize_t n =
            ::send(c.fd, bytes.data() + f.sent, bytes.size() - f.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) return false;
        f.sent += static_cast<std::size_t>(n);
    }
    epoll_event e{};
    e.events = EPOLLIN | EPOLLRDHUP | (f.sent < bytes.size() ? EPOLLOUT : 0u);
    e.data.u64 = (id_ << 40) | i;
    ::epoll_ctl(loop_->epoll(), EPOLL_CTL_MOD, c.fd, &e);
    return true;
}

inline void Fleet::OnAnswer(std::size_t i, bool ok) {
    Connection& c = connections_[i];
    if (c.state == kRegistering) {
        if (!ok) {
            Fail(i);
            return;
        }
        --inflight_;
        c.state = kHeld;
        ++held;
        return;
    }
    if (c.state != kAsking) return;
    InFlight& f = asking_[i];
    latencyMs[f.requests[f.next].kind].push_back(
        std::chrono::duration<double, std::milli>(Clock::now() - f.start).count());
    ok ? ++answered : ++refused;
    if (++f.next == f.requests.size()) {
        asking_.erase(i);
        c.state = kHeld;
        return;
    }
    f.sent = 0;
    f.start = Clock::now();
    if (!SendCurrent(i)) Fail(i);
}

inline void Fleet::OnEvent(std::size_t i, std::uint32_t events) {
    Connection& c = connections_[i];
    if (c.fd < 0) return;
    if (c.state == kConnecting && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0) {
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0 || (events & (EPOLLERR | EPOLLHUP)) != 0) {
            Fail(i);
            return;
        }
        epoll_event e{};
        e.events = EPOLLIN | EPOLLRDHUP;
        e.data.u64 = (id_ << 40) | i;
        ::epoll_ctl(loop_->epoll(), EPOLL_CTL_MOD, c.fd, &e);
        if (role_ == Role::kBox) {
            const std::string line = "ZOLI:REG Pelmora,stb," + Serial(i) + ",STB-1.0\r\n";
            if (::send(c.fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
                static_cast<ssize_t>(line.size())) {
                Fail(i);
                return;
            }
            c.state = kRegistering;
        } else {
            --inflight_;
            c.state = kOpen;
            ++held;
            c.trickleAt = 0;
        }
        return;
    }
    if (c.state == kAsking && (events & EPOLLOUT) != 0 && !SendCurrent(i)) {
        Fail(i);
        return;
    }
    if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) == 0) return;
    char buffer[64];
    const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
        Fail(i);
        return;
    }
    // Answers are six bytes: "#111\r\n" or "#110\r\n".
    for (ssize_t k = 0; k < n && c.fd >= 0; ++k) {
        c.answer[c.got++] = buffer[k];
        if (c.got < 6) continue;
        c.got = 0;
        OnAnswer(i, std::memcmp(c.answer, "#111\r\n", 6) == 0);
    }
}

inline void Fleet::Pump(Clock::time_point now, std::uint32_t nowMs) {
    while (!frozen_ && !retry_.empty() && retry_.front().first <= now && inflight_ < inflightLimit_) {
        if (guard_ != nullptr && (stoppedBy = guard_->Check()) != nullptr) break;
        const std::size_t i = retry_.front().second;
        retry_.pop_front();
        if (connections_[i].state == kClosed) Open(i);
    }
    while (next_ < wanted_ && inflight_ < inflightLimit_) {
        if (guard_ != nullptr && (stoppedBy = guard_->Check()) != nullptr) break;
        Open(next_++);
    }
    if (role_ != Role::kTrickle || next_ == 0) return;
    // One byte from each open connection every 5 s, spread over the 5 s; never a line end.
    const std::size_t perMs = next_ / 5000 + 1;
    for (std::size_t k = 0; k < next_ && k < perMs * 20; ++k) {
        const std::size_t i = trickleCursor_;
        trickleCursor_ = (trickleCursor_ + 1) % next_;
        Connection& c = connections_[i];
        if (c.state != kOpen) continue;
        if (c.trickleAt == 0) c.trickleAt = nowMs + 1 + static_cast<std::uint32_t>(i % 5000);
        if (c.trickleAt > nowMs) continue;
        c.trickleAt = nowMs + 5000;
        if (::send(c.fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) Fail(i);
    }
}

// Opens the fleet's connections until `target` are held: null once they are, else why it stopped
// (the guard held back its opens for 5 s, or none was held for `stallSeconds`).
inline const char* GrowTo(Loop& loop, Fleet& f, long target, double stallSeconds) {
    f.Want(static_cast<std::size_t>(target));
    long last = f.held;
    auto progress = Clock::now();
    while (f.held < target) {
        loop.Poll(10);
        if (f.held != last) {
            last = f.held;
            progress = Clock::now();
        }
        const double still = SecondsSince(progress);
        if (f.stoppedBy != nullptr && still > 5) return f.stoppedBy;
        if (still > stallSeconds) return "none held for the stall seconds";
    }
    return nullptr;
}

}  // namespace fleet
