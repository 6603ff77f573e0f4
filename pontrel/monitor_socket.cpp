#include "monitor_socket.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>

#include "net_object.h"
#include "socket_ex.h"

// The control block of one poll thread. It outlives the monitor when the thread retires, so the
// thread reads its stop flag here and never in the monitor.
struct CMonitorSocket::PollThread {
    std::atomic<bool> stop{false};
    int wakeFd = -1;
    pthread_t thread{};
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
    CMonitorSocket* monitor = nullptr;
    std::shared_ptr<PollThread> keepAlive;  // the thread's own reference, taken over at start

    ~PollThread() {
        if (wakeFd >= 0) ::close(wakeFd);
    }
    void Wake() {
        uint64_t one = 1;
        ssize_t n = ::write(wakeFd, &one, sizeof one);
        (void)n;
    }
};

CMonitorSocket::CMonitorSocket() = default;

CMonitorSocket::~CMonitorSocket() { StopThread(kInfinite); }

bool CMonitorSocket::IsPollThread() const {
    return m_pThread && pthread_equal(m_pThread->thread, pthread_self());
}

void CMonitorSocket::Change(void (*change)(CMonitorSocket&, int), int arg) {
    if (!m_pThread || IsPollThread()) {
        change(*this, arg);
        return;
    }
    bool stopped = StopThread(kInfinite);
    change(*this, arg);
    if (stopped) StartThread();
}

void CMonitorSocket::SetHandler(CNetObject* handler) {
    if (!m_pThread || IsPollThread()) {
        m_pHandler = handler;
        return;
    }
    bool stopped = StopThread(kInfinite);
    m_pHandler = handler;
    if (stopped) StartThread();
}

int CMonitorSocket::Add(CSocketEx* socket) {
    m_sockets.push_back(socket);
    socket->m_pMonitor = this;
    return static_cast<int>(m_sockets.size()) - 1;
}

void CMonitorSocket::RemoveAt(int index) {
    Change(
        [](CMonitorSocket& m, int i) {
            if (i < 0 || static_cast<size_t>(i) >= m.m_sockets.size()) return;
            CSocketEx* gone = m.m_sockets[static_cast<size_t>(i)];
            if (gone->m_pMonitor == &m) gone->m_pMonitor = nullptr;
            // The socket may be freed next; its place in the running pass's table must not be
            // mistaken for a later socket at the same address.
            std::replace(m.m_polled.begin(), m.m_polled.end(), gone, static_cast<CSocketEx*>(nullptr));
            m.m_sockets.erase(m.m_sockets.begin() + i);
        },
        index);
}

void CMonitorSocket::RemoveAll() {
    Change(
        [](CMonitorSocket& m, int) {
            for (CSocketEx* s : m.m_sockets)
                if (s->m_pMonitor == &m) s->m_pMonitor = nullptr;
            std::fill(m.m_polled.begin(), m.m_polled.end(), static_cast<CSocketEx*>(nullptr));
            std::vector<CSocketEx*>().swap(m.m_sockets);
        },
        0);
}

bool CMonitorSocket::StartThread() {
    if (m_pThread) return true;
    auto control = std::make_shared<PollThread>();
    control->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (control->wakeFd < 0) return false;
    control->monitor = this;
    control->keepAlive = control;

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
#if defined(__SANITIZE_ADDRESS__)
    pthread_attr_setstacksize(&attr, 2u << 20);
#else
    pthread_attr_setstacksize(&attr, 256u << 10);
#endif
    // The monitor's field is set before the thread runs, so the thread can tell itself apart.
    m_pThread = control;
    std::unique_lock<std::mutex> hold(control->lock);
    int rc = pthread_create(&control->thread, &attr, &PollThreadProc, control.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        control->keepAlive.reset();
        hold.unlock();
        m_pThread.reset();
        return false;
    }
    ++m_nThreadsStarted;
    return true;
}

bool CMonitorSocket::StopThread(uint32_t timeoutMs) {
    if (!m_pThread) return true;
    std::shared_ptr<PollThread> control = m_pThread;
    control->stop.store(true);
    if (IsPollThread()) {
        m_pThread.reset();
        return true;
    }
    control->Wake();
    std::unique_lock<std::mutex> hold(control->lock);
    if (timeoutMs == kInfinite) {
        control->ended.wait(hold, [&] { return control->done; });
    } else if (!control->ended.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                                        [&] { return control->done; })) {
        return false;
    }
    m_pThread.reset();
    return true;
}

void* CMonitorSocket::PollThreadProc(void* arg) {
    auto* raw = static_cast<PollThread*>(arg);
    std::shared_ptr<PollThread> self;
    {
        // StartThread holds the lock until pthread_create has filled in the thread's id.
        std::lock_guard<std::mutex> hold(raw->lock);
        self = std::move(raw->keepAlive);
    }
    if (!self->stop.load()) self->monitor->RunPasses(self);
    std::lock_guard<std::mutex> hold(self->lock);
    self->done = true;
    self->ended.notify_all();
    return nullptr;
}

void CMonitorSocket::RunPasses(const std::shared_ptr<PollThread>& self) {
    const PollThread& control = *self;
    while (!control.stop.load()) {
        CNetObject* handler = m_pHandler;
        m_pollFds.clear();
        m_polled.clear();
        m_pollFds.push_back(pollfd{control.wakeFd, POLLIN, 0});
        // Every time rule of the handler reports its deadline here, so the wait ends at the
        // nearest one. Changes made from other threads stop this thread through the event
        // descriptor and start a new one, which asks again.
        uint32_t waitMs = kInfinite;
        if (handler) {
            for (CSocketEx* s : m_sockets) {
                if (s->m_hSocket < 0) continue;
                m_pollFds.push_back(pollfd{s->m_hSocket, handler->PollEvents(s), 0});
                m_polled.push_back(s);
                waitMs = std::min(waitMs, handler->MsUntilCheck(s));
            }
        }
        const int timeout = waitMs == kInfinite ? -1 : static_cast<int>(std::min<uint32_t>(waitMs, INT_MAX));
        int ready = ::poll(m_pollFds.data(), m_pollFds.size(), timeout);
        if (control.stop.load()) return;
        if (ready > 0 && (m_pollFds[0].revents & POLLIN)) {
            uint64_t count;
            ssize_t n = ::read(control.wakeFd, &count, sizeof count);
            (void)n;
        }
        if (!handler) continue;
        for (size_t i = 0; i < m_sockets.size();) {
            if (control.stop.load()) return;
            CSocketEx* s = m_sockets[i];
            if (s->m_hSocket < 0) {
                ++i;
                continue;
            }
            short revents = 0;
            auto at = std::find(m_polled.begin(), m_polled.end(), s);
            if (at != m_polled.end()) {
                revents = m_pollFds[static_cast<size_t>(at - m_polled.begin()) + 1].revents;
            } else {
                // Added during this pass: asked on its own, without waiting.
                pollfd one{s->m_hSocket, handler->PollEvents(s), 0};
                if (::poll(&one, 1, 0) > 0) revents = one.revents;
            }
            bool readable = (revents & (POLLIN | POLLHUP | POLLERR)) != 0;
            bool writable = (revents & POLLOUT) != 0;
            bool error = (revents & (POLLPRI | POLLERR)) != 0;
            if (!m_pHandler) break;
            m_pHandler->OnSocketEvent(s, readable, writable, error);
            // The handler may have retired this thread and deleted the monitor.
            if (control.stop.load()) return;
            // A socket taken out during the call moves the later ones down: don't skip the next.
            if (i < m_sockets.size() && m_sockets[i] == s) ++i;
        }
    }
}
