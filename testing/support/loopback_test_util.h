// Loopback helpers for the relay's tests: plain sockets, a client's WebSocket bytes, and small
// targets (echo, sink) that run on threads of their own.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client_frame_test_util.h"

namespace loopback {

// Every wait in the tests is bounded by this, so a fault fails a test instead of hanging it.
constexpr int kWaitMs = 10000;

inline int Listen(uint16_t& port, int backlog = 16) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

// A port held from its choice until the holder goes: a socket bound to it on every address with
// SO_REUSEADDR that never listens. The kernel gives it to no other socket, yet the relay's
// listener (SO_REUSEADDR too) binds it beside the holder; while nothing listens, a connect to it
// is refused.
class HeldPort {
public:
    HeldPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t len = sizeof a;
        if (fd_ >= 0 && ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
            ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
    }
    ~HeldPort() {
        if (fd_ >= 0) ::close(fd_);
    }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

inline int Connect(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline int AcceptOne(int listener, int timeoutMs = kWaitMs) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) return -1;
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// A connected pair of descriptors: `ours` is in non-blocking mode.
inline void ConnectedPair(int& ours, int& peer) {
    uint16_t port = 0;
    int listener = Listen(port);
    ours = Connect(port);
    peer = AcceptOne(listener);
    ::close(listener);
    ::fcntl(ours, F_SETFL, ::fcntl(ours, F_GETFL, 0) | O_NONBLOCK);
}

inline bool SendAll(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Sends `unit` again and again until the peer has taken nothing for half a second (its buffers are
// full: it reads nothing, or is held back); the last copy may stay cut. The socket is non-blocking
// afterwards.
inline void SendUntilHeldBack(int fd, const std::string& unit) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
    size_t at = 0;
    for (int quiet = 0; quiet < 50;) {
        ssize_t n = ::send(fd, unit.data() + at, unit.size() - at, MSG_NOSIGNAL);
        if (n > 0) {
            at = (at + static_cast<size_t>(n)) % unit.size();
            quiet = 0;
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return;
        ++quiet;
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 10);
    }
}

// Reads exactly `n` bytes; false on end of stream or when the wait runs out.
inline bool ReadExactly(int fd, size_t n, std::string& out, int timeoutMs = kWaitMs) {
    out.clear();
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[65536];
    while (out.size() < n) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
                .count());
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, left) != 1) return false;
        size_t want = n - out.size() < sizeof buffer ? n - out.size() : sizeof buffer;
        ssize_t got = ::recv(fd, buffer, want, 0);
        if (got <= 0) return false;
        out.append(buffer, static_cast<size_t>(got));
    }
    return true;
}

// Reads until the peer ends the stream; true when it did within the wait. `rest` gets what came before.
inline bool ReadToEnd(int fd, std::string& rest, int timeoutMs = kWaitMs) {
    rest.clear();
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[65536];
    for (;;) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
                .count());
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, left) != 1) return false;
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got == 0) return true;
        if (got < 0) return errno == ECONNRESET;
        rest.append(buffer, static_cast<size_t>(got));
    }
}

// True when nothing arrives (and the stream stays open) for `ms`.
inline bool StaysQuiet(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 0;
}

inline bool WaitFor(const std::function<bool()>& condition, int timeoutMs = kWaitMs) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The hixie-76 draft's example request, with its key bytes, for the relay resource given.
inline std::string Hixie76Request(const std::string& resource) {
    return "GET " + resource +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\nSec-WebSocket-Key2: 12998 5 Y3 1  "
           ".P00\r\n\r\n^n:ds[4U";
}

// A target on a thread of its own: each accepted connection is passed to `serve`.
class Target {
public:
    explicit Target(std::function<void(int)> serve) : m_serve(std::move(serve)) {
        m_listener = Listen(m_port);
        m_thread = std::thread([this] {
            while (!m_stop) {
                pollfd p{m_listener, POLLIN, 0};
                if (::poll(&p, 1, 20) != 1) continue;
                int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) continue;
                ++m_accepted;
                std::lock_guard<std::mutex> hold(m_lock);
                m_fds.push_back(fd);
                m_workers.emplace_back([this, fd] {
                    m_serve(fd);
                    ::close(fd);
                });
            }
        });
    }
    ~Target() {
        m_stop = true;
        m_thread.join();
        // Wakes workers that still wait for their peer; their descriptors close when they return.
        for (int fd : m_fds) ::shutdown(fd, SHUT_RDWR);
        for (auto& w : m_workers) w.join();
        ::close(m_listener);
    }
    uint16_t Port() const { return m_port; }
    int Accepted() const { return m_accepted; }
    std::atomic<bool> m_stop{false};

private:
    std::function<void(int)> m_serve;
    int m_listener = -1;
    uint16_t m_port = 0;
    std::atomic<int> m_accepted{0};
    std::mutex m_lock;
    std::vector<std::thread> m_workers;
    std::vector<int> m_fds;
    std::thread m_thread;
};

// Serves a connection by sending back what it reads, until the peer ends it.
inline void Echo(int fd, const std::atomic<bool>& stop) {
    char buffer[65536];
    while (!stop) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) != 1) continue;
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        if (!SendAll(fd, std::string(buffer, static_cast<size_t>(n)))) return;
    }
}

}  // namespace loopback
