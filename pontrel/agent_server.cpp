// The relay's records and their states, and what each socket of the relay waits for: readiness,
// the handshake and connect limits, and the back-pressure between the two sides of a pair.
#include "agent_server.h"

#include "tick.h"

void RelayConnectionInfo::Enter(RelayState next) {
    m_nState = next;
    m_dwStateEntered = GetTickCount();
}

uint32_t RelayConnectionInfo::MsInState() const { return GetTickCount() - m_dwStateEntered; }

bool SendBuilt(CSocketEx* socket, ByteBuffer& buffer, uint64_t length) {
    buffer.HasWritten(static_cast<size_t>(length));
    const bool sent = socket->Send(buffer.Peek(), buffer.ReadableBytes());
    buffer.RetrieveAll();
    return sent;
}

// The data path reads straight away and finds the end of a stream by its read.
CAgentServer::CAgentServer() { m_bReadUncounted = true; }

CAgentServer::~CAgentServer() {
    // Close here, while OnDiscard is still this class's, so the records of open connections go too.
    Close();
}

void CAgentServer::OnDiscard(CSocketEx* socket) {
    delete RecordOf(socket);
    socket->m_pUserData = nullptr;
}

bool CAgentServer::CanReceive(CSocketEx* socket) {
    RelayConnectionInfo* record = RecordOf(socket);
    if (!record) return true;
    if (record->State() == RelayConnecting || record->State() == RelayAwaitingTarget) return false;
    // What is read from one side goes to the other: while that side still holds unsent bytes,
    // this one waits, and its sender is slowed down by TCP itself.
    if (record->pPeer && record->pPeer->HasPendingOutput()) return false;
    // A browser's own answers (pongs, close echoes) must not pile up either.
    if (record->nEncoding == RelayBrowserSide && socket->HasPendingOutput()) return false;
    return true;
}

short CAgentServer::PollEvents(CSocketEx* socket) {
    RelayConnectionInfo* record = socket == &m_listenSocket ? nullptr : RecordOf(socket);
    if (record && record->State() == RelayConnecting && !socket->m_bCloseRequested) return POLLOUT;
    return CNetServer::PollEvents(socket);
}

uint32_t CAgentServer::MsUntilCheck(CSocketEx* socket) {
    uint32_t due = CNetServer::MsUntilCheck(socket);
    RelayConnectionInfo* record = socket == &m_listenSocket ? nullptr : RecordOf(socket);
    if (!record || socket->m_bCloseRequested) return due;
    uint32_t limit = 0, spent = 0;
    if (record->State() == RelayConnecting) {
        limit = ConnectTimeoutMs;
        spent = record->MsInState();
    } else if (record->State() == RelayAwaitingRequest) {
        limit = HandshakeTimeoutMs;
        spent = record->MsInState();
    } else if (record->State() == RelayCloseSent) {
        limit = DrainTimeoutMs;
        spent = CloseLimitSpent(socket, *record);
    } else {
        return due;
    }
    uint32_t left = spent >= limit ? 0 : limit - spent;
    return left < due ? left : due;
}

void CAgentServer::OnSocketEvent(CSocketEx* socket, bool readable, bool writable, bool error) {
    RelayConnectionInfo* record = socket == &m_listenSocket ? nullptr : RecordOf(socket);
    if (record && !socket->m_bCloseRequested) {
        if (record->State() == RelayConnecting) {
            if (writable || error || readable)
                return FinishTargetConnect(socket, *record, socket->FinishConnect());
            if (record->MsInState() >= ConnectTimeoutMs) return FinishTargetConnect(socket, *record, false);
            return;
        }
        if (record->State() == RelayAwaitingRequest && record->MsInState() >= HandshakeTimeoutMs)
            return CloseConnection(socket);
        if (record->State() == RelayCloseSent && CloseLimitSpent(socket, *record) >= DrainTimeoutMs &&
            CloseLimitPassed(socket, *record)) {
            // What it has not taken by now it will not take: a reset tells it at once.
            socket->m_bAbortOnClose = socket->HasUnsentBytes();
            return CloseConnection(socket);
        }
    }
    CNetServer::OnSocketEvent(socket, readable, writable, error);
}

uint32_t CAgentServer::CloseLimitSpent(CSocketEx* browser, const RelayConnectionInfo& record) {
    // The limit runs from the close frame, or from the last bytes the browser took since.
    const uint32_t sinceProgress = GetTickCount() - browser->m_dwLastSendProgress;
    const uint32_t inState = record.MsInState();
    return sinceProgress < inState ? sinceProgress : inState;
}

bool CAgentServer::CloseLimitPassed(CSocketEx* browser, RelayConnectionInfo& record) {
    // With nothing kept here, its progress shows only in the kernel's queue.
    const uint32_t queued = browser->QueuedInKernel();
    const bool taking = !browser->HasPendingOutput() && queued > 0 && queued < record.nQueuedAtLook;
    record.nQueuedAtLook = queued;
    if (!taking) return true;
    browser->m_dwLastSendProgress = GetTickCount();
    return false;
}
