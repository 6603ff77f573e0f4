// The relay's data path: bytes waiting on a browser socket go through the WebSocket parser
// (handshake, then frames); bytes waiting on a target socket go to the browser as one frame
// per read (of at most a read piece), in the encoding the browser asked for.
#include <sys/socket.h>

#include <cstring>

#include "agent_server.h"
#include "event_log.h"
#include "tick.h"

namespace {

// The most bytes taken from the kernel in one recv(): what a read brings in is parsed, unmasked
// and sent on while it is still in the core's cache, and a held-back peer stops the reading
// after one piece instead of after everything that was waiting.
constexpr size_t kReadPieceBytes = 128 * 1024;

}  // namespace

ConnectionVerdict CAgentServer::OnReceive(CSocketEx* socket, int bytesAvailable) {
    RelayConnectionInfo* record = RecordOf(socket);
    if (!record) {
        LogRelayEvent("CLIENT[%d] Unexpected error!", socket->m_nId);
        return GiveUpConnection;
    }
    socket->m_dwLastActivity = GetTickCount();
    const bool target = record->nEncoding != RelayBrowserSide;
    ByteBuffer& received = record->arrReceived;
    size_t left = static_cast<size_t>(bytesAvailable);
    while (left > 0) {
        // Behind the bytes not consumed yet; the readable bytes move to the front only when the
        // room behind them runs out. A target's buffer is empty here, so its read lands right
        // behind the room for its frame header.
        const size_t want = left < kReadPieceBytes ? left : kReadPieceBytes;
        if (!received.EnsureWritable(want)) return GiveUpConnection;
        ssize_t got = ::recv(socket->m_hSocket, received.BeginWrite(), want, 0);
        if (got <= 0) break;
        received.HasWritten(static_cast<size_t>(got));
        left -= static_cast<size_t>(got);
        if (target) {
            RelayTargetBytes(socket, *record);
        } else if (ProcessBrowserBytes(socket, *record) == GiveUpConnection) {
            return GiveUpConnection;
        }
        // The rest waits in the kernel while the other side is held back or going.
        CSocketEx* peer = record->pPeer;
        if (socket->m_bCloseRequested || socket->SendFailed() || !CanReceive(socket) ||
            (peer && (peer->m_bCloseRequested || peer->SendFailed())))
            break;
    }
    return KeepConnection;
}

void CAgentServer::RelayTargetBytes(CSocketEx* target, RelayConnectionInfo& record) {
    ByteBuffer& received = record.arrReceived;
    CSocketEx* browser = record.pPeer;
    const uint64_t n = received.ReadableBytes();
    if (n == 0 || !browser) {
        // A target connection never keeps bytes from one read to the next.
        received.RetrieveAll();
        return;
    }
    const uint8_t* data = received.Peek();
    uint64_t size = 0;
    int built = 0;
    switch (record.nEncoding) {
        case RelayText:
            // Text frames carry valid UTF-8 only; a character split across reads is completed by
            // the next read.
            size = CWebSocketParse::TextFrameCapacity(n);
            if (!record.bufOut.EnsureWritable(size)) break;
            built = record.wsParse.BuildTextFrame(record.bufOut.BeginWrite(), data, n, size);
            break;
        case RelayBinary:
            if (record.wsParse.requestInfo.IsRfc6455()) {
                // The header goes right in front of the bytes as read: one send, no copy.
                uint8_t header[MaxFrameHeaderBytes];
                const uint32_t length = WriteRfc6455FrameHeader(header, WebSocketBinary, n);
                received.Prepend(header, length);
                browser->Send(received.Peek(), received.ReadableBytes());
                received.RetrieveAll();
                return;
            }
            size = n + FrameHeadroomBytes;
            if (!record.bufOut.EnsureWritable(size)) break;
            built = record.wsParse.BuildFrame(record.bufOut.BeginWrite(), data, n, size, WebSocketBinary);
            break;
        case RelayHexText: {
            static const char kDigits[] = "0123456789ABCDEF";
            ByteBuffer& hex = record.bufHex;
            if (!hex.EnsureWritable(2 * n)) break;
            uint8_t* digits = hex.BeginWrite();
            for (uint64_t i = 0; i < n; ++i) {
                digits[2 * i] = static_cast<uint8_t>(kDigits[data[i] >> 4]);
                digits[2 * i + 1] = static_cast<uint8_t>(kDigits[data[i] & 0x0F]);
            }
            size = 2 * n + FrameHeadroomBytes;
            if (!record.bufOut.EnsureWritable(size)) break;
            built = record.wsParse.BuildFrame(record.bufOut.BeginWrite(), digits, 2 * n, size, WebSocketText);
            break;
        }
        default:
            break;
    }
    received.RetrieveAll();
    if (built != 1) {
        // No room for the frame: the browser would miss bytes, so the pair ends.
        browser->m_bCloseRequested = true;
        target->m_bCloseRequested = true;
        return;
    }
    // Nothing built: a hixie-76 browser has no binary frame (or all bytes wait for a character's end).
    if (size > 0) SendBuilt(browser, record.bufOut, size);
}

ConnectionVerdict CAgentServer::ProcessBrowserBytes(CSocketEx* browser, RelayConnectionInfo& record) {
    CWebSocketParse& parse = record.wsParse;
    ByteBuffer& received = record.arrReceived;
    while (received.ReadableBytes() > 0 && record.State() != RelayAwaitingTarget) {
        size_t waiting = received.ReadableBytes();
        uint32_t length = waiting > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(waiting);
        // Payloads are unmasked where they lie and sent on from there.
        uint64_t used = parse.ParseInPlace(received.Peek(), length);
        switch (parse.nState) {
            case WebSocketParseHandshake:
                received.Retrieve(used);
                if (StartTarget(browser, record) == GiveUpConnection) return GiveUpConnection;
                continue;
            case WebSocketParseFrame: {
                // The payload lies in the receive buffer until these bytes are consumed.
                const ConnectionVerdict verdict = DispatchFrame(browser, record);
                received.Retrieve(used);
                if (verdict == GiveUpConnection) return GiveUpConnection;
                continue;
            }
            case WebSocketParseHandshakeError:
            case WebSocketParseFrameError: {
                if (parse.bUnexpectedOpcode)
                    LogRelayEvent("CLIENT[%d] Unexpected opcode[%d].", browser->m_nId,
                                  static_cast<int>(parse.Opcode()));
                // The answer that tells the client why (HTTP 400/426, or close 1002/1007/1009), then the end.
                if (record.bufOut.EnsureWritable(512)) {
                    uint64_t size = record.bufOut.WritableBytes();
                    if (parse.BuildErrorResponse(record.bufOut.BeginWrite(), size) == 1 && size > 0) {
                        SendBuilt(browser, record.bufOut, size);
                        browser->m_bLinger = true;
                    }
                }
                return GiveUpConnection;
            }
            default:
                break;
        }
        break;
    }
    if (received.ReadableBytes() > MaxPendingReceiveBytes) {
        LogRelayEvent("CLIENT[%d] Received message exceed %d!", browser->m_nId,
                      static_cast<int>(MaxPendingReceiveBytes));
        return GiveUpConnection;
    }
    return KeepConnection;
}

ConnectionVerdict CAgentServer::DispatchFrame(CSocketEx* browser, RelayConnectionInfo& record) {
    CWebSocketParse& parse = record.wsParse;
    uint8_t opcode = parse.Opcode();
    switch (opcode) {
        case WebSocketContinuation:
        case WebSocketText:
        case WebSocketBinary:
            // The payload goes to the target unchanged, fragments in order; without a target it is dropped.
            if (record.pPeer && parse.ullDataLength > 0)
                record.pPeer->Send(parse.pFrameData, parse.ullDataLength);
            return KeepConnection;
        case WebSocketClose: {
            if (record.pPeer) {
                uint64_t size = parse.ullDataLength + FrameHeadroomBytes;
                if (record.bufOut.EnsureWritable(size) &&
                    parse.BuildFrame(record.bufOut.BeginWrite(), parse.pFrameData, parse.ullDataLength, size,
                                     WebSocketClose) == 1 &&
                    size > 0) {
                    SendBuilt(browser, record.bufOut, size);
                    browser->m_bLinger = true;
                }
            }
            return GiveUpConnection;
        }
        case WebSocketPing: {
            uint64_t size = parse.ullDataLength + FrameHeadroomBytes;
            if (record.bufOut.EnsureWritable(size) &&
                parse.BuildFrame(record.bufOut.BeginWrite(), parse.pFrameData, parse.ullDataLength, size,
                                 WebSocketPong) == 1 &&
                size > 0)
                SendBuilt(browser, record.bufOut, size);
            return KeepConnection;
        }
        default:  // a pong; the parser refuses every other opcode
            return KeepConnection;
    }
}
