// The handler that a socket monitor reports to, and the base of the relay's server: one listening
// socket with the monitor that polls it, whose handler is the object itself.
#pragma once
#include <cstdint>

#include "monitor_socket.h"
#include "socket_ex.h"

class CNetObject {
public:
    CNetObject();
    virtual ~CNetObject();
    CNetObject(const CNetObject&) = delete;
    CNetObject& operator=(const CNetObject&) = delete;

    // Called by a poll thread in every pass for each socket of its monitor.
    virtual void OnSocketEvent(CSocketEx* socket, bool readable, bool writable, bool error);
    // The readiness a poll pass waits for on this socket (POLLIN, POLLOUT).
    virtual short PollEvents(CSocketEx* socket);
    // Milliseconds until this socket needs a pass even without readiness (a time check).
    virtual uint32_t MsUntilCheck(CSocketEx* socket);

    CSocketEx m_listenSocket;
    CMonitorSocket m_listenMonitor;
};
