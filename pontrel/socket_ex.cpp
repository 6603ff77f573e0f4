#include "socket_ex.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "common/ipv4_text.h"
#include "tick.h"

namespace {
std::atomic<int> g_nextSocketId{1};

// splice() has no MSG_NOSIGNAL: a peer gone in the middle of one must give EPIPE to this thread,
// not end the process.
void BlockBrokenPipeSignal() {
    thread_local bool blocked = false;
    if (blocked) return;
    sigset_t broken;
    sigemptyset(&broken);
    sigaddset(&broken, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &broken, nullptr);
    blocked = true;
}
}  // namespace

CSocketEx::CSocketEx() : m_nId(g_nextSocketId.fetch_add(1, std::memory_order_relaxed)) {
    m_dwLastActivity = m_dwLastSendProgress = GetTickCount();
}

CSocketEx::~CSocketEx() {
    if (m_hSocket >= 0) ::close(m_hSocket);
}

bool CSocketEx::Close() {
    if (m_hSocket < 0) return true;
    int handle = m_hSocket;
    m_hSocket = -1;
    // Closing the descriptor takes it out of the monitor's epoll set too.
    m_nPolledHandle = -1;
    // On Linux the descriptor is gone even when close reports an error, so it is not put back.
    ::close(handle);
    return true;
}

void CSocketEx::Abort() {
    if (m_hSocket < 0) return;
    linger reset{1, 0};
    ::setsockopt(m_hSocket, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    Close();
}

bool CSocketEx::Accept(CSocketEx& listener) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    int handle = ::accept4(listener.m_hSocket, reinterpret_cast<sockaddr*>(&peer), &length,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (handle < 0) return false;
    int previous = m_hSocket;
    m_hSocket = handle;
    m_nPolledHandle = -1;
    if (previous >= 0) ::close(previous);
    return true;
}

bool CSocketEx::StartConnect(const char* host, uint16_t port, bool& inProgress) {
    inProgress = false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    std::uint32_t ip = 0;
    // The same strict reading as the request's: the address connected to is the one its text says.
    if (!common::ParseDottedIpv4(host, &ip)) return false;
    address.sin_addr.s_addr = htonl(ip);
    if (::connect(m_hSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return true;
    if (errno == EINPROGRESS) {
        inProgress = true;
        return true;
    }
    return false;
}

bool CSocketEx::FinishConnect() {
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(m_hSocket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return false;
    return error == 0;
}

bool CSocketEx::SetNonBlocking() {
    int flags = ::fcntl(m_hSocket, F_GETFL, 0);
    if (flags < 0) return false;
    return ::fcntl(m_hSocket, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool CSocketEx::SetKeepAlive() {
    int on = 1;
    if (::setsockopt(m_hSocket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) return false;
    // First probe after 10 s of silence, then every 5 s; the system's probe count stays.
    int idle = 10, interval = 5;
    if (::setsockopt(m_hSocket, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0) return false;
    return ::setsockopt(m_hSocket, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0;
}

bool CSocketEx::SetNoDelay() {
    int on = 1;
    return ::setsockopt(m_hSocket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

bool CSocketEx::SetReportWaiting() {
    int on = 1;
    return ::setsockopt(m_hSocket, IPPROTO_TCP, TCP_INQ, &on, sizeof on) == 0;
}

bool CSocketEx::SetUnsentLimit(int bytes) {
    return ::setsockopt(m_hSocket, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes) == 0;
}

ssize_t CSocketEx::Receive(void* buffer, size_t length, int& waitingAfter) {
    waitingAfter = -1;
    iovec piece{buffer, length};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t got = ::recvmsg(m_hSocket, &message, MSG_DONTWAIT);
    if (got < 0) return got;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c))
        if (c->cmsg_level == IPPROTO_TCP && c->cmsg_type == TCP_CM_INQ &&
            c->cmsg_len >= CMSG_LEN(sizeof(int)))
            std::memcpy(&waitingAfter, CMSG_DATA(c), sizeof(int));
    return got;
}

bool CSocketEx::Send(const void* data, size_t length) {
    iovec one{const_cast<void*>(data), length};
    return SendPieces(&one, 1);
}

bool CSocketEx::SendPieces(const iovec* pieces, int count) {
    size_t length = 0;
    for (int i = 0; i < count; ++i) length += pieces[i].iov_len;
    if (length == 0) return !m_bSendFailed;
    if (m_bSendFailed || m_hSocket < 0) return false;
    m_dwLastActivity = GetTickCount();
    size_t sent = 0;
    if (!HasPendingOutput()) {
        while (sent < length) {
            ssize_t n;
            if (count == 1) {
                n = ::send(m_hSocket, static_cast<const uint8_t*>(pieces[0].iov_base) + sent, length - sent,
                           MSG_NOSIGNAL);
            } else {
                // The pieces from the first byte not sent yet.
                iovec rest[kMaxSendPieces];
                int n_rest = 0;
                size_t skip = sent;
                for (int i = 0; i < count && n_rest < kMaxSendPieces; ++i) {
                    if (skip >= pieces[i].iov_len) {
                        skip -= pieces[i].iov_len;
                        continue;
                    }
                    rest[n_rest].iov_base = static_cast<uint8_t*>(pieces[i].iov_base) + skip;
                    rest[n_rest++].iov_len = pieces[i].iov_len - skip;
                    skip = 0;
                }
                msghdr message{};
                message.msg_iov = rest;
                message.msg_iovlen = static_cast<size_t>(n_rest);
                n = ::sendmsg(m_hSocket, &message, MSG_NOSIGNAL);
            }
            if (n > 0) {
                sent += static_cast<size_t>(n);
                m_dwLastSendProgress = m_dwLastActivity;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            m_bSendFailed = true;
            return false;
        }
        if (sent == length) return true;
    }
    // What the kernel did not take waits, in order, behind what waits already.
    size_t skip = sent;
    for (int i = 0; i < count; ++i) {
        if (skip >= pieces[i].iov_len) {
            skip -= pieces[i].iov_len;
            continue;
        }
        if (!m_pending.Append(static_cast<const uint8_t*>(pieces[i].iov_base) + skip,
                              pieces[i].iov_len - skip)) {
            // Bytes that cannot be kept would leave a gap in the stream: the connection is broken.
            m_bSendFailed = true;
            return false;
        }
        skip = 0;
    }
    return true;
}

bool CSocketEx::SendHeaderAndPipe(const uint8_t* header, size_t headerLength, int pipeRead, size_t length,
                                  bool& pipeBroken) {
    pipeBroken = false;
    m_dwLastActivity = GetTickCount();
    bool failed = m_bSendFailed || m_hSocket < 0;
    size_t headerSent = 0;
    if (!failed && !HasPendingOutput()) {
        BlockBrokenPipeSignal();
        // The header waits for the payload behind it (MSG_MORE), so both leave in one segment.
        while (headerSent < headerLength) {
            const ssize_t n =
                ::send(m_hSocket, header + headerSent, headerLength - headerSent, MSG_NOSIGNAL | MSG_MORE);
            if (n > 0) {
                headerSent += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            failed = true;
            break;
        }
        while (!failed && headerSent == headerLength && length > 0) {
            const ssize_t n =
                ::splice(pipeRead, nullptr, m_hSocket, nullptr, length, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (n > 0) {
                length -= static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            failed = true;
        }
        if (headerSent > 0) m_dwLastSendProgress = m_dwLastActivity;
    }
    if (failed) m_bSendFailed = true;
    // The rest waits here, in order, behind what waits already; after a failure it is dropped.
    if (!failed && !m_pending.Append(header + headerSent, headerLength - headerSent))
        failed = m_bSendFailed = true;
    while (length > 0) {
        uint8_t* into = nullptr;
        size_t room = length;
        uint8_t discard[4096];
        if (!failed && m_pending.EnsureWritable(length)) {
            into = m_pending.BeginWrite();
        } else {
            failed = m_bSendFailed = true;
            into = discard;
            room = std::min(length, sizeof discard);
        }
        const ssize_t n = ::read(pipeRead, into, room);
        if (n > 0) {
            if (!failed) m_pending.HasWritten(static_cast<size_t>(n));
            length -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        pipeBroken = true;
        m_bSendFailed = true;
        return false;
    }
    return !failed;
}

bool CSocketEx::HasUnsentBytes() const { return HasPendingOutput() || QueuedInKernel() > 0; }

uint32_t CSocketEx::QueuedInKernel() const {
    int queued = 0;
    if (m_hSocket < 0 || ::ioctl(m_hSocket, SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
    return static_cast<uint32_t>(queued);
}

bool CSocketEx::FlushPending() {
    if (m_bSendFailed || m_hSocket < 0) return false;
    while (HasPendingOutput()) {
        ssize_t n = ::send(m_hSocket, m_pending.Peek(), m_pending.ReadableBytes(), MSG_NOSIGNAL);
        if (n > 0) {
            m_pending.Retrieve(static_cast<size_t>(n));
            m_dwLastActivity = m_dwLastSendProgress = GetTickCount();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        m_bSendFailed = true;
        return false;
    }
    // Give back the memory of a large burst; keep a small block for the next one.
    if (!HasPendingOutput() && m_pending.Capacity() > 1 << 20) m_pending.Release();
    return true;
}
