// The relay's generic non-blocking TCP server: it listens on one port, hands every accepted client
// to one of a few socket monitors (each an epoll loop on a thread of its own, the one with the
// fewest sockets first) and turns what the poll threads see into calls of four handlers (OnAccept,
// OnReceive, OnIdle, OnClose). A handler keeps a connection or gives it up, and the server then
// closes it.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "monitor_socket.h"
#include "net_object.h"
#include "socket_ex.h"

// What a handler tells the server about the connection it was given.
enum ConnectionVerdict : int {
    GiveUpConnection = 0,  // the server closes it (refuses it, from OnAccept)
    KeepConnection = 1,
};

class CNetServer : public CNetObject {
public:
    CNetServer();
    ~CNetServer() override;

    void OnSocketEvent(CSocketEx* socket, bool readable, bool writable, bool error) override;
    short PollEvents(CSocketEx* socket) override;
    uint32_t MsUntilCheck(CSocketEx* socket) override;

    // Binds 0.0.0.0 and the port, listens, starts the poll threads of the connections and the
    // listen poll thread; false on any failure.
    virtual bool Listen(uint16_t port);
    // Stops listening and frees every connection and monitor, without OnClose.
    virtual void Close();

    // On the listen poll thread, before the socket is in any monitor. A monitor left in the slot
    // takes the socket; an empty slot leaves it to the server's monitors.
    virtual ConnectionVerdict OnAccept(CSocketEx* socket, CMonitorSocket** monitorSlot);
    // Bytes are waiting (`bytesAvailable`, at least 1). A server that reads without asking for the
    // count first (m_bReadUncounted) is called with 0 whenever the socket is readable, and finds
    // the end of the stream by its own read.
    virtual ConnectionVerdict OnReceive(CSocketEx* socket, int bytesAvailable);
    // Once, just before the server takes the socket out of its monitor and frees it: the handler
    // drops every reference to it.
    virtual void OnClose(CSocketEx* socket);
    // The socket has been quiet for IdleTimeoutMs; asked again in every pass while it stays so.
    virtual ConnectionVerdict OnIdle(CSocketEx* socket);
    // Called by Close for every socket it frees without OnClose, so that a derived class can
    // release what it keeps in m_pUserData.
    virtual void OnDiscard(CSocketEx* socket);

    // Whether the socket may be read now; a derived class holds a side back while the other
    // side still has bytes to send (back-pressure).
    virtual bool CanReceive(CSocketEx* socket);

    // Adds a socket to the monitor and group of `beside`, from that monitor's poll thread, under
    // the monitor-list lock; false when `beside` is in no listed monitor.
    bool AddBeside(CSocketEx* beside, CSocketEx* socket);

    // Number of listed monitors, and of the sockets in them (connections and their targets).
    size_t MonitorCount();
    size_t SocketCount();

    uint16_t m_wPort = 0;
    std::mutex m_csMonitors;
    std::vector<CMonitorSocket*> m_monitors;
    uint32_t IdleTimeoutMs = 0;
    // How long a socket that was asked to close may still drain the bytes it holds, and how long
    // a lingering close waits for the peer. A socket closed at either limit with bytes its peer has
    // not taken is reset, so that the peer sees the end at once.
    uint32_t DrainTimeoutMs = 5000;
    // Poll threads that serve the connections, started by Listen: one for each core by default.
    unsigned PollThreads;
    // With no descriptor (or memory) left for a new connection the listener is left unpolled: the
    // connection waits in the backlog until a connection's last socket is freed, or at the latest
    // for this long (descriptors freed otherwise, or by other processes).
    uint32_t AcceptRetryMs = 2000;
    bool AcceptPaused() const { return m_bAcceptPaused.load(); }

protected:
    // The close path: OnClose, then the socket leaves its monitor and is freed (after a linger
    // when the socket asks for one).
    void CloseConnection(CSocketEx* socket);
    void RemoveConnection(CSocketEx* socket);
    void Linger(CSocketEx* socket, bool readable, bool writable);

    // Set by a server whose OnReceive reads without asking the kernel for the count first.
    bool m_bReadUncounted = false;

private:
    void AcceptPending();
    void ResumeAccepting();
    CMonitorSocket* LeastLoadedMonitor();

    // The monitors that Listen started; they stay when their last socket goes.
    std::vector<CMonitorSocket*> m_pool;
    size_t m_nNextMonitor = 0;
    std::atomic<bool> m_bAcceptPaused{false};
};
