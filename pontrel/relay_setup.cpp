// A relayed connection's life: the browser's accept, its target's connect and the handshake
// answer, the idle check, and the close of either side, which unlinks the pair.
#include <netinet/in.h>
#include <sys/socket.h>

#include <new>

#include "agent_server.h"
#include "event_log.h"
#include "tick.h"

namespace {

// What a relayed socket may hold unsent in the kernel: less than one full segment (64 KiB on
// loopback), so that the relay's thread sends every segment itself. Bytes queued beyond what the
// peer's window or the congestion window let out are sent later by the ACK that frees them, on
// the CPU that brings that ACK; where packets pass through per-CPU queues (loopback, veth) those
// segments and the thread's next ones can overtake each other, and the reordering they cause
// looks like loss to the sender: spurious retransmissions, and a congestion control that
// paces every segment with a timer from then on. What the kernel does not take waits in the
// connection's output, and the other side of the pair is not read until it has left.
constexpr int kUnsentLimitBytes = 16 * 1024;

void PrepareRelaySocket(CSocketEx* socket) {
    socket->SetReportWaiting();
    socket->SetUnsentLimit(kUnsentLimitBytes);
}

}  // namespace

ConnectionVerdict CAgentServer::OnAccept(CSocketEx* socket, CMonitorSocket**) {
    auto* record = new (std::nothrow) RelayConnectionInfo;
    if (!record) return GiveUpConnection;
    record->nEncoding = RelayBrowserSide;
    record->pPeer = nullptr;
    record->Enter(RelayAwaitingRequest);
    socket->m_pUserData = record;
    PrepareRelaySocket(socket);
    // The slot stays empty: the server gives the browser to one of its poll threads, and its
    // target joins the same one later (AddBeside), so one thread serves both sides of a pair.
    return KeepConnection;
}

ConnectionVerdict CAgentServer::StartTarget(CSocketEx* browser, RelayConnectionInfo& record) {
    const WebSocketRequestInfo& request = record.wsParse.requestInfo;
    std::string host;
    uint16_t port = 0;
    RelayEncoding encoding = RelayText;
    if (!ParseRelayUri(request.strResource, host, port, encoding)) {
        LogRelayEvent("CLIENT[%d] Invalid URIs[%s]!", browser->m_nId,
                      EscapeLogText(request.strResource).c_str());
        return GiveUpConnection;
    }
    auto* target = new (std::nothrow) CSocketEx;
    if (!target) {
        LogRelayEvent("CLIENT[%d] Cannot allocate 'CSocketEx' object!", browser->m_nId);
        return GiveUpConnection;
    }
    // Non-blocking from the start: an unreachable target must not hold this thread.
    bool inProgress = false;
    target->m_hSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (target->m_hSocket < 0 || !target->StartConnect(host.c_str(), port, inProgress)) {
        LogRelayEvent("CLIENT[%d] Cannot create socket or connect to the third part[%s:%d]!", browser->m_nId,
                      EscapeLogText(host).c_str(), static_cast<int>(port));
        delete target;
        return GiveUpConnection;
    }
    target->SetKeepAlive();
    target->SetNoDelay();
    PrepareRelaySocket(target);
    auto* targetRecord = new (std::nothrow) RelayConnectionInfo;
    if (!targetRecord) {
        delete target;
        return GiveUpConnection;
    }
    targetRecord->nEncoding = encoding;
    targetRecord->pPeer = browser;
    targetRecord->wsParse.requestInfo = request;
    targetRecord->Enter(inProgress ? RelayConnecting : RelayOpen);
    targetRecord->strTargetHost = host;
    targetRecord->wTargetPort = port;
    target->m_pUserData = targetRecord;
    if (!AddBeside(browser, target)) {
        delete targetRecord;
        delete target;
        return GiveUpConnection;
    }
    // From here the server owns the target socket.
    if (CSocketEx* old = record.pPeer) {
        old->m_bCloseRequested = true;
        if (RelayConnectionInfo* oldRecord = RecordOf(old)) oldRecord->pPeer = nullptr;
    }
    record.pPeer = target;
    if (inProgress) {
        // The answer waits for the target: the browser's further bytes stay unread until then.
        record.Enter(RelayAwaitingTarget);
        return KeepConnection;
    }
    record.Enter(RelayOpen);
    return AnswerHandshake(browser, record) ? KeepConnection : GiveUpConnection;
}

void CAgentServer::FinishTargetConnect(CSocketEx* target, RelayConnectionInfo& record, bool connected) {
    CSocketEx* browser = record.pPeer;
    RelayConnectionInfo* browserRecord = browser ? RecordOf(browser) : nullptr;
    if (!browserRecord) {
        target->m_bCloseRequested = true;
        return;
    }
    if (!connected) {
        LogRelayEvent("CLIENT[%d] Cannot create socket or connect to the third part[%s:%d]!", browser->m_nId,
                      EscapeLogText(record.strTargetHost).c_str(), static_cast<int>(record.wTargetPort));
        // No answer and no close frame: the browser is closed, and the target with it.
        record.pPeer = nullptr;
        browserRecord->pPeer = nullptr;
        browser->m_bCloseRequested = true;
        target->m_bCloseRequested = true;
        return;
    }
    record.Enter(RelayOpen);
    browserRecord->Enter(RelayOpen);
    target->m_dwLastActivity = GetTickCount();
    if (!AnswerHandshake(browser, *browserRecord) ||
        ProcessBrowserBytes(browser, *browserRecord, browserRecord->arrReceived) == GiveUpConnection)
        browser->m_bCloseRequested = true;
}

bool CAgentServer::AnswerHandshake(CSocketEx* browser, RelayConnectionInfo& record) {
    ByteBuffer& out = record.bufOut;
    if (!out.EnsureWritable(300)) return false;
    uint32_t size = static_cast<uint32_t>(out.WritableBytes());
    if (!record.wsParse.BuildHandshakeResponse(out.BeginWrite(), size)) {
        // Too long for the room: once more in exactly the room it asks for.
        if (size == out.WritableBytes() || !out.EnsureWritable(size)) return false;
        size = static_cast<uint32_t>(out.WritableBytes());
        if (!record.wsParse.BuildHandshakeResponse(out.BeginWrite(), size)) return false;
    }
    SendBuilt(browser, out, size);
    return true;
}

ConnectionVerdict CAgentServer::OnIdle(CSocketEx* socket) {
    RelayConnectionInfo* record = RecordOf(socket);
    if (!record) return GiveUpConnection;
    if (record->bufOut.Capacity() == 0 && record->bufHex.Capacity() == 0) return GiveUpConnection;
    // Give the memory back and grant one more idle period.
    record->bufOut.Release();
    record->bufHex.Release();
    if (record->arrReceived.ReadableBytes() == 0) record->arrReceived.Release();
    socket->m_dwLastActivity = GetTickCount();
    return KeepConnection;
}

void CAgentServer::OnClose(CSocketEx* socket) {
    RelayConnectionInfo* record = RecordOf(socket);
    if (!record) return;
    socket->m_pUserData = nullptr;
    if (CSocketEx* peer = record->pPeer) {
        if (record->nEncoding == RelayBrowserSide) peer->m_bCloseRequested = true;
        if (RelayConnectionInfo* other = RecordOf(peer)) {
            other->pPeer = nullptr;
            if (record->nEncoding != RelayBrowserSide) {
                // The target is gone: the rest of a split character, then the close frame. The
                // browser connection stays open.
                if (record->nEncoding == RelayText && record->State() != RelayConnecting) {
                    uint64_t size = CWebSocketParse::TextFrameCapacity(0);
                    if (record->bufOut.EnsureWritable(size) &&
                        record->wsParse.BuildTextFlushFrame(record->bufOut.BeginWrite(), size) == 1 &&
                        size > 0)
                        SendBuilt(peer, record->bufOut, size);
                }
                if (other->bufOut.EnsureWritable(FrameHeadroomBytes)) {
                    uint64_t size = other->bufOut.WritableBytes();
                    if (other->wsParse.BuildCloseFrame(other->bufOut.BeginWrite(), size, 0) == 1 && size > 0)
                        SendBuilt(peer, other->bufOut, size);
                }
                // Its answer is waited for within the close limit, whether or not it comes.
                other->Enter(RelayCloseSent);
                other->nQueuedAtLook = peer->QueuedInKernel();
            }
        }
    }
    delete record;
}
