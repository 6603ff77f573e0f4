// The relay's data path: bytes waiting on a browser socket go through the WebSocket parser
// (handshake, then frames); bytes waiting on a target socket go to the browser as one frame
// per read (of at most a read piece), in the encoding the browser asked for.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <new>

#include "agent_server.h"
#include "event_log.h"
#include "tick.h"

namespace {

// The most bytes taken from the kernel in one recv(): what a read brings in is parsed, unmasked
// and sent on while it is still in the core's cache, and a held-back peer stops the reading
// after one piece instead of after everything that was waiting.
constexpr size_t kReadPieceBytes = 128 * 1024;

// Makes room for `want` more bytes behind the unconsumed ones. Consumed bytes are dropped by
// moving the start; the unconsumed rest moves to the front only when the room behind it runs out.
uint8_t* ReceiveRoom(RelayConnectionInfo& record, size_t headroom, size_t want) {
    auto& received = record.arrReceived;
    if (record.nReceivedStart == received.size()) {
        received.clear();
        record.nReceivedStart = 0;
    } else if (received.capacity() - received.size() < want && record.nReceivedStart > 0) {
        const size_t rest = received.size() - record.nReceivedStart;
        std::memmove(received.data(), received.data() + record.nReceivedStart, rest);
        received.resize(rest);
        record.nReceivedStart = 0;
    }
    // An empty buffer starts with room for a frame header in front.
    const size_t before = received.empty() ? headroom : received.size();
    received.resize(before + want);
    return received.data() + before;
}

}  // namespace

int CAgentServer::OnReceive(CSocketEx* socket, int bytesAvailable) {
    RelayConnectionInfo* record = RecordOf(socket);
    if (!record) {
        LogRelayEvent("CLIENT[%d] Unexpected error!", socket->m_nId);
        return 0;
    }
    socket->m_dwLastActivity = GetTickCount();
    const bool target = record->nEncoding != RelayBrowserSide;
    // A target's binary bytes are read behind room for their frame header, and go out from there.
    const size_t headroom = target ? MaxFrameHeaderBytes : 0;
    size_t left = static_cast<size_t>(bytesAvailable);
    while (left > 0) {
        const size_t want = left < kReadPieceBytes ? left : kReadPieceBytes;
        uint8_t* at = ReceiveRoom(*record, headroom, want);
        ssize_t got = ::recv(socket->m_hSocket, at, want, 0);
        record->arrReceived.resize(record->arrReceived.size() - want +
                                   (got > 0 ? static_cast<size_t>(got) : 0));
        if (got <= 0) {
            if (target) record->nReceivedStart = record->arrReceived.size();  // keeps nothing
            break;
        }
        left -= static_cast<size_t>(got);
        if (target) {
            RelayTargetBytes(socket, *record);
        } else if (!ProcessBrowserBytes(socket, *record)) {
            return 0;
        }
        // The rest waits in the kernel while the other side is held back or going.
        CSocketEx* peer = record->pPeer;
        if (socket->m_bCloseRequested || socket->SendFailed() || !CanReceive(socket) ||
            (peer && (peer->m_bCloseRequested || peer->SendFailed())))
            break;
    }
    return 1;
}

void CAgentServer::RelayTargetBytes(CSocketEx* target, RelayConnectionInfo& record) {
    uint8_t* data = record.arrReceived.data() + record.nReceivedStart + MaxFrameHeaderBytes;
    uint64_t n = record.arrReceived.size() - record.nReceivedStart - MaxFrameHeaderBytes;
    // A target connection never keeps bytes from one read to the next.
    record.nReceivedStart = record.arrReceived.size();
    CSocketEx* browser = record.pPeer;
    if (n == 0 || !browser) return;

    uint64_t size = 0;
    int built = 0;
    switch (record.nEncoding) {
        case RelayText:
            // Text frames carry valid UTF-8 only; a character split across reads is completed by
            // the next read.
            size = CWebSocketParse::TextFrameCapacity(n);
            if (!EnsureByteBuffer(size, record.bufOut)) break;
            built = record.wsParse.BuildTextFrame(record.bufOut.pData, data, n, size);
            break;
        case RelayBinary:
            if (record.wsParse.requestInfo.IsRfc6455()) {
                // The header goes right in front of the bytes as read: one send, no copy.
                uint8_t header[MaxFrameHeaderBytes];
                const uint32_t length = WriteRfc6455FrameHeader(header, WebSocketBinary, n);
                std::memcpy(data - length, header, length);
                browser->Send(data - length, n + length);
                return;
            }
            size = n + FrameHeadroomBytes;
            if (!EnsureByteBuffer(size, record.bufOut)) break;
            built = record.wsParse.BuildFrame(record.bufOut.pData, data, n, size, WebSocketBinary);
            break;
        case RelayHexText: {
            static const char kDigits[] = "0123456789ABCDEF";
            if (!EnsureByteBuffer(2 * n, record.bufHex)) break;
            for (uint64_t i = 0; i < n; ++i) {
                record.bufHex.pData[2 * i] = static_cast<uint8_t>(kDigits[data[i] >> 4]);
                record.bufHex.pData[2 * i + 1] = static_cast<uint8_t>(kDigits[data[i] & 0x0F]);
            }
            size = 2 * n + FrameHeadroomBytes;
            if (!EnsureByteBuffer(size, record.bufOut)) break;
            built = record.wsParse.BuildFrame(record.bufOut.pData, record.bufHex.pData, 2 * n, size,
                                              WebSocketText);
            break;
        }
        default:
            break;
    }
    if (built != 1) {
        // No room for the frame: the browser would miss bytes, so the pair ends.
        browser->m_bCloseRequested = true;
        target->m_bCloseRequested = true;
        return;
    }
    // Nothing built: a hixie-76 browser has no binary frame (or all bytes wait for a character's end).
    if (size > 0) browser->Send(record.bufOut.pData, size);
}

int CAgentServer::ProcessBrowserBytes(CSocketEx* browser, RelayConnectionInfo& record) {
    CWebSocketParse& parse = record.wsParse;
    while (record.nReceivedStart < record.arrReceived.size() && !record.bAwaitingTarget) {
        uint8_t* data = record.arrReceived.data() + record.nReceivedStart;
        size_t waiting = record.arrReceived.size() - record.nReceivedStart;
        uint32_t length = waiting > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(waiting);
        // Payloads are unmasked where they lie and sent on from there.
        uint64_t used = parse.ParseInPlace(data, length);
        switch (parse.nState) {
            case WebSocketParseHandshake:
                record.nReceivedStart += used;
                record.bRequestRead = true;
                if (!StartTarget(browser, record)) return 0;
                continue;
            case WebSocketParseFrame:
                record.nReceivedStart += used;
                if (!DispatchFrame(browser, record)) return 0;
                continue;
            case WebSocketParseHandshakeError:
            case WebSocketParseFrameError: {
                // The answer that tells the client why (HTTP 400/426, or close 1002/1009), then the end.
                uint64_t size = 512;
                if (EnsureByteBuffer(size, record.bufOut)) {
                    size = static_cast<uint64_t>(record.bufOut.nSize);
                    if (parse.BuildErrorResponse(record.bufOut.pData, size) == 1 && size > 0) {
                        browser->Send(record.bufOut.pData, size);
                        browser->m_bLinger = true;
                    }
                }
                return 0;
            }
            default:
                break;
        }
        break;
    }
    if (record.arrReceived.size() - record.nReceivedStart > MaxPendingReceiveBytes) {
        LogRelayEvent("CLIENT[%d] Received message exceed %d!", browser->m_nId,
                      static_cast<int>(MaxPendingReceiveBytes));
        return 0;
    }
    return 1;
}

int CAgentServer::StartTarget(CSocketEx* browser, RelayConnectionInfo& record) {
    const WebSocketRequestInfo& request = record.wsParse.requestInfo;
    std::string host;
    uint16_t port = 0;
    RelayEncoding encoding = RelayText;
    if (!ParseRelayUri(request.strResource, host, port, encoding)) {
        LogRelayEvent("CLIENT[%d] Invalid URIs[%s]!", browser->m_nId,
                      EscapeLogText(request.strResource).c_str());
        return 0;
    }
    auto* target = new (std::nothrow) CSocketEx;
    if (!target) {
        LogRelayEvent("CLIENT[%d] Cannot allocate 'CSocketEx' object!", browser->m_nId);
        return 0;
    }
    // Non-blocking from the start: an unreachable target must not hold this thread.
    bool inProgress = false;
    target->m_hSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (target->m_hSocket < 0 || !target->StartConnect(host.c_str(), port, inProgress)) {
        LogRelayEvent("CLIENT[%d] Cannot create socket or connect to the third part[%s:%d]!", browser->m_nId,
                      EscapeLogText(host).c_str(), static_cast<int>(port));
        delete target;
        return 0;
    }
    target->SetKeepAlive();
    target->SetNoDelay();
    auto* targetRecord = new (std::nothrow) RelayConnectionInfo;
    if (!targetRecord) {
        delete target;
        return 0;
    }
    targetRecord->nEncoding = encoding;
    targetRecord->pPeer = browser;
    targetRecord->wsParse.requestInfo = request;
    targetRecord->dwCreated = GetTickCount();
    targetRecord->bConnecting = inProgress;
    targetRecord->strTargetHost = host;
    targetRecord->wTargetPort = port;
    target->m_pUserData = targetRecord;
    if (!AddBeside(browser, target)) {
        delete targetRecord;
        delete target;
        return 0;
    }
    // From here the server owns the target socket.
    if (CSocketEx* old = record.pPeer) {
        old->m_bCloseRequested = true;
        if (RelayConnectionInfo* oldRecord = RecordOf(old)) oldRecord->pPeer = nullptr;
    }
    record.pPeer = target;
    if (inProgress) {
        // The answer waits for the target: the browser's further bytes stay unread until then.
        record.bAwaitingTarget = true;
        return 1;
    }
    return AnswerHandshake(browser, record);
}

void CAgentServer::FinishTargetConnect(CSocketEx* target, RelayConnectionInfo& record, bool connected) {
    record.bConnecting = false;
    CSocketEx* browser = record.pPeer;
    RelayConnectionInfo* browserRecord = browser ? RecordOf(browser) : nullptr;
    if (!browserRecord) {
        target->m_bCloseRequested = true;
        return;
    }
    browserRecord->bAwaitingTarget = false;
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
    record.dwCreated = GetTickCount();
    target->m_dwLastActivity = record.dwCreated;
    if (!AnswerHandshake(browser, *browserRecord) || !ProcessBrowserBytes(browser, *browserRecord))
        browser->m_bCloseRequested = true;
}

int CAgentServer::AnswerHandshake(CSocketEx* browser, RelayConnectionInfo& record) {
    if (!EnsureByteBuffer(300, record.bufOut)) return 0;
    uint32_t size = static_cast<uint32_t>(record.bufOut.nSize);
    if (!record.wsParse.BuildHandshakeResponse(record.bufOut.pData, size)) {
        if (size == static_cast<uint32_t>(record.bufOut.nSize) || !EnsureByteBuffer(size, record.bufOut))
            return 0;
        size = static_cast<uint32_t>(record.bufOut.nSize);
        if (!record.wsParse.BuildHandshakeResponse(record.bufOut.pData, size)) return 0;
    }
    browser->Send(record.bufOut.pData, size);
    return 1;
}

int CAgentServer::DispatchFrame(CSocketEx* browser, RelayConnectionInfo& record) {
    CWebSocketParse& parse = record.wsParse;
    uint8_t opcode = parse.Opcode();
    switch (opcode) {
        case WebSocketContinuation:
        case WebSocketText:
        case WebSocketBinary:
            // The payload goes to the target unchanged, fragments in order; without a target it is dropped.
            if (record.pPeer && parse.ullDataLength > 0)
                record.pPeer->Send(parse.pFrameData, parse.ullDataLength);
            return 1;
        case WebSocketClose: {
            if (record.pPeer) {
                uint64_t size = parse.ullDataLength + FrameHeadroomBytes;
                if (EnsureByteBuffer(size, record.bufOut) &&
                    parse.BuildFrame(record.bufOut.pData, parse.pFrameData, parse.ullDataLength, size,
                                     WebSocketClose) == 1 &&
                    size > 0) {
                    browser->Send(record.bufOut.pData, size);
                    browser->m_bLinger = true;
                }
            }
            return 0;
        }
        case WebSocketPing: {
            uint64_t size = parse.ullDataLength + FrameHeadroomBytes;
            if (EnsureByteBuffer(size, record.bufOut) &&
                parse.BuildFrame(record.bufOut.pData, parse.pFrameData, parse.ullDataLength, size,
                                 WebSocketPong) == 1 &&
                size > 0)
                browser->Send(record.bufOut.pData, size);
            return 1;
        }
        case WebSocketPong:
            return 1;
        default:
            LogRelayEvent("CLIENT[%d] Unexpected opcode[%d].", browser->m_nId, static_cast<int>(opcode));
            return 0;
    }
}
