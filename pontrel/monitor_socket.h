// A set of sockets watched by a poll thread of its own, through one epoll set. Each pass waits for
// readiness or for the nearest time check that the handler asks for, then reports to the handler
// every socket that is ready and every socket whose check is due; a quiet socket costs nothing.
//
// After each call the handler is asked again what the socket waits for (PollEvents) and when it
// wants its next check (MsUntilCheck), and so is every socket of its group: the sockets added
// beside one another (a browser and its targets), whose state a call on one of them may change.
#pragma once
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

class CNetObject;
class CSocketEx;

class CMonitorSocket {
public:
    static constexpr uint32_t kInfinite = 0xFFFFFFFFu;

    CMonitorSocket();
    virtual ~CMonitorSocket();
    CMonitorSocket(const CMonitorSocket&) = delete;
    CMonitorSocket& operator=(const CMonitorSocket&) = delete;

    // Made from the monitor's own poll thread (or while no thread runs), a change takes effect at
    // once. From another thread: Add hands the socket over and wakes the poll thread, which takes
    // it in at its next pass; the others stop the poll thread first and start a new one afterwards.
    void SetHandler(CNetObject* handler);
    void Add(CSocketEx* socket);
    // Adds `socket` to the group of `beside`, a socket of this monitor; on the poll thread only.
    void AddBeside(CSocketEx* beside, CSocketEx* socket);
    // The order of m_sockets is not kept: the last socket takes the place of the one removed.
    void RemoveAt(int index);
    void Remove(CSocketEx* socket);
    void RemoveAll();
    // From any thread: the poll thread asks the handler again what each of its sockets waits for,
    // at its next pass (it is woken for it).
    void RequestRefresh();

    bool StartThread();
    // True when no poll thread runs afterwards: from another thread, the poll thread has ended
    // (joined) by then. Called on the poll thread itself, the thread retires: it ends when the
    // running handler call returns and touches the monitor no more.
    bool StopThread(uint32_t timeoutMs);
    bool HasThread() const { return m_pThread != nullptr; }
    bool IsPollThread() const;
    // Number of poll threads started by this monitor so far.
    int ThreadsStarted() const { return m_nThreadsStarted; }

    // Sockets in the monitor and handed over to it; readable from any thread.
    size_t SocketCount() const { return m_nSocketCount.load(std::memory_order_relaxed); }
    // Sockets handed over from other threads and not taken in yet, taken out of the monitor (with
    // no thread running: the caller frees them).
    std::vector<CSocketEx*> TakeHandedOver();

    std::vector<CSocketEx*> m_sockets;

private:
    struct PollThread;
    static void* PollThreadProc(void* arg);
    void RunPasses(const std::shared_ptr<PollThread>& self);
    void Change(void (*change)(CMonitorSocket&, int), int arg);
    void TakeIn(CSocketEx* socket);
    void TakeInHandedOver();
    // Asks the handler again what `socket` waits for and when it wants its next check.
    void Refresh(CSocketEx* socket);
    void RefreshAll();
    // One handler call, then the refresh of the socket's group (or of what is left of it).
    void Call(const PollThread& control, CSocketEx* socket, uint32_t events);
    int NextWaitMs();
    void Forget(CSocketEx* socket);

    CNetObject* m_pHandler = nullptr;
    std::shared_ptr<PollThread> m_pThread;
    int m_nThreadsStarted = 0;
    int m_hEpoll = -1;
    int m_hWake = -1;  // an event descriptor in the set: a hand-over or a stop wakes the thread
    std::atomic<size_t> m_nSocketCount{0};
    std::atomic<bool> m_bRefreshRequested{false};
    std::mutex m_handOverLock;
    std::vector<CSocketEx*> m_handedOver;
    // Time checks by their due time (monotonic milliseconds). A socket stands here at most once,
    // never later than its check is due; an entry that comes before its socket's check is put
    // back at the right time without a call.
    std::set<std::pair<uint64_t, CSocketEx*>> m_checks;
    // The running pass: the events and due sockets still to be reported (a socket removed during
    // the pass leaves a null there), the socket whose call runs, and the sockets to refresh.
    static constexpr int kEventBatch = 256;
    epoll_event m_events[kEventBatch];
    int m_nEvents = 0;
    std::vector<CSocketEx*> m_due;
    CSocketEx* m_pCalled = nullptr;
    bool m_bCalledGone = false;
    std::vector<CSocketEx*> m_toRefresh;
};
