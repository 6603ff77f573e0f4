// A set of sockets watched by a poll thread of its own. Each pass waits in poll() for any of
// them, or until the nearest time check that the handler asks for, then reports every socket to
// the handler, with or without readiness, so that idle and deadline checks run on the same thread.
// Without readiness or a due check the thread sleeps: a quiet connection costs no wake-ups.
#pragma once
#include <poll.h>
#include <pthread.h>

#include <cstdint>
#include <memory>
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

    // Changes made from the monitor's own poll thread take effect in the running pass; made
    // from another thread, they stop the poll thread first and start a new one afterwards.
    void SetHandler(CNetObject* handler);
    int Add(CSocketEx* socket);
    void RemoveAt(int index);
    void RemoveAll();

    bool StartThread();
    // True when no poll thread runs afterwards. Called on the poll thread itself, the thread
    // retires: it ends when the running handler call returns and touches the monitor no more.
    bool StopThread(uint32_t timeoutMs);
    bool HasThread() const { return m_pThread != nullptr; }
    bool IsPollThread() const;
    // Number of poll threads started by this monitor so far.
    int ThreadsStarted() const { return m_nThreadsStarted; }

    std::vector<CSocketEx*> m_sockets;

private:
    struct PollThread;
    static void* PollThreadProc(void* arg);
    void RunPasses(const std::shared_ptr<PollThread>& self);
    void Change(void (*change)(CMonitorSocket&, int), int arg);

    CNetObject* m_pHandler = nullptr;
    std::shared_ptr<PollThread> m_pThread;
    int m_nThreadsStarted = 0;
    // The poll table of the running pass, kept to hand each socket its readiness.
    std::vector<pollfd> m_pollFds;
    std::vector<CSocketEx*> m_polled;
};
