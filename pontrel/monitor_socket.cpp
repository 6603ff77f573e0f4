#include "monitor_socket.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>

#include "net_object.h"
#include "socket_ex.h"

namespace {

// Milliseconds of a clock that never goes back, for the due times of the time checks.
uint64_t NowMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count()) +
           1;
}

// How much earlier than its check a socket's entry may stand.
constexpr uint64_t kCheckSlackMs = 1000;

uint32_t EpollEventsOf(short pollEvents) {
    uint32_t events = 0;
    if (pollEvents & POLLIN) events |= EPOLLIN;
    if (pollEvents & POLLOUT) events |= EPOLLOUT;
    if (pollEvents & POLLPRI) events |= EPOLLPRI;
    return events;
}

}  // namespace

// The control block of one poll thread. It outlives the monitor when the thread retires, so the
// thread reads its stop flag here and never in the monitor.
//
// A thread that another thread stops is joined by it: the stop returns once the thread has ended
// with its thread-local state given back (libcrypto's among it), so that nothing of it runs on
// while the process ends. A thread that retires itself has nobody to join it and detaches at its
// end, unless a stop from another thread waits for it meanwhile.
struct CMonitorSocket::PollThread {
    std::atomic<bool> stop{false};
    pthread_t thread{};
    std::mutex lock;
    std::condition_variable ended;
    // Under `lock`.
    bool done = false;
    bool retired = false;  // it stopped itself
    bool joiner = false;   // a stop from another thread waits for it, and joins it
    CMonitorSocket* monitor = nullptr;
    std::shared_ptr<PollThread> keepAlive;  // the thread's own reference, taken over at start
};

CMonitorSocket::CMonitorSocket() {
    m_hEpoll = ::epoll_create1(EPOLL_CLOEXEC);
    m_hWake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_hEpoll >= 0 && m_hWake >= 0) {
        epoll_event wake{};
        wake.events = EPOLLIN;
        wake.data.ptr = &m_hWake;
        ::epoll_ctl(m_hEpoll, EPOLL_CTL_ADD, m_hWake, &wake);
    }
}

CMonitorSocket::~CMonitorSocket() {
    StopThread(kInfinite);
    for (CSocketEx* s : m_sockets)
        if (s->m_pMonitor == this) s->m_pMonitor = nullptr;
    if (m_hWake >= 0) ::close(m_hWake);
    if (m_hEpoll >= 0) ::close(m_hEpoll);
}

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

void CMonitorSocket::Add(CSocketEx* socket) {
    m_nSocketCount.fetch_add(1, std::memory_order_relaxed);
    if (!m_pThread || IsPollThread()) {
        TakeIn(socket);
        return;
    }
    bool wake;
    {
        std::lock_guard<std::mutex> hold(m_handOverLock);
        m_handedOver.push_back(socket);
        wake = m_handedOver.size() == 1;
    }
    // One wake-up takes in everything handed over until then.
    if (wake) {
        uint64_t one = 1;
        ssize_t n = ::write(m_hWake, &one, sizeof one);
        (void)n;
    }
}

void CMonitorSocket::AddBeside(CSocketEx* beside, CSocketEx* socket) {
    m_nSocketCount.fetch_add(1, std::memory_order_relaxed);
    TakeIn(socket);
    socket->m_pGroupNext = beside->m_pGroupNext;
    beside->m_pGroupNext = socket;
}

void CMonitorSocket::RequestRefresh() {
    m_bRefreshRequested.store(true);
    uint64_t one = 1;
    ssize_t n = ::write(m_hWake, &one, sizeof one);
    (void)n;
}

std::vector<CSocketEx*> CMonitorSocket::TakeHandedOver() {
    std::vector<CSocketEx*> taken;
    {
        std::lock_guard<std::mutex> hold(m_handOverLock);
        taken.swap(m_handedOver);
    }
    m_nSocketCount.fetch_sub(taken.size(), std::memory_order_relaxed);
    return taken;
}

void CMonitorSocket::TakeIn(CSocketEx* socket) {
    socket->m_pMonitor = this;
    socket->m_nMonitorIndex = m_sockets.size();
    socket->m_pGroupNext = socket;
    socket->m_nPolledHandle = -1;
    socket->m_ullCheckDue = socket->m_ullCheckKey = 0;
    m_sockets.push_back(socket);
    // Without a running thread the start of the next one asks for every socket.
    if (IsPollThread()) Refresh(socket);
}

void CMonitorSocket::TakeInHandedOver() {
    std::vector<CSocketEx*> taken;
    {
        std::lock_guard<std::mutex> hold(m_handOverLock);
        taken.swap(m_handedOver);
    }
    for (CSocketEx* s : taken) TakeIn(s);
}

void CMonitorSocket::RemoveAt(int index) {
    Change(
        [](CMonitorSocket& m, int i) {
            if (i < 0 || static_cast<size_t>(i) >= m.m_sockets.size()) return;
            CSocketEx* gone = m.m_sockets[static_cast<size_t>(i)];
            m.Forget(gone);
            m.m_sockets[static_cast<size_t>(i)] = m.m_sockets.back();
            m.m_sockets[static_cast<size_t>(i)]->m_nMonitorIndex = static_cast<size_t>(i);
            m.m_sockets.pop_back();
            if (gone->m_pMonitor == &m) gone->m_pMonitor = nullptr;
            m.m_nSocketCount.fetch_sub(1, std::memory_order_relaxed);
        },
        index);
}

void CMonitorSocket::Remove(CSocketEx* socket) {
    if (socket->m_pMonitor != this || socket->m_nMonitorIndex >= m_sockets.size() ||
        m_sockets[socket->m_nMonitorIndex] != socket)
        return;
    RemoveAt(static_cast<int>(socket->m_nMonitorIndex));
}

void CMonitorSocket::RemoveAll() {
    Change(
        [](CMonitorSocket& m, int) {
            for (CSocketEx* s : m.m_sockets) {
                m.Forget(s);
                if (s->m_pMonitor == &m) s->m_pMonitor = nullptr;
            }
            m.m_nSocketCount.fetch_sub(m.m_sockets.size(), std::memory_order_relaxed);
            std::vector<CSocketEx*>().swap(m.m_sockets);
        },
        0);
}

void CMonitorSocket::Forget(CSocketEx* gone) {
    if (gone->m_nPolledHandle >= 0) {
        if (gone->m_nPolledHandle == gone->m_hSocket)
            ::epoll_ctl(m_hEpoll, EPOLL_CTL_DEL, gone->m_hSocket, nullptr);
        gone->m_nPolledHandle = -1;
    }
    if (gone->m_ullCheckKey != 0) m_checks.erase({gone->m_ullCheckKey, gone});
    gone->m_ullCheckKey = gone->m_ullCheckDue = 0;
    // The socket may be freed next: what the running pass still holds of it must not be taken
    // for a later socket at the same address.
    for (int i = 0; i < m_nEvents; ++i)
        if (m_events[i].data.ptr == gone) m_events[i].data.ptr = nullptr;
    std::replace(m_due.begin(), m_due.end(), gone, static_cast<CSocketEx*>(nullptr));
    std::replace(m_toRefresh.begin(), m_toRefresh.end(), gone, static_cast<CSocketEx*>(nullptr));
    if (gone->m_pGroupNext != gone) {
        CSocketEx* before = gone;
        while (before->m_pGroupNext != gone) before = before->m_pGroupNext;
        before->m_pGroupNext = gone->m_pGroupNext;
        // What is left of the group is asked again after the call that took this socket out.
        CSocketEx* s = before;
        do {
            m_toRefresh.push_back(s);
            s = s->m_pGroupNext;
        } while (s != before);
        gone->m_pGroupNext = gone;
    }
    if (gone == m_pCalled) m_bCalledGone = true;
}

void CMonitorSocket::Refresh(CSocketEx* s) {
    if (!m_pHandler || s->m_hSocket < 0) return;
    const uint32_t want = EpollEventsOf(m_pHandler->PollEvents(s));
    epoll_event e{};
    e.events = want;
    e.data.ptr = s;
    if (s->m_nPolledHandle != s->m_hSocket) {
        if (::epoll_ctl(m_hEpoll, EPOLL_CTL_ADD, s->m_hSocket, &e) != 0 && errno == EEXIST)
            ::epoll_ctl(m_hEpoll, EPOLL_CTL_MOD, s->m_hSocket, &e);
        s->m_nPolledHandle = s->m_hSocket;
        s->m_nPollEvents = want;
    } else if (want != s->m_nPollEvents) {
        // A descriptor closed and opened again under the same number has left the set meanwhile.
        if (::epoll_ctl(m_hEpoll, EPOLL_CTL_MOD, s->m_hSocket, &e) != 0 && errno == ENOENT)
            ::epoll_ctl(m_hEpoll, EPOLL_CTL_ADD, s->m_hSocket, &e);
        s->m_nPollEvents = want;
    }
    const uint32_t ms = m_pHandler->MsUntilCheck(s);
    if (ms == kInfinite) {
        s->m_ullCheckDue = 0;  // an entry that comes later finds nothing due
        return;
    }
    const uint64_t due = NowMs() + ms;
    s->m_ullCheckDue = due;
    // A check that moved a little later keeps its earlier entry, which puts it back when it comes;
    // one that moved far (a time limit that no longer runs) moves, so that no socket wakes the
    // thread for nothing.
    if (s->m_ullCheckKey == 0 || s->m_ullCheckKey > due || due - s->m_ullCheckKey > kCheckSlackMs) {
        if (s->m_ullCheckKey != 0) m_checks.erase({s->m_ullCheckKey, s});
        m_checks.insert({due, s});
        s->m_ullCheckKey = due;
    }
}

void CMonitorSocket::RefreshAll() {
    m_toRefresh.clear();
    m_due.clear();
    // Every socket is entered in the set again: its descriptor may have changed meanwhile.
    for (size_t i = 0; i < m_sockets.size(); ++i) {
        m_sockets[i]->m_nPolledHandle = -1;
        Refresh(m_sockets[i]);
    }
}

bool CMonitorSocket::StartThread() {
    if (m_pThread) return true;
    if (m_hEpoll < 0 || m_hWake < 0) return false;
    auto control = std::make_shared<PollThread>();
    control->monitor = this;
    control->keepAlive = control;

    pthread_attr_t attr;
    pthread_attr_init(&attr);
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
        {
            std::lock_guard<std::mutex> hold(control->lock);
            control->retired = true;
        }
        m_pThread.reset();
        return true;
    }
    uint64_t one = 1;
    ssize_t n = ::write(m_hWake, &one, sizeof one);
    (void)n;
    std::unique_lock<std::mutex> hold(control->lock);
    control->joiner = true;
    if (timeoutMs == kInfinite) {
        control->ended.wait(hold, [&] { return control->done; });
    } else if (!control->ended.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                                        [&] { return control->done; })) {
        // Still running: joined by a later stop, or detached at its end if it retires.
        control->joiner = false;
        return false;
    }
    hold.unlock();
    m_pThread.reset();
    pthread_join(control->thread, nullptr);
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
    if (self->retired && !self->joiner) pthread_detach(pthread_self());
    self->ended.notify_all();
    return nullptr;
}

int CMonitorSocket::NextWaitMs() {
    if (m_checks.empty()) return -1;
    const uint64_t now = NowMs(), due = m_checks.begin()->first;
    if (due <= now) return 0;
    return static_cast<int>(std::min<uint64_t>(due - now, INT_MAX));
}

void CMonitorSocket::Call(const PollThread& control, CSocketEx* socket, uint32_t events) {
    m_pCalled = socket;
    m_bCalledGone = false;
    const bool readable = (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0;
    const bool writable = (events & EPOLLOUT) != 0;
    const bool error = (events & (EPOLLPRI | EPOLLERR | EPOLLHUP)) != 0;
    m_pHandler->OnSocketEvent(socket, readable, writable, error);
    // The handler may have retired this thread and deleted the monitor.
    if (control.stop.load()) return;
    m_pCalled = nullptr;
    if (!m_bCalledGone) {
        CSocketEx* s = socket;
        do {
            Refresh(s);
            s = s->m_pGroupNext;
        } while (s != socket);
    }
    for (size_t i = 0; i < m_toRefresh.size(); ++i)
        if (m_toRefresh[i]) Refresh(m_toRefresh[i]);
    m_toRefresh.clear();
}

void CMonitorSocket::RunPasses(const std::shared_ptr<PollThread>& self) {
    const PollThread& control = *self;
    // Sockets added while no thread ran, or under another handler, are asked afresh.
    TakeInHandedOver();
    RefreshAll();
    while (!control.stop.load()) {
        const int ready = ::epoll_wait(m_hEpoll, m_events, kEventBatch, NextWaitMs());
        if (control.stop.load()) return;
        m_nEvents = ready > 0 ? ready : 0;
        for (int i = 0; i < m_nEvents; ++i) {
            void* ptr = m_events[i].data.ptr;
            if (ptr == nullptr) continue;
            m_events[i].data.ptr = nullptr;
            if (ptr == &m_hWake) {
                uint64_t count;
                ssize_t n = ::read(m_hWake, &count, sizeof count);
                (void)n;
                TakeInHandedOver();
                if (m_bRefreshRequested.exchange(false) && m_pHandler)
                    for (size_t k = 0; k < m_sockets.size(); ++k) Refresh(m_sockets[k]);
                continue;
            }
            if (!m_pHandler) break;
            Call(control, static_cast<CSocketEx*>(ptr), m_events[i].events);
            if (control.stop.load()) return;
        }
        m_nEvents = 0;
        if (!m_pHandler) continue;
        // The checks that are due now; those that come due during their calls wait for the next pass.
        const uint64_t now = NowMs();
        while (!m_checks.empty() && m_checks.begin()->first <= now) {
            CSocketEx* s = m_checks.begin()->second;
            m_checks.erase(m_checks.begin());
            s->m_ullCheckKey = 0;
            if (s->m_ullCheckDue == 0) continue;
            if (s->m_ullCheckDue > now) {
                m_checks.insert({s->m_ullCheckDue, s});
                s->m_ullCheckKey = s->m_ullCheckDue;
                continue;
            }
            s->m_ullCheckDue = 0;
            m_due.push_back(s);
        }
        for (size_t i = 0; i < m_due.size(); ++i) {
            CSocketEx* s = m_due[i];
            if (!s) continue;
            m_due[i] = nullptr;
            Call(control, s, 0);
            if (control.stop.load()) return;
        }
        m_due.clear();
    }
}
