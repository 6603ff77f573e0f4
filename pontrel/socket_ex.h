// One TCP socket of the relay's server: the descriptor together with what the server keeps per
// connection (the owner's record, the last activity, a close request) and the bytes that a
// send could not hand to the kernel yet.
#pragma once
#include <cstddef>
#include <cstdint>

#include "byte_buffer.h"

class CMonitorSocket;

class CSocketEx {
public:
    CSocketEx();
    virtual ~CSocketEx();
    CSocketEx(const CSocketEx&) = delete;
    CSocketEx& operator=(const CSocketEx&) = delete;

    int m_hSocket = -1;
    void* m_pUserData = nullptr;
    uint32_t m_dwLastActivity = 0;
    bool m_bCloseRequested = false;

    // The monitor that polls this socket; set by CMonitorSocket::Add, cleared when it is removed.
    CMonitorSocket* m_pMonitor = nullptr;
    // When the server first saw the close request while bytes were still to be sent.
    uint32_t m_dwDrainStart = 0;
    bool m_bDraining = false;
    // Set by the owner when the peer must read what was last sent (an error answer, a close
    // echo): the server then ends its sending side first and waits a bounded time for the peer to
    // end its own, discarding what still comes, instead of resetting the connection.
    bool m_bLinger = false;
    bool m_bLingering = false;
    uint32_t m_dwLingerStart = 0;
    // Unique number of this socket, the connection's identity in the log.
    const int m_nId;

    bool Close();
    bool Accept(CSocketEx& listener);
    // Starts a non-blocking connect to `host`, four decimal parts (common::ParseDottedIpv4; false for
    // any other text); `inProgress` tells whether it is still under way (finish it with
    // FinishConnect once the socket is writable).
    bool StartConnect(const char* host, uint16_t port, bool& inProgress);
    // The outcome of a connect that was under way: true when it is established.
    bool FinishConnect();
    bool SetNonBlocking();
    bool SetKeepAlive();
    // Small frames go out at once: a relay adds no delay of its own.
    bool SetNoDelay();

    // Hands all bytes to the kernel or keeps what it cannot take yet, in order, behind what is
    // kept already. False only after a hard error (the connection is then broken and the
    // server closes it); a full socket buffer is no error.
    bool Send(const void* data, size_t length);
    // Sends what is kept; false after a hard error.
    bool FlushPending();
    bool HasPendingOutput() const { return m_pending.ReadableBytes() > 0; }
    bool SendFailed() const { return m_bSendFailed; }

private:
    ByteBuffer m_pending;  // bytes the kernel has not taken yet, in order
    bool m_bSendFailed = false;
};
