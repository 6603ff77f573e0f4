#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>

#include "platform/clock.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// poll() on one descriptor, retried on EINTR with the time that is left. A readable `wake`
// descriptor ends the wait as the time-out does. With `wakeMask` the wait lets in the signals that
// mask leaves open, and a signal ends it (-1, EINTR).
int PollOne(int fd, short events, int timeoutMs, short& revents, int wake = -1,
            const sigset_t* wakeMask = nullptr) {
    pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        const nfds_t count = wake >= 0 ? 2 : 1;
        int n;
        if (wakeMask != nullptr) {
            const int left = MsUntil(deadline);
            const timespec limit{left / 1000, static_cast<long>(left % 1000) * 1000000L};
            n = ::ppoll(p, count, timeoutMs < 0 ? nullptr : &limit, wakeMask);
            if (n < 0 && errno == EINTR) return -1;
        } else {
            n = ::poll(p, count, timeoutMs < 0 ? -1 : MsUntil(deadline));
        }
        if (n >= 0) {
            revents = p[0].revents;
            return revents != 0 ? 1 : 0;
        }
        if (errno != EINTR) return -1;
    }
}

// The signal that wakes a wakeable thread; its handler does nothing, the interrupted wait is the
// point. A standard signal, so wakes sent while the thread is busy elsewhere are one pending
// signal, not a queue. No socket here names an owner, so none raises SIGURG of its own.
int WakeSignal() { return SIGURG; }

extern "C" void OnWakeSignal(int) {}

// Set when the thread is made wakeable; its mask changes no more after that.
sigset_t& WaitMask() {
    thread_local sigset_t mask;
    return mask;
}

bool ParseIpv4(const char* ipv4, in_addr& out) {
    return ipv4 != nullptr && ::inet_pton(AF_INET, ipv4, &out) == 1;
}

}  // namespace

long SendAll(SocketHandle socket, const void* bytes, std::size_t length, int timeoutMs) {
    if (socket < 0) {
        errno = EBADF;
        return -1;
    }
    const char* p = static_cast<const char*>(bytes);
    std::size_t sent = 0;
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (sent < length) {
        ssize_t n = ::send(socket, p + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        int left = MsUntil(deadline);
        short revents = 0;
        if (left == 0 || PollOne(socket, POLLOUT, left, revents) == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        if (revents & (POLLERR | POLLNVAL)) {
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(socket, SOL_SOCKET, SO_ERROR, &err, &len);
            errno = err != 0 ? err : EPIPE;
            return -1;
        }
    }
    return static_cast<long>(length);
}

long SendSome(SocketHandle socket, const void* bytes, std::size_t length) {
    if (socket < 0) {
        errno = EBADF;
        return -1;
    }
    for (;;) {
        ssize_t n = ::send(socket, bytes, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

long ReceiveSome(SocketHandle socket, void* destination, std::size_t capacity, bool dontWait) {
    if (socket < 0) {
        errno = EBADF;
        return -1;
    }
    for (;;) {
        ssize_t n = ::recv(socket, destination, capacity, dontWait ? MSG_DONTWAIT : 0);
        if (n >= 0 || errno != EINTR) return static_cast<long>(n);
    }
}

SocketHandle OpenListener(const char* ipv4, std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (!ParseIpv4(ipv4, addr.sin_addr)) return kInvalidSocket;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return kInvalidSocket;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, kListenBacklog) != 0) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        return kInvalidSocket;
    }
    return fd;
}

std::uint16_t GetLocalPort(SocketHandle socket) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET)
        return 0;
    return ntohs(addr.sin_port);
}

SocketHandle AcceptConnection(SocketHandle listener, std::string* peerIp) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    int fd;
    do {
        fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return kInvalidSocket;
    if (peerIp != nullptr) {
        char text[INET_ADDRSTRLEN] = {};
        if (addr.sin_family == AF_INET &&
            ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text) != nullptr) {
            *peerIp = text;
        } else {
            peerIp->clear();
        }
    }
    return fd;
}

SocketHandle ConnectWithTimeout(const char* ipv4, std::uint16_t port, int timeoutMs, int wake) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (!ParseIpv4(ipv4, addr.sin_addr)) {
        errno = EINVAL;
        return kInvalidSocket;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return kInvalidSocket;
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (rc != 0 && errno != EINPROGRESS && errno != EINTR) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        return kInvalidSocket;
    }
    if (rc != 0) {
        short revents = 0;
        int n = PollOne(fd, POLLOUT, timeoutMs, revents, wake);
        int err = 0;
        socklen_t len = sizeof err;
        if (n <= 0) {
            err = n == 0 ? ETIMEDOUT : errno;
        } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
            err = errno;
        }
        if (err != 0) {
            ::close(fd);
            errno = err;
            return kInvalidSocket;
        }
    }
    SetNonBlocking(fd, false);
    return fd;
}

bool SetNonBlocking(SocketHandle socket, bool nonBlocking) {
    int flags = ::fcntl(socket, F_GETFL, 0);
    if (flags < 0) return false;
    flags = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return ::fcntl(socket, F_SETFL, flags) == 0;
}

bool SetKeepAlive(SocketHandle socket, int idleMs, int intervalMs) {
    int one = 1;
    int idle = idleMs / 1000 > 0 ? idleMs / 1000 : 1;
    int interval = intervalMs / 1000 > 0 ? intervalMs / 1000 : 1;
    int count = 10;  // the probe count that Windows uses and does not let one set
    bool ok = ::setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) == 0;
    ok = ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0 && ok;
    ok = ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0 && ok;
    ok = ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) == 0 && ok;
    return ok;
}

void ShutdownSocket(SocketHandle socket) {
    if (socket >= 0) ::shutdown(socket, SHUT_RDWR);
}

void CloseSocket(SocketHandle& socket) {
    if (socket >= 0) ::close(socket);
    socket = kInvalidSocket;
}

namespace {

SocketEventResult WaitOn(SocketHandle socket, bool isListener, int timeoutMs, bool wantWrite, int wake,
                         const sigset_t* wakeMask) {
    SocketEventResult result;
    short revents = 0;
    wantWrite = wantWrite && !isListener;
    // poll() ignores a negative descriptor, so an endpoint without a socket simply times out.
    int n = PollOne(socket, POLLIN | (isListener ? 0 : POLLRDHUP) | (wantWrite ? POLLOUT : 0), timeoutMs,
                    revents, wake, wakeMask);
    if (n < 0) {
        result.event = SocketEvent::kFailed;
        result.error = errno;
        return result;
    }
    if (n == 0) return result;
    if (revents & POLLNVAL) {
        result.event = SocketEvent::kFailed;
        result.error = EBADF;
        return result;
    }
    if (isListener) {
        result.event = (revents & POLLIN) ? SocketEvent::kAccept : SocketEvent::kFailed;
        return result;
    }
    result.writable = wantWrite && (revents & POLLOUT) != 0;
    // Room to send alone is no event of the connection.
    if (!(revents & (POLLIN | POLLRDHUP | POLLERR | POLLHUP))) return result;
    if ((revents & POLLERR) && !(revents & POLLIN)) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(socket, SOL_SOCKET, SO_ERROR, &err, &len);
        result.event = SocketEvent::kClose;
        result.error = err;
        return result;
    }
    // Data with no hang-up beside it is a read event: only a close needs the look below.
    if ((revents & POLLIN) && !(revents & (POLLRDHUP | POLLHUP | POLLERR))) {
        result.event = SocketEvent::kRead;
        return result;
    }
    // Data that is still queued before a close is read first; the close shows once it is drained.
    char probe;
    ssize_t peeked;
    do {
        peeked = ::recv(socket, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (peeked < 0 && errno == EINTR);
    if (peeked > 0) {
        result.event = SocketEvent::kRead;
    } else if (peeked == 0) {
        result.event = SocketEvent::kClose;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        result.event = SocketEvent::kTimeout;
    } else {
        result.event = SocketEvent::kClose;
        result.error = errno;
    }
    return result;
}

}  // namespace

SocketEventResult WaitSocketEvent(SocketHandle socket, bool isListener, int timeoutMs, bool wantWrite,
                                  int wake) {
    return WaitOn(socket, isListener, timeoutMs, wantWrite, wake, nullptr);
}

WakeableThread PrepareWakeableThread() {
    static std::once_flag installed;
    std::call_once(installed, [] {
        struct sigaction action {};
        action.sa_handler = OnWakeSignal;
        sigemptyset(&action.sa_mask);
        // No SA_RESTART: the wait it cuts short is to return.
        ::sigaction(WakeSignal(), &action, nullptr);
    });
    sigset_t wake;
    sigemptyset(&wake);
    sigaddset(&wake, WakeSignal());
    pthread_sigmask(SIG_BLOCK, &wake, nullptr);
    // The mask of the thread's socket waits: its own, with the wake let in.
    pthread_sigmask(SIG_BLOCK, nullptr, &WaitMask());
    sigdelset(&WaitMask(), WakeSignal());
    static_assert(sizeof(pthread_t) <= sizeof(unsigned long));
    return WakeableThread{static_cast<unsigned long>(pthread_self()), static_cast<int>(::getpid()),
                          static_cast<int>(::gettid())};
}

// The caller guarantees that the thread runs (WakeThread's rule), so its kernel id names it: one
// system call, where pthread_kill takes four.
void WakeThread(WakeableThread thread) {
    ::syscall(SYS_tgkill, thread.processId, thread.kernelId, WakeSignal());
}

bool IsCurrentThread(WakeableThread thread) {
    return pthread_equal(static_cast<pthread_t>(thread.handle), pthread_self()) != 0;
}

SocketEventResult WaitSocketEventOrWake(SocketHandle socket, int timeoutMs, bool wantWrite) {
    return WaitOn(socket, false, timeoutMs, wantWrite, -1, &WaitMask());
}

bool ConnectionGone(SocketHandle socket, int& error) {
    error = 0;
    pollfd entry{};
    entry.fd = socket;
    entry.events = 0;  // hang-up and error are reported whatever is asked for
    int n;
    do {
        n = ::poll(&entry, 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0 || !(entry.revents & (POLLERR | POLLHUP | POLLNVAL))) return false;
    if (entry.revents & POLLNVAL) {
        error = EBADF;
        return true;
    }
    socklen_t length = sizeof error;
    ::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length);
    return true;
}

bool IsNetworkInterfaceUp() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    bool up = false;
    for (ifaddrs* a = list; a != nullptr && !up; a = a->ifa_next) {
        if (a->ifa_addr == nullptr) continue;
        int family = a->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        unsigned flags = a->ifa_flags;
        up = (flags & IFF_UP) && (flags & IFF_RUNNING) && !(flags & IFF_LOOPBACK);
    }
    ::freeifaddrs(list);
    return up;
}

}  // namespace platform
