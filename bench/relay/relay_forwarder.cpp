// The floor of the relay benchmark: a minimal forwarder that copies bytes between a client and a
// fixed TCP target, with no WebSocket framing at all. It is built as a relay on this machine is
// best built: a few epoll loops (one per core it may run on), non-blocking sockets,
// one shared read buffer per loop, and only the bytes that a peer could not take yet kept per
// connection (reading that side stops meanwhile). One thread accepts and hands the connections
// to the loops in turn. What it costs is the cost of moving the bytes.
//   relay_forwarder TARGET_PORT... [-loops N]
// Listens on 127.0.0.1, one port per target port given (each forwards to that target on
// 127.0.0.1), prints the listening ports in the same order on one line and runs until killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kReadBytes = 256 * 1024;

struct Listener {
    int fd = -1;
    std::uint16_t targetPort = 0;
};

struct Connection;

// One side of a forwarded connection: its socket and the bytes still to be sent on it.
struct Side {
    Connection* connection = nullptr;
    int fd = -1;
    std::uint32_t registered = 0;  // the epoll events asked for now
    std::vector<std::uint8_t> pending;
    std::size_t sent = 0;        // of pending
    bool ended = false;          // its peer ended the stream towards it and it has been passed on
    bool readEnded = false;      // end of stream read from this side
    bool shutAfterSend = false;  // pass the end on once pending is out
};

struct Connection {
    Side side[2];  // 0 the client, 1 the target
    bool connecting = true;
};

Side& Other(Side& s) {
    Connection* c = s.connection;
    return &s == &c->side[0] ? c->side[1] : c->side[0];
}

bool Pending(const Side& s) { return s.sent < s.pending.size(); }

class Loop {
public:
    Loop() : m_buffer(kReadBytes) { m_epoll = ::epoll_create1(EPOLL_CLOEXEC); }

    void Run() {
        epoll_event events[256];
        for (;;) {
            int n = ::epoll_wait(m_epoll, events, 256, -1);
            for (int i = 0; i < n; ++i) {
                // A side freed earlier in this batch has its slot cleared.
                if (!events[i].data.ptr) continue;
                Handle(*static_cast<Side*>(events[i].data.ptr), events[i].events);
                if (m_freed) Forget(events + i + 1, n - i - 1);
            }
        }
    }

    // On the accepting thread: the new connection's sockets join this loop's set, which is all
    // that the loop's thread needs to take them over.
    void Adopt(int client, int target) {
        auto* conn = new Connection;
        conn->side[0].connection = conn->side[1].connection = conn;
        conn->side[0].fd = client;
        conn->side[1].fd = target;
        // The client waits until the target is connected; once the target is in the set, the
        // loop may act on the connection at once, so this thread touches it no more.
        Register(conn->side[0], 0);
        Register(conn->side[1], EPOLLOUT);
    }

private:
    void Register(Side& s, std::uint32_t events) {
        epoll_event e{};
        e.events = events;
        e.data.ptr = &s;
        ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, s.fd, &e);
        s.registered = events;
    }

    void Want(Side& s, std::uint32_t events) {
        if (events == s.registered) return;
        epoll_event e{};
        e.events = events;
        e.data.ptr = &s;
        ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, s.fd, &e);
        s.registered = events;
    }

    // Reading a side is asked for while its peer has nothing waiting; writing while it has.
    void Update(Side& s) {
        Side& o = Other(s);
        std::uint32_t events = 0;
        if (!s.readEnded && !Pending(o)) events |= EPOLLIN;
        if (Pending(s)) events |= EPOLLOUT;
        Want(s, events);
    }

    void Handle(Side& s, std::uint32_t events) {
        Connection* c = s.connection;
        if (c->connecting) {
            int error = 0;
            socklen_t length = sizeof error;
            if ((events & (EPOLLERR | EPOLLHUP)) ||
                ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
                return Free(c);
            c->connecting = false;
            Update(c->side[0]);
            Update(c->side[1]);
            return;
        }
        if ((events & EPOLLOUT) && Pending(s) && !Flush(s)) return Free(c);
        if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
            if (!Pending(Other(s)) && !s.readEnded && !Read(s)) return Free(c);
            if ((events & EPOLLERR) && !(events & EPOLLIN)) return Free(c);
        }
        if (c->side[0].readEnded && c->side[1].readEnded && !Pending(c->side[0]) && !Pending(c->side[1]))
            return Free(c);
        Update(c->side[0]);
        Update(c->side[1]);
    }

    bool Read(Side& s) {
        Side& o = Other(s);
        for (int pieces = 0; pieces < 4; ++pieces) {
            ssize_t n = ::recv(s.fd, m_buffer.data(), m_buffer.size(), 0);
            if (n == 0) {
                s.readEnded = true;
                if (Pending(o))
                    o.shutAfterSend = true;
                else
                    ::shutdown(o.fd, SHUT_WR);
                return true;
            }
            if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
            std::size_t sent = 0;
            while (sent < static_cast<std::size_t>(n)) {
                ssize_t w =
                    ::send(o.fd, m_buffer.data() + sent, static_cast<std::size_t>(n) - sent, MSG_NOSIGNAL);
                if (w > 0) {
                    sent += static_cast<std::size_t>(w);
                    continue;
                }
                if (w < 0 && errno == EINTR) continue;
                if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                return false;
            }
            if (sent < static_cast<std::size_t>(n)) {
                o.pending.assign(m_buffer.data() + sent, m_buffer.data() + n);
                o.sent = 0;
                return true;  // this side waits until the peer has taken them
            }
            if (static_cast<std::size_t>(n) < m_buffer.size()) return true;
        }
        return true;
    }

    bool Flush(Side& s) {
        while (Pending(s)) {
            ssize_t w = ::send(s.fd, s.pending.data() + s.sent, s.pending.size() - s.sent, MSG_NOSIGNAL);
            if (w > 0) {
                s.sent += static_cast<std::size_t>(w);
                continue;
            }
            if (w < 0 && errno == EINTR) continue;
            if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            return false;
        }
        s.pending.clear();
        s.sent = 0;
        if (s.shutAfterSend) ::shutdown(s.fd, SHUT_WR);
        return true;
    }

    void Free(Connection* c) {
        for (Side& s : c->side) {
            ::close(s.fd);
            m_gone.push_back(&s);
        }
        m_freed = true;
        delete c;
    }

    // Events of this batch for sides that are gone are dropped.
    void Forget(epoll_event* rest, int count) {
        for (int i = 0; i < count; ++i)
            for (Side* g : m_gone)
                if (rest[i].data.ptr == g) rest[i].data.ptr = nullptr;
        m_gone.clear();
        m_freed = false;
    }

    int m_epoll = -1;
    std::vector<std::uint8_t> m_buffer;
    std::vector<Side*> m_gone;
    bool m_freed = false;
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<Listener*> listeners;
    // One loop for each core the process may run on (as Pontrel has one poll thread for each).
    cpu_set_t cores;
    CPU_ZERO(&cores);
    unsigned loops = ::sched_getaffinity(0, sizeof cores, &cores) == 0
                         ? static_cast<unsigned>(CPU_COUNT(&cores))
                         : std::thread::hardware_concurrency();
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-loops") == 0 && i + 1 < argc) {
            loops = static_cast<unsigned>(std::atoi(argv[++i]));
            continue;
        }
        auto* l = new Listener;
        l->targetPort = static_cast<std::uint16_t>(std::atoi(argv[i]));
        l->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        int on = 1;
        ::setsockopt(l->fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(l->fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(l->fd, SOMAXCONN) != 0 ||
            ::getsockname(l->fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            std::perror("listen");
            return 1;
        }
        std::printf("%s%u", listeners.empty() ? "" : " ", ntohs(a.sin_port));
        listeners.push_back(l);
    }
    if (listeners.empty()) {
        std::fprintf(stderr, "usage: relay_forwarder TARGET_PORT... [-loops N]\n");
        return 2;
    }
    std::printf("\n");
    std::fflush(stdout);
    if (loops == 0) loops = 1;
    std::vector<Loop*> all;
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < loops; ++i) {
        all.push_back(new Loop);
        threads.emplace_back([loop = all.back()] { loop->Run(); });
    }
    std::vector<pollfd> waits;
    for (Listener* l : listeners) waits.push_back(pollfd{l->fd, POLLIN, 0});
    for (std::size_t next = 0;;) {
        if (::poll(waits.data(), waits.size(), -1) <= 0) continue;
        for (std::size_t i = 0; i < waits.size(); ++i) {
            if (!(waits[i].revents & POLLIN)) continue;
            for (;;) {
                int c = ::accept4(listeners[i]->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (c < 0) break;
                int t = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_port = htons(listeners[i]->targetPort);
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                if (t < 0 ||
                    (::connect(t, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS)) {
                    ::close(c);
                    if (t >= 0) ::close(t);
                    continue;
                }
                int on = 1;
                ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                ::setsockopt(t, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                all[next++ % all.size()]->Adopt(c, t);
            }
        }
    }
}
