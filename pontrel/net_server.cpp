#include "net_server.h"

#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <thread>

#include "tick.h"

namespace {

// One poll thread for each core the relay may run on: a process held to fewer cores (its
// affinity, as taskset or a unit's CPUAffinity= sets it) would only make its threads wait for one
// another there.
unsigned UsableCores() {
    cpu_set_t cores;
    CPU_ZERO(&cores);
    if (::sched_getaffinity(0, sizeof cores, &cores) == 0) {
        const int count = CPU_COUNT(&cores);
        if (count > 0) return static_cast<unsigned>(count);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

CNetServer::CNetServer() : PollThreads(UsableCores()) {}

CNetServer::~CNetServer() { CNetServer::Close(); }

bool CNetServer::Listen(uint16_t port) {
    Close();
    if (m_listenSocket.m_hSocket < 0) {
        m_listenSocket.m_hSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
        if (m_listenSocket.m_hSocket < 0) return false;
    }
    // Without it a restart soon after connections that the relay closed first would fail; a
    // port that another listener holds is still refused.
    int on = 1;
    ::setsockopt(m_listenSocket.m_hSocket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    socklen_t length = sizeof address;
    if (::bind(m_listenSocket.m_hSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listenSocket.m_hSocket, SOMAXCONN) != 0 || !m_listenSocket.SetNonBlocking() ||
        ::getsockname(m_listenSocket.m_hSocket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        m_listenSocket.Close();
        return false;
    }
    bool started = true;
    {
        std::lock_guard<std::mutex> hold(m_csMonitors);
        for (unsigned i = 0; i < std::max(1u, PollThreads) && started; ++i) {
            auto* monitor = new (std::nothrow) CMonitorSocket;
            if (!monitor) {
                started = false;
                break;
            }
            monitor->SetHandler(this);
            m_pool.push_back(monitor);
            m_monitors.push_back(monitor);
            started = monitor->StartThread();
        }
    }
    if (!started || !m_listenMonitor.StartThread()) {
        Close();
        return false;
    }
    m_wPort = ntohs(address.sin_port);
    return true;
}

void CNetServer::Close() {
    m_listenMonitor.StopThread(CMonitorSocket::kInfinite);
    m_listenSocket.Close();
    std::unique_lock<std::mutex> hold(m_csMonitors);
    while (!m_monitors.empty()) {
        CMonitorSocket* monitor = m_monitors.front();
        // Its thread may be waiting for the lock in a close path: let go and try again.
        if (!monitor->StopThread(10)) {
            hold.unlock();
            sched_yield();
            hold.lock();
            continue;
        }
        std::vector<CSocketEx*> sockets = monitor->m_sockets;
        std::vector<CSocketEx*> handedOver = monitor->TakeHandedOver();
        sockets.insert(sockets.end(), handedOver.begin(), handedOver.end());
        monitor->RemoveAll();
        delete monitor;
        for (CSocketEx* socket : sockets) {
            OnDiscard(socket);
            delete socket;
        }
        m_monitors.erase(m_monitors.begin());
    }
    m_pool.clear();
    m_nNextMonitor = 0;
    m_bAcceptPaused.store(false);
}

size_t CNetServer::MonitorCount() {
    std::lock_guard<std::mutex> hold(m_csMonitors);
    return m_monitors.size();
}

size_t CNetServer::SocketCount() {
    std::lock_guard<std::mutex> hold(m_csMonitors);
    size_t count = 0;
    for (CMonitorSocket* monitor : m_monitors) count += monitor->SocketCount();
    return count;
}

bool CNetServer::AddBeside(CSocketEx* beside, CSocketEx* socket) {
    std::lock_guard<std::mutex> hold(m_csMonitors);
    CMonitorSocket* monitor = beside->m_pMonitor;
    if (!monitor || std::find(m_monitors.begin(), m_monitors.end(), monitor) == m_monitors.end())
        return false;
    monitor->AddBeside(beside, socket);
    return true;
}

CMonitorSocket* CNetServer::LeastLoadedMonitor() {
    std::lock_guard<std::mutex> hold(m_csMonitors);
    if (m_pool.empty()) return nullptr;
    // Taking turns among the least loaded spreads a burst of connections evenly.
    CMonitorSocket* best = nullptr;
    for (size_t i = 0; i < m_pool.size(); ++i) {
        CMonitorSocket* monitor = m_pool[(m_nNextMonitor + i) % m_pool.size()];
        if (!best || monitor->SocketCount() < best->SocketCount()) best = monitor;
    }
    ++m_nNextMonitor;
    return best;
}

namespace {

// An accept that failed for want of a descriptor or memory: the connection is still queued, and
// the listener stays readable until something is freed.
bool OutOfResources(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

}  // namespace

void CNetServer::ResumeAccepting() {
    if (m_bAcceptPaused.exchange(false)) m_listenMonitor.RequestRefresh();
}

void CNetServer::AcceptPending() {
    m_bAcceptPaused.store(false);
    // Everything that waits in the queue, in one pass.
    for (;;) {
        CSocketEx* socket = new (std::nothrow) CSocketEx;
        bool accepted = socket && socket->Accept(m_listenSocket);
        if (!accepted && (!socket || OutOfResources(errno))) {
            // Polled on, the listener would report the queued connection again at once and the
            // thread would spin. Paused first, then tried once more: a socket freed in between
            // found the pause not yet set.
            m_bAcceptPaused.store(true);
            accepted = socket && socket->Accept(m_listenSocket);
            if (accepted) m_bAcceptPaused.store(false);
        }
        if (!accepted) {
            delete socket;
            return;
        }
        socket->SetKeepAlive();
        socket->SetNoDelay();
        CMonitorSocket* slot = nullptr;
        if (OnAccept(socket, &slot) == GiveUpConnection) {
            delete socket;
            delete slot;
            continue;
        }
        if (!slot) {
            CMonitorSocket* monitor = LeastLoadedMonitor();
            if (!monitor) {
                OnDiscard(socket);
                delete socket;
                continue;
            }
            monitor->Add(socket);
            continue;
        }
        // A monitor of the handler's own, with a poll thread of its own.
        slot->StopThread(CMonitorSocket::kInfinite);
        slot->SetHandler(this);
        slot->Add(socket);
        {
            std::lock_guard<std::mutex> hold(m_csMonitors);
            if (std::find(m_monitors.begin(), m_monitors.end(), slot) == m_monitors.end())
                m_monitors.push_back(slot);
        }
        if (slot->StartThread()) continue;
        // Nobody would ever serve it: end it now rather than leave the client hanging.
        {
            std::lock_guard<std::mutex> hold(m_csMonitors);
            m_monitors.erase(std::find(m_monitors.begin(), m_monitors.end(), slot));
        }
        OnClose(socket);
        slot->RemoveAll();
        delete slot;
        delete socket;
    }
}

bool CNetServer::CanReceive(CSocketEx*) { return true; }

short CNetServer::PollEvents(CSocketEx* socket) {
    if (socket == &m_listenSocket) return m_bAcceptPaused.load() ? 0 : POLLIN;
    if (socket->m_bLingering) return static_cast<short>(POLLIN | (socket->HasPendingOutput() ? POLLOUT : 0));
    short events = 0;
    if (!socket->m_bCloseRequested && CanReceive(socket)) events |= POLLIN;
    if (socket->HasPendingOutput()) events |= POLLOUT;
    return events;
}

uint32_t CNetServer::MsUntilCheck(CSocketEx* socket) {
    if (socket == &m_listenSocket) return m_bAcceptPaused.load() ? AcceptRetryMs : CMonitorSocket::kInfinite;
    uint32_t now = GetTickCount();
    if (socket->m_bLingering) {
        uint32_t spent = now - socket->m_dwLingerStart;
        return spent >= DrainTimeoutMs ? 0 : DrainTimeoutMs - spent;
    }
    if (socket->m_bCloseRequested) {
        if (!socket->m_bDraining) return 0;
        uint32_t spent = now - socket->m_dwDrainStart;
        return spent >= DrainTimeoutMs ? 0 : DrainTimeoutMs - spent;
    }
    if (IdleTimeoutMs == 0) return CMonitorSocket::kInfinite;
    uint32_t quiet = now - socket->m_dwLastActivity;
    // An OnIdle that keeps the connection without a new stamp is asked again each pass.
    return quiet >= IdleTimeoutMs ? 1 : IdleTimeoutMs - quiet;
}

void CNetServer::OnSocketEvent(CSocketEx* socket, bool readable, bool writable, bool error) {
    if (socket == &m_listenSocket) {
        // Readable, or the time to try again after a pause.
        if (readable || m_bAcceptPaused.load()) AcceptPending();
        return;
    }
    if (socket->m_bLingering) return Linger(socket, readable, writable);
    if (socket->m_bCloseRequested) {
        // Bytes already promised to this peer go out first, within a bounded time.
        if (socket->HasPendingOutput() && !socket->SendFailed()) {
            if (!socket->m_bDraining) {
                socket->m_bDraining = true;
                socket->m_dwDrainStart = GetTickCount();
            }
            if (writable && !socket->FlushPending()) return CloseConnection(socket);
            if (socket->HasPendingOutput()) {
                if (GetTickCount() - socket->m_dwDrainStart < DrainTimeoutMs) return;
                socket->m_bAbortOnClose = true;  // the peer has not taken them in time
            }
        }
        return CloseConnection(socket);
    }
    if (socket->SendFailed()) return CloseConnection(socket);
    if (writable && socket->HasPendingOutput() && !socket->FlushPending()) return CloseConnection(socket);

    if (readable) {
        if (CanReceive(socket)) {
            if (m_bReadUncounted) {
                if (OnReceive(socket, 0) == GiveUpConnection) return CloseConnection(socket);
            } else {
                int waiting = 0;
                if (::ioctl(socket->m_hSocket, FIONREAD, &waiting) != 0) waiting = 0;
                if (waiting <= 0) return CloseConnection(socket);
                if (OnReceive(socket, waiting) == GiveUpConnection) return CloseConnection(socket);
            }
            if (socket->SendFailed()) return CloseConnection(socket);
            return;
        }
        // Held back: only a broken connection gets here.
        if (error) return CloseConnection(socket);
    }
    if (IdleTimeoutMs == 0) return;
    if (GetTickCount() - socket->m_dwLastActivity < IdleTimeoutMs) return;
    if (OnIdle(socket) == GiveUpConnection) CloseConnection(socket);
}

void CNetServer::CloseConnection(CSocketEx* socket) {
    if (socket->HasPendingOutput()) socket->FlushPending();
    OnClose(socket);
    if (socket->m_bLinger && !socket->SendFailed() && !socket->m_bAbortOnClose) {
        socket->m_bLingering = true;
        socket->m_dwLingerStart = GetTickCount();
        socket->m_bCloseRequested = false;
        if (!socket->HasPendingOutput()) ::shutdown(socket->m_hSocket, SHUT_WR);
        return;
    }
    RemoveConnection(socket);
}

void CNetServer::Linger(CSocketEx* socket, bool readable, bool writable) {
    if (socket->HasPendingOutput()) {
        if (writable && !socket->FlushPending()) return RemoveConnection(socket);
        if (!socket->HasPendingOutput()) ::shutdown(socket->m_hSocket, SHUT_WR);
    }
    if (readable) {
        char discard[16384];
        for (;;) {
            ssize_t n = ::recv(socket->m_hSocket, discard, sizeof discard, MSG_DONTWAIT);
            if (n > 0) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            if (n < 0 && errno == EINTR) continue;
            return RemoveConnection(socket);  // the peer has ended its side, or the connection broke
        }
    }
    if (GetTickCount() - socket->m_dwLingerStart >= DrainTimeoutMs) {
        socket->m_bAbortOnClose = socket->HasUnsentBytes();
        RemoveConnection(socket);
    }
}

void CNetServer::RemoveConnection(CSocketEx* socket) {
    CMonitorSocket* emptied = nullptr;
    // A connection's descriptors are all free once the last socket of its group goes (a browser
    // and its target): only then is there room for a new one.
    bool lastOfGroup = true;
    {
        std::lock_guard<std::mutex> hold(m_csMonitors);
        CMonitorSocket* monitor = socket->m_pMonitor;
        lastOfGroup = socket->m_pGroupNext == socket;
        if (monitor) {
            monitor->Remove(socket);
            if (monitor->m_sockets.empty() &&
                std::find(m_pool.begin(), m_pool.end(), monitor) == m_pool.end()) {
                auto listed = std::find(m_monitors.begin(), m_monitors.end(), monitor);
                if (listed != m_monitors.end()) m_monitors.erase(listed);
                emptied = monitor;
            }
        }
    }
    if (socket->m_bAbortOnClose)
        socket->Abort();
    else
        socket->Close();
    delete socket;
    if (lastOfGroup) ResumeAccepting();
    if (emptied) {
        // A monitor of a handler's own ends with its last socket (its thread retires here).
        emptied->StopThread(CMonitorSocket::kInfinite);
        delete emptied;
    }
}

ConnectionVerdict CNetServer::OnAccept(CSocketEx*, CMonitorSocket**) { return KeepConnection; }

ConnectionVerdict CNetServer::OnReceive(CSocketEx* socket, int) {
    socket->m_dwLastActivity = GetTickCount();
    char buffer[4096];
    ssize_t n = ::recv(socket->m_hSocket, buffer, sizeof buffer, 0);
    (void)n;
    return KeepConnection;
}

void CNetServer::OnClose(CSocketEx*) {}

ConnectionVerdict CNetServer::OnIdle(CSocketEx*) { return GiveUpConnection; }

void CNetServer::OnDiscard(CSocketEx*) {}
