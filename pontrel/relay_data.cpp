// The relay's data path: bytes waiting on a browser socket go through the WebSocket parser
// (handshake, then frames); bytes waiting on a target socket go to the browser as one frame
// per read (of at most a read piece), in the encoding the browser asked for.
//
// A read lands in the poll thread's own read buffer, is handled there (frames unmasked where they
// lie, a target's bytes sent behind a header written in front of them) and only what must wait is
// copied to the connection: the start of a frame to its receive buffer, bytes a peer cannot take
// yet to that socket's output. An idle connection holds no buffer of the size of a read. A
// target that streams binary frames to an RFC 6455 browser is read into the thread's pipe and
// its pages passed on from there, never copied into the relay.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "agent_server.h"
#include "event_log.h"
#include "tick.h"

namespace {

// The most bytes taken from the kernel in one recv(): large enough that a read costs little per
// byte, small enough that what it brings in is parsed, unmasked and sent on while it is still in
// the core's cache, and that a held-back peer stops the reading soon.
constexpr size_t kReadPieceBytes = 256 * 1024;
// A browser's read takes this much more: a browser that keeps a few messages on their way sends a
// little more than a piece at a time (four 64 KiB frames are 56 bytes more than 256 KiB), and
// those messages then go to the target whole, in one read and one send, instead of their last
// bytes apart, which the target would answer on their own and the relay frame apart.
constexpr size_t kBrowserReadExtraBytes = 4096;
// Reads of one socket before the poll thread turns to the others.
constexpr int kReadPiecesPerCall = 4;
// A rest of a read up to this size goes with the next read into the thread's buffer.
constexpr size_t kMovedRestBytes = 4096;
// A target whose read brings half a piece or more sends faster than the relay takes its bytes:
// its next reads are passed to the browser inside the kernel, which spares the relay's two
// copies of them. Smaller reads keep a read and a send: a relay that keeps up gains nothing by
// the system call more.
constexpr size_t kStreamingReadBytes = kReadPieceBytes / 2;

// The poll thread's pipe through which a streaming target's bytes go to the browser: the pages
// the target's kernel buffer holds are passed on, never copied into the relay and out again.
// Empty between calls, and with room for a whole read piece, so that one splice takes a piece.
class SplicePipe {
public:
    ~SplicePipe() { Close(); }
    // False when no pipe could be made (no descriptor left): the thread reads and sends instead.
    bool Ready() {
        if (m_read >= 0) return true;
        int ends[2];
        if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return false;
        m_read = ends[0];
        m_write = ends[1];
        // One pipe slot holds a page or a fragment of one: four times the piece covers any split.
        if (::fcntl(m_write, F_SETPIPE_SZ, static_cast<int>(4 * kReadPieceBytes)) < 0)
            ::fcntl(m_write, F_SETPIPE_SZ, static_cast<int>(kReadPieceBytes));
        return true;
    }
    void Close() {
        if (m_read >= 0) ::close(m_read);
        if (m_write >= 0) ::close(m_write);
        m_read = m_write = -1;
    }
    int ReadEnd() const { return m_read; }
    int WriteEnd() const { return m_write; }

private:
    int m_read = -1;
    int m_write = -1;
};

SplicePipe& ThreadSplicePipe() {
    thread_local SplicePipe pipe;
    return pipe;
}

// Room for a read behind the rest of the last one, and for a frame header in front.
ByteBuffer& ThreadReadBuffer() {
    thread_local ByteBuffer buffer(MaxFrameHeaderBytes);
    if (buffer.Capacity() == 0)
        buffer.EnsureWritable(kReadPieceBytes + kBrowserReadExtraBytes + kMovedRestBytes);
    return buffer;
}

// The payloads of the data frames of one read, sent to the target with one system call.
class PayloadBatch {
public:
    void Add(CSocketEx* target, const uint8_t* data, uint64_t length) {
        if (m_nPieces == CSocketEx::kMaxSendPieces) SendTo(target);
        m_pieces[m_nPieces].iov_base = const_cast<uint8_t*>(data);
        m_pieces[m_nPieces++].iov_len = static_cast<size_t>(length);
    }
    // Before anything else happens on the connection, and before the bytes are written over.
    void SendTo(CSocketEx* target) {
        if (m_nPieces == 0) return;
        if (target) target->SendPieces(m_pieces, m_nPieces);
        m_nPieces = 0;
    }

private:
    iovec m_pieces[CSocketEx::kMaxSendPieces];
    int m_nPieces = 0;
};

}  // namespace

ConnectionVerdict CAgentServer::OnReceive(CSocketEx* socket, int) {
    RelayConnectionInfo* record = RecordOf(socket);
    if (!record) {
        LogRelayEvent("CLIENT[%d] Unexpected error!", socket->m_nId);
        return GiveUpConnection;
    }
    socket->m_dwLastActivity = GetTickCount();
    const bool target = record->nEncoding != RelayBrowserSide;
    if (target && record->bTargetStreams && record->pPeer && record->nEncoding == RelayBinary &&
        record->wsParse.requestInfo.IsRfc6455()) {
        SplicePipe& pipe = ThreadSplicePipe();
        if (pipe.Ready()) {
            bool pipeBroken = false;
            const ConnectionVerdict verdict =
                SpliceTargetBytes(socket, *record, pipe.ReadEnd(), pipe.WriteEnd(), pipeBroken);
            if (pipeBroken) pipe.Close();
            return verdict;
        }
    }
    const size_t readBytes = target ? kReadPieceBytes : kReadPieceBytes + kBrowserReadExtraBytes;
    for (int piece = 0; piece < kReadPiecesPerCall; ++piece) {
        // Into the thread's buffer, behind what the connection kept of the last read (a frame's
        // header cut by the read; a target never keeps bytes). Only a longer rest (the start of a
        // request or of a hixie-76 frame) is read into behind where it lies.
        ByteBuffer& kept = record->arrReceived;
        ByteBuffer& received = kept.ReadableBytes() > kMovedRestBytes ? kept : ThreadReadBuffer();
        if (&received != &kept && kept.ReadableBytes() > 0) {
            if (!received.Append(kept.Peek(), kept.ReadableBytes())) return GiveUpConnection;
            kept.RetrieveAll();
        }
        if (!received.EnsureWritable(readBytes)) return GiveUpConnection;
        // The kernel tells with the read what is still waiting after it, so that the reading
        // stops when all is taken rather than at a read that finds nothing.
        int waiting = -1;
        const ssize_t got = socket->Receive(received.BeginWrite(), readBytes, waiting);
        if (got == 0) return GiveUpConnection;  // the peer has ended its stream: the close path
        if (got < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            return GiveUpConnection;
        }
        received.HasWritten(static_cast<size_t>(got));
        if (target) {
            record->bTargetStreams = static_cast<size_t>(got) >= kStreamingReadBytes;
            RelayTargetBytes(socket, *record, received);
        } else {
            const ConnectionVerdict verdict = ProcessBrowserBytes(socket, *record, received);
            if (&received != &kept) {
                // The start of a frame waits in the connection's own buffer.
                const bool stored =
                    received.ReadableBytes() == 0 || kept.Append(received.Peek(), received.ReadableBytes());
                received.RetrieveAll();
                if (!stored) return GiveUpConnection;
            }
            if (verdict == GiveUpConnection) return GiveUpConnection;
        }
        // All is taken: the kernel says so, or (where it does not tell) a short read.
        if (waiting == 0 || (waiting < 0 && static_cast<size_t>(got) < readBytes)) break;
        // The rest waits in the kernel while the other side is held back or going.
        CSocketEx* peer = record->pPeer;
        if (socket->m_bCloseRequested || socket->SendFailed() || !CanReceive(socket) ||
            (peer && (peer->m_bCloseRequested || peer->SendFailed())))
            break;
    }
    return KeepConnection;
}

ConnectionVerdict CAgentServer::SpliceTargetBytes(CSocketEx* target, RelayConnectionInfo& record,
                                                  int pipeRead, int pipeWrite, bool& pipeBroken) {
    CSocketEx* browser = record.pPeer;
    for (int piece = 0; piece < kReadPiecesPerCall; ++piece) {
        const ssize_t got = ::splice(target->m_hSocket, nullptr, pipeWrite, nullptr, kReadPieceBytes,
                                     SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (got == 0) return GiveUpConnection;  // the target has ended its stream: the close path
        if (got < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            return GiveUpConnection;
        }
        uint8_t header[MaxFrameHeaderBytes];
        const uint32_t length = WriteRfc6455FrameHeader(header, WebSocketBinary, static_cast<uint64_t>(got));
        browser->SendHeaderAndPipe(header, length, pipeRead, static_cast<size_t>(got), pipeBroken);
        if (pipeBroken) {
            // Bytes lost on their way: the browser would miss them, so the pair ends.
            browser->m_bCloseRequested = true;
            target->m_bCloseRequested = true;
            return KeepConnection;
        }
        record.bTargetStreams = static_cast<size_t>(got) >= kStreamingReadBytes;
        // A splice takes all that waits (up to a piece): a shorter one has emptied the socket.
        if (static_cast<size_t>(got) < kReadPieceBytes) break;
        if (target->m_bCloseRequested || target->SendFailed() || !CanReceive(target) ||
            browser->m_bCloseRequested || browser->SendFailed())
            break;
    }
    return KeepConnection;
}

void CAgentServer::RelayTargetBytes(CSocketEx* target, RelayConnectionInfo& record, ByteBuffer& received) {
    CSocketEx* browser = record.pPeer;
    const uint64_t n = received.ReadableBytes();
    if (n == 0 || !browser) {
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

ConnectionVerdict CAgentServer::ProcessBrowserBytes(CSocketEx* browser, RelayConnectionInfo& record,
                                                    ByteBuffer& received) {
    CWebSocketParse& parse = record.wsParse;
    // The payloads stay where they lie until the batch is sent: nothing writes into `received`
    // before that.
    PayloadBatch batch;
    while (received.ReadableBytes() > 0 && record.State() != RelayAwaitingTarget) {
        size_t waiting = received.ReadableBytes();
        uint32_t length = waiting > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(waiting);
        // Payloads are unmasked where they lie and sent on from there, a long frame's as it comes.
        uint64_t used = parse.ParsePartsInPlace(received.Peek(), length);
        if (parse.nState == WebSocketParseFramePart ||
            (parse.nState == WebSocketParseFrame && parse.Opcode() <= WebSocketBinary)) {
            // A data frame: the payload goes to the target unchanged, fragments in order; without
            // a target it is dropped.
            if (record.pPeer && parse.ullDataLength > 0)
                batch.Add(record.pPeer, parse.pFrameData, parse.ullDataLength);
            received.Retrieve(used);
            continue;
        }
        // Whatever else comes, comes after the data before it.
        batch.SendTo(record.pPeer);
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
    batch.SendTo(record.pPeer);
    if (received.ReadableBytes() > MaxPendingReceiveBytes) {
        LogRelayEvent("CLIENT[%d] Received message exceed %d!", browser->m_nId,
                      static_cast<int>(MaxPendingReceiveBytes));
        return GiveUpConnection;
    }
    return KeepConnection;
}

ConnectionVerdict CAgentServer::DispatchFrame(CSocketEx* browser, RelayConnectionInfo& record) {
    CWebSocketParse& parse = record.wsParse;
    switch (parse.Opcode()) {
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
        default:  // a pong; data frames go in batches, every other opcode the parser refuses
            return KeepConnection;
    }
}
