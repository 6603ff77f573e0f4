#include "agent_server.h"

#include <sys/socket.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "tick.h"

int GrowByteBuffer(int32_t newSize, ByteBuffer& buffer) {
    if (newSize <= 0) return 0;
    auto* block = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(newSize)));
    if (!block) return 0;
    int32_t keep = buffer.nSize < newSize ? buffer.nSize : newSize;
    if (keep > 0) std::memcpy(block, buffer.pData, static_cast<size_t>(keep));
    std::free(buffer.pData);
    buffer.pData = block;
    buffer.nSize = newSize;
    return 1;
}

void FreeByteBuffer(ByteBuffer& buffer) {
    std::free(buffer.pData);
    buffer.pData = nullptr;
    buffer.nSize = 0;
}

bool EnsureByteBuffer(uint64_t need, ByteBuffer& buffer) {
    if (need <= static_cast<uint64_t>(buffer.nSize)) return true;
    if (need > INT32_MAX) return false;
    return GrowByteBuffer(static_cast<int32_t>(need), buffer) == 1;
}

RelayConnectionInfo::~RelayConnectionInfo() {
    FreeByteBuffer(bufHex);
    FreeByteBuffer(bufOut);
}

CAgentServer::~CAgentServer() {
    // Close here, while OnDiscard is still this class's, so the records of open connections go too.
    Close();
}

int CAgentServer::OnAccept(CSocketEx* socket, CMonitorSocket**) {
    auto* record = new (std::nothrow) RelayConnectionInfo;
    if (!record) return 0;
    record->nEncoding = RelayBrowserSide;
    record->pPeer = nullptr;
    record->dwCreated = GetTickCount();
    socket->m_pUserData = record;
    // The slot stays empty: each browser gets a monitor and poll thread of its own, which its
    // target joins later, so one thread serves both sides of a pair.
    return 1;
}

int CAgentServer::OnClose(CSocketEx* socket) {
    RelayConnectionInfo* record = RecordOf(socket);
    if (!record) return 1;
    socket->m_pUserData = nullptr;
    if (CSocketEx* peer = record->pPeer) {
        if (record->nEncoding == RelayBrowserSide) peer->m_bCloseRequested = true;
        if (RelayConnectionInfo* other = RecordOf(peer)) {
            other->pPeer = nullptr;
            if (record->nEncoding != RelayBrowserSide) {
                // The target is gone: the rest of a split character, then the close frame. The
                // browser connection stays open.
                if (record->nEncoding == RelayText && !record->bConnecting) {
                    uint64_t size = CWebSocketParse::TextFrameCapacity(0);
                    if (EnsureByteBuffer(size, record->bufOut) &&
                        record->wsParse.BuildTextFlushFrame(record->bufOut.pData, size) == 1 && size > 0)
                        peer->Send(record->bufOut.pData, size);
                }
                uint64_t size = static_cast<uint64_t>(other->bufOut.nSize);
                if (EnsureByteBuffer(FrameHeadroomBytes, other->bufOut)) {
                    size = static_cast<uint64_t>(other->bufOut.nSize);
                    if (other->wsParse.BuildCloseFrame(other->bufOut.pData, size, 0) == 1 && size > 0)
                        peer->Send(other->bufOut.pData, size);
                }
            }
        }
    }
    delete record;
    return 1;
}

int CAgentServer::OnIdle(CSocketEx* socket) {
    RelayConnectionInfo* record = RecordOf(socket);
    if (!record) return 0;
    if (record->bufOut.nSize == 0 && record->bufHex.nSize == 0) return 0;
    // Give the memory back and grant one more idle period.
    FreeByteBuffer(record->bufOut);
    FreeByteBuffer(record->bufHex);
    if (record->nReceivedStart == record->arrReceived.size()) {
        decltype(record->arrReceived)().swap(record->arrReceived);
        record->nReceivedStart = 0;
    }
    socket->m_dwLastActivity = GetTickCount();
    return 1;
}

void CAgentServer::OnDiscard(CSocketEx* socket) {
    delete RecordOf(socket);
    socket->m_pUserData = nullptr;
}

bool CAgentServer::CanReceive(CSocketEx* socket) {
    RelayConnectionInfo* record = RecordOf(socket);
    if (!record) return true;
    if (record->bConnecting || record->bAwaitingTarget) return false;
    // What is read from one side goes to the other: while that side still holds unsent bytes,
    // this one waits, and its sender is slowed down by TCP itself.
    if (record->pPeer && record->pPeer->HasPendingOutput()) return false;
    // A browser's own answers (pongs, close echoes) must not pile up either.
    if (record->nEncoding == RelayBrowserSide && socket->HasPendingOutput()) return false;
    return true;
}

short CAgentServer::PollEvents(CSocketEx* socket) {
    RelayConnectionInfo* record = socket == &m_listenSocket ? nullptr : RecordOf(socket);
    if (record && record->bConnecting && !socket->m_bCloseRequested) return POLLOUT;
    return CNetServer::PollEvents(socket);
}

uint32_t CAgentServer::MsUntilCheck(CSocketEx* socket) {
    uint32_t due = CNetServer::MsUntilCheck(socket);
    RelayConnectionInfo* record = socket == &m_listenSocket ? nullptr : RecordOf(socket);
    if (!record || socket->m_bCloseRequested) return due;
    uint32_t limit = 0;
    if (record->bConnecting)
        limit = ConnectTimeoutMs;
    else if (record->nEncoding == RelayBrowserSide && !record->bRequestRead)
        limit = HandshakeTimeoutMs;
    else
        return due;
    uint32_t spent = GetTickCount() - record->dwCreated;
    uint32_t left = spent >= limit ? 0 : limit - spent;
    return left < due ? left : due;
}

void CAgentServer::OnSocketEvent(CSocketEx* socket, bool readable, bool writable, bool error) {
    RelayConnectionInfo* record = socket == &m_listenSocket ? nullptr : RecordOf(socket);
    if (record && !socket->m_bCloseRequested) {
        uint32_t spent = GetTickCount() - record->dwCreated;
        if (record->bConnecting) {
            if (writable || error || readable)
                return FinishTargetConnect(socket, *record, socket->FinishConnect());
            if (spent >= ConnectTimeoutMs) return FinishTargetConnect(socket, *record, false);
            return;
        }
        if (record->nEncoding == RelayBrowserSide && !record->bRequestRead && spent >= HandshakeTimeoutMs)
            return CloseConnection(socket);
    }
    CNetServer::OnSocketEvent(socket, readable, writable, error);
}
