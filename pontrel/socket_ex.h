// One TCP socket of the relay's server: the descriptor together with what the server keeps per
// connection (the owner's record, the last activity, a close request) and the bytes that a
// send could not hand to the kernel yet.
#pragma once
#include <sys/uio.h>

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
    // Kept by that monitor: the socket's place in its list, the descriptor it has in the epoll
    // set (-1 none) with the events asked for, the due time of its next check and where it stands
    // among the monitor's checks (monotonic milliseconds, 0 none), and the next socket of its
    // group (a ring of the sockets added beside one another; the socket itself when alone).
    size_t m_nMonitorIndex = 0;
    int m_nPolledHandle = -1;
    uint32_t m_nPollEvents = 0;
    uint64_t m_ullCheckDue = 0;
    uint64_t m_ullCheckKey = 0;
    CSocketEx* m_pGroupNext = this;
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
    // Closes with a reset (no orderly end): for a peer that has not taken what it was sent in time.
    void Abort();
    // Accepts in non-blocking mode.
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
    // Each Receive then tells how many bytes are still waiting in the kernel after it.
    bool SetReportWaiting();
    // The kernel takes more bytes only while fewer than `bytes` of those it holds are still unsent
    // (TCP_NOTSENT_LOWAT); the socket is writable again once they have left.
    bool SetUnsentLimit(int bytes);

    // One non-blocking read into `buffer`, with recv's result; `waitingAfter` gets the bytes still
    // waiting in the kernel afterwards, or -1 when the kernel does not tell (no SetReportWaiting).
    ssize_t Receive(void* buffer, size_t length, int& waitingAfter);

    // Hands all bytes to the kernel or keeps what it cannot take yet, in order, behind what is
    // kept already. False only after a hard error (the connection is then broken and the
    // server closes it); a full socket buffer is no error.
    bool Send(const void* data, size_t length);
    // The same for the pieces one after the other (at most kMaxSendPieces), in one system call
    // where the kernel takes them.
    static constexpr int kMaxSendPieces = 64;
    bool SendPieces(const iovec* pieces, int count);
    // Sends `header`, then the `length` bytes that wait in the pipe read by `pipeRead`: the kernel
    // passes their pages on without a copy. What the socket cannot take yet is read out of the
    // pipe and kept, as Send keeps it, so the pipe is empty afterwards. False after a hard error
    // of the socket (the pipe is emptied all the same); `pipeBroken` when the pipe could not be
    // read (the bytes are lost, and the connection with them).
    bool SendHeaderAndPipe(const uint8_t* header, size_t headerLength, int pipeRead, size_t length,
                           bool& pipeBroken);
    // Sends what is kept; false after a hard error.
    bool FlushPending();
    bool HasPendingOutput() const { return m_pending.ReadableBytes() > 0; }
    // Kept bytes, or bytes in the kernel that the peer has not acknowledged yet.
    bool HasUnsentBytes() const;
    // Bytes in the kernel's send queue that the peer has not acknowledged yet.
    uint32_t QueuedInKernel() const;
    bool SendFailed() const { return m_bSendFailed; }

    // When bytes last went to the kernel.
    uint32_t m_dwLastSendProgress = 0;
    // The server resets the connection instead of ending it (see Abort).
    bool m_bAbortOnClose = false;

private:
    ByteBuffer m_pending;  // bytes the kernel has not taken yet, in order
    bool m_bSendFailed = false;
};
