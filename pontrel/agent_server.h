// The relay's server: browser connections accepted on the listening port and, for each, the
// TCP target that its request names. Every socket of either kind carries a RelayConnectionInfo
// in m_pUserData; a browser's record and its target's record name each other's socket.
//
// CAgentServer is one class over three files:
//   agent_server.cpp  the records and their states, and what each socket waits for (readiness,
//                     time limits, back-pressure)
//   relay_setup.cpp   a connection's life: accept, the handshake answer, the target's connect,
//                     the idle check and the close
//   relay_data.cpp    the data path: reading, the browser's frames, the target's bytes as frames
#pragma once
#include <cstdint>
#include <string>

#include "byte_buffer.h"
#include "net_server.h"
#include "relay_uri.h"
#include "websocket_parse.h"

// Where a connection stands. The moves (RelayConnectionInfo::Enter is the only place that makes
// them):
//   browser  AwaitingRequest -> AwaitingTarget  its request is read; its target's connect is under way
//            AwaitingRequest -> Open            its request is read; its target connected at once
//            AwaitingTarget  -> Open            the target connected; the answer went out
//            Open -> AwaitingTarget, Open       a further request, with its new target
//            Open -> CloseSent                  its target went away; the close frame went out
//            CloseSent -> AwaitingTarget, Open  a further request, with its new target
//   target   Connecting -> Open                 the connect completed
//            (created Open when the connect completed at once)
// Failures end the connection instead; a record that is being closed keeps its last state.
enum RelayState : std::uint8_t {
    RelayAwaitingRequest,  // browser: no complete opening request yet; the handshake limit runs
    RelayAwaitingTarget,   // browser: its target is being connected; its further bytes wait
    RelayConnecting,       // target: the non-blocking connect is under way; the connect limit runs
    RelayOpen,             // either side: bytes are relayed
    // browser: told with a close frame that its target is gone; it is closed once it answers, or
    // when it has taken nothing for DrainTimeoutMs (the close limit)
    RelayCloseSent,
};

struct RelayConnectionInfo {
    RelayConnectionInfo() = default;
    RelayConnectionInfo(const RelayConnectionInfo&) = delete;
    RelayConnectionInfo& operator=(const RelayConnectionInfo&) = delete;

    // Moves to `next` and stamps the time of the move (the time limits count from it).
    void Enter(RelayState next);
    RelayState State() const { return m_nState; }
    // Milliseconds spent in the present state.
    uint32_t MsInState() const;

    // RelayBrowserSide on a browser connection; on a target, how its bytes reach the browser.
    RelayEncoding nEncoding = RelayBrowserSide;
    // Bytes received and not consumed yet. The room in front takes the header of a frame that
    // carries a target's read to the browser.
    ByteBuffer arrReceived{MaxFrameHeaderBytes};
    CSocketEx* pPeer = nullptr;  // not owned: the server owns every socket
    CWebSocketParse wsParse;
    // The frame or answer being built for the browser; reused from frame to frame.
    ByteBuffer bufOut;
    // Target with RelayHexText: the hexadecimal text of a read.
    ByteBuffer bufHex;
    // Target: its last read was a large one, so the next passes its bytes to the browser inside
    // the kernel (binary frames to an RFC 6455 browser only).
    bool bTargetStreams = false;

    // Target: where it is being connected, for the log line of a failed connect.
    std::string strTargetHost;
    uint16_t wTargetPort = 0;
    // Browser after its close frame: the bytes its kernel queue held when last looked at.
    uint32_t nQueuedAtLook = 0xFFFFFFFFu;

private:
    RelayState m_nState = RelayAwaitingRequest;
    uint32_t m_dwStateEntered = 0;
};

class CAgentServer : public CNetServer {
public:
    CAgentServer();
    ~CAgentServer() override;

    void OnSocketEvent(CSocketEx* socket, bool readable, bool writable, bool error) override;
    short PollEvents(CSocketEx* socket) override;
    uint32_t MsUntilCheck(CSocketEx* socket) override;

    ConnectionVerdict OnAccept(CSocketEx* socket, CMonitorSocket** monitorSlot) override;
    ConnectionVerdict OnReceive(CSocketEx* socket, int bytesAvailable) override;
    void OnClose(CSocketEx* socket) override;
    ConnectionVerdict OnIdle(CSocketEx* socket) override;
    void OnDiscard(CSocketEx* socket) override;
    bool CanReceive(CSocketEx* socket) override;

    // A browser that has not completed its opening request by then is closed.
    uint32_t HandshakeTimeoutMs = 10000;
    // A target that has not accepted the connection by then counts as refusing it.
    uint32_t ConnectTimeoutMs = 10000;

private:
    // agent_server.cpp
    // Milliseconds the close limit of a browser in RelayCloseSent has run.
    uint32_t CloseLimitSpent(CSocketEx* browser, const RelayConnectionInfo& record);
    // At the close limit: true when the browser has taken nothing meanwhile (else the limit starts again).
    bool CloseLimitPassed(CSocketEx* browser, RelayConnectionInfo& record);
    // relay_setup.cpp
    ConnectionVerdict StartTarget(CSocketEx* browser, RelayConnectionInfo& record);
    void FinishTargetConnect(CSocketEx* target, RelayConnectionInfo& record, bool connected);
    bool AnswerHandshake(CSocketEx* browser, RelayConnectionInfo& record);
    // relay_data.cpp
    // The bytes of one read of the browser, in `received` (the connection's own buffer, or the
    // thread's read buffer); what is left in it afterwards is the start of a frame or request.
    ConnectionVerdict ProcessBrowserBytes(CSocketEx* browser, RelayConnectionInfo& record,
                                          ByteBuffer& received);
    ConnectionVerdict DispatchFrame(CSocketEx* browser, RelayConnectionInfo& record);
    // One read of the target, in `received`, to the browser as one frame; `received` is emptied.
    void RelayTargetBytes(CSocketEx* target, RelayConnectionInfo& record, ByteBuffer& received);
    // The reads of a streaming target, each to the browser as one binary frame whose payload the
    // kernel moves from socket to socket through the thread's pipe (`pipeRead`, `pipeWrite`).
    // `pipeBroken` when that pipe failed (it must be made again).
    ConnectionVerdict SpliceTargetBytes(CSocketEx* target, RelayConnectionInfo& record, int pipeRead,
                                        int pipeWrite, bool& pipeBroken);
};

inline RelayConnectionInfo* RecordOf(CSocketEx* socket) {
    return static_cast<RelayConnectionInfo*>(socket->m_pUserData);
}

// Sends the `length` bytes that a builder wrote at `buffer`'s writing end on `socket`; the buffer
// is empty again afterwards. False when the socket's connection is broken.
bool SendBuilt(CSocketEx* socket, ByteBuffer& buffer, uint64_t length);
