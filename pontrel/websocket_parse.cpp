#include "websocket_parse.h"

#include <cstdint>
#include <cstring>
#include <string_view>

namespace {

constexpr std::uint8_t kHixieFrameEnd = 0xFF;
constexpr std::uint8_t kHixieCloseFirst = 0xFF;
constexpr std::uint8_t kHixieTextFirst = 0x00;
constexpr std::string_view kGet = "GET ";
// Unmasking lines its wide loop up with the cache lines of what it writes from this length on;
// below it the bytes taken one by one would cost more than the split accesses they save.
constexpr std::uint64_t kLineUpBytes = 256;
constexpr std::uintptr_t kCacheLineBytes = 64;

std::uint64_t ReadBigEndian(const std::uint8_t* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
    return v;
}

// Why a close frame's body is refused, or 0: it is empty, or a status code that may be sent
// followed by UTF-8 text.
std::uint16_t CloseBodyRefusal(const std::uint8_t* body, std::uint64_t length) {
    if (length == 0) return 0;
    if (length == 1) return WebSocketCloseProtocolError;
    if (!IsSendableWebSocketCloseCode(static_cast<std::uint16_t>(body[0] << 8 | body[1])))
        return WebSocketCloseProtocolError;
    return IsValidUtf8(body + 2, length - 2) ? 0 : WebSocketCloseInvalidData;
}

}  // namespace

bool IsReservedWebSocketOpcode(std::uint8_t opcode) {
    opcode &= 0x0F;
    return (opcode >= 3 && opcode <= 7) || opcode >= 11;
}

bool IsSendableWebSocketCloseCode(std::uint16_t code) {
    // 1000-2999 belong to the protocol: 1004 is reserved, 1005, 1006 and 1015 stand for no code, a
    // broken connection and a failed TLS handshake and are never sent, and nothing from 1015 on is
    // defined. 3000-4999 are for libraries and applications; below 1000 and from 5000 nothing is.
    if (code >= 3000 && code <= 4999) return true;
    return code >= 1000 && code <= 1014 && code != 1004 && code != 1005 && code != 1006;
}

// Eight bytes at a time with the key, turned to the phase, repeated twice (the compiler widens the
// loop further, to the widest vectors the processor has: a version for AVX-512 or AVX2 is chosen
// at start where it runs); the copies through a word keep unaligned payloads legal and let `out`
// be `in`. A long payload's first bytes are taken one by one up to a 64-byte line of `out`, so
// that each access of the wide loop stays within one line: bytes that a read has just brought in
// are mostly beyond the nearest cache, where an access split over two lines costs two.
__attribute__((target_clones("arch=x86-64-v4", "avx2", "default"))) void UnmaskWebSocketPayload(
    std::uint8_t* out, const std::uint8_t* in, std::uint64_t length, const std::uint8_t key[4],
    std::uint32_t phase) {
    if (length >= kLineUpBytes) {
        const std::uint64_t head =
            (kCacheLineBytes - reinterpret_cast<std::uintptr_t>(out) % kCacheLineBytes) % kCacheLineBytes;
        for (std::uint64_t i = 0; i < head; ++i) out[i] = in[i] ^ key[(phase + i) % 4];
        out += head;
        in += head;
        length -= head;
        phase = static_cast<std::uint32_t>((phase + head) % 4);
    }
    std::uint8_t key8[8];
    for (std::uint32_t i = 0; i < 8; ++i) key8[i] = key[(phase + i) % 4];
    std::uint64_t k;
    std::memcpy(&k, key8, 8);
    std::uint64_t i = 0;
    for (; i + 8 <= length; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, in + i, 8);
        w ^= k;
        std::memcpy(out + i, &w, 8);
    }
    // The last bytes through a word too: they begin at a multiple of 8, where the key word does.
    if (i < length) {
        std::uint64_t w = 0;
        std::memcpy(&w, in + i, length - i);
        w ^= k;
        std::memcpy(out + i, &w, length - i);
    }
}

std::uint64_t CWebSocketParse::ParseInPlace(std::uint8_t* data, std::uint32_t length) {
    m_pInPlace = data;
    const std::uint64_t used = Parse(data, length);
    m_pInPlace = nullptr;
    return used;
}

std::uint64_t CWebSocketParse::ParsePartsInPlace(std::uint8_t* data, std::uint32_t length) {
    if (m_ullFrameLeft > 0) {
        nState = WebSocketParseNothing;
        nErrorCode = 0;
        bUnexpectedOpcode = false;
        return ParseFrameRest(data, length);
    }
    m_bParts = true;
    const std::uint64_t used = ParseInPlace(data, length);
    m_bParts = false;
    return used;
}

// The next piece of the data frame under way: its bytes are payload, whatever they look like.
std::uint64_t CWebSocketParse::ParseFrameRest(std::uint8_t* data, std::uint32_t length) {
    ullDataLength = 0;
    pFrameData = nullptr;
    if (length == 0) return 0;
    const std::uint64_t take = length < m_ullFrameLeft ? length : m_ullFrameLeft;
    UnmaskWebSocketPayload(data, data, take, byMaskKey, m_nMaskPhase);
    pFrameData = data;
    ullDataLength = take;
    m_ullFrameLeft -= take;
    m_nMaskPhase = static_cast<std::uint8_t>((m_nMaskPhase + take) % 4);
    nState = m_ullFrameLeft > 0 ? WebSocketParseFramePart : WebSocketParseFrame;
    return take;
}

std::uint64_t CWebSocketParse::Parse(const std::uint8_t* data, std::uint32_t length) {
    nState = WebSocketParseNothing;
    nErrorCode = 0;
    bUnexpectedOpcode = false;
    if (m_nScanned > length) m_nScanned = 0;  // not the bytes of the last call: search afresh
    if (length < 2) return 0;
    std::uint64_t used;
    if (length >= kGet.size() && std::memcmp(data, kGet.data(), kGet.size()) == 0) {
        used = ParseHandshake(data, length);
    } else if (length < kGet.size() && std::memcmp(data, kGet.data(), length) == 0) {
        return 0;  // maybe the start of a request: wait for the rest
    } else {
        used = ParseFrame(data, length);
    }
    if (nState != WebSocketParseNothing) m_nScanned = 0;
    return used;
}

std::uint64_t CWebSocketParse::ParseHandshake(const std::uint8_t* data, std::uint32_t length) {
    const std::string_view text(reinterpret_cast<const char*>(data), length);
    // An incomplete request is searched again only from where the last call stopped.
    const std::size_t from = m_nScanned > 3 ? m_nScanned - 3 : 0;
    const std::size_t blankLine = text.find("\r\n\r\n", from);
    if (blankLine == std::string_view::npos) {
        m_nScanned = length;
        return 0;
    }
    std::uint64_t end = blankLine + 4;
    WebSocketRequestInfo request;
    const int status = ReadWebSocketRequest(data, end, request);
    if (status != 0) {
        nState = WebSocketParseHandshakeError;
        nErrorCode = static_cast<std::uint16_t>(status);
        return 0;
    }
    if (!request.IsRfc6455()) {
        if (length - end < request.byKey3.size()) {
            m_nScanned =
                static_cast<std::uint32_t>(blankLine);  // the header block is found at once next time
            return 0;
        }
        std::memcpy(request.byKey3.data(), data + end, request.byKey3.size());
        end += request.byKey3.size();
    }
    requestInfo = std::move(request);
    m_bHandshakeDone = true;
    m_byFragmentOpcode = 0;
    nState = WebSocketParseHandshake;
    return end;
}

std::uint64_t CWebSocketParse::ParseFrame(const std::uint8_t* data, std::uint32_t length) {
    wHeader[0] = wHeader[1] = 0;
    ullPayloadLength = 0;
    std::memset(byMaskKey, 0, sizeof byMaskKey);
    ullDataLength = 0;
    pFrameData = nullptr;
    byMessageOpcode = 0;

    const std::uint8_t first = data[0];
    if (m_bHandshakeDone && requestInfo.IsRfc6455()) return ParseRfc6455Frame(data, length);
    if (first == kHixieTextFirst) return ParseHixieTextFrame(data, length);
    if (first == kHixieCloseFirst) return ParseHixieCloseFrame(data, length);
    // After a hixie-76 handshake nothing else is a frame; before any handshake the first byte decides.
    if (m_bHandshakeDone) return FrameError(WebSocketCloseProtocolError);
    return ParseRfc6455Frame(data, length);
}

std::uint64_t CWebSocketParse::FrameError(std::uint16_t code) {
    nState = WebSocketParseFrameError;
    nErrorCode = code;
    return 0;
}

std::uint64_t CWebSocketParse::ParseRfc6455Frame(const std::uint8_t* data, std::uint32_t length) {
    wHeader[0] = data[0];
    wHeader[1] = data[1];
    // No extension is ever agreed, so a reserved bit is an error; so is a client frame without a mask.
    if ((data[0] & 0x70) != 0 || (data[1] & 0x80) == 0) return FrameError(WebSocketCloseProtocolError);
    const std::uint8_t opcode = data[0] & 0x0F;
    const bool fin = (data[0] & 0x80) != 0;
    const bool control = (opcode & 0x08) != 0;
    // No extension defines the other opcodes: such a frame fails the connection as soon as it is seen.
    if (IsReservedWebSocketOpcode(opcode)) {
        bUnexpectedOpcode = true;
        return FrameError(WebSocketCloseProtocolError);
    }
    if (opcode == WebSocketContinuation && m_byFragmentOpcode == 0)
        return FrameError(WebSocketCloseProtocolError);
    if ((opcode == WebSocketText || opcode == WebSocketBinary) && m_byFragmentOpcode != 0) {
        return FrameError(WebSocketCloseProtocolError);  // a new message inside a fragmented one
    }
    if (control && !fin) return FrameError(WebSocketCloseProtocolError);

    const std::uint8_t code = data[1] & 0x7F;
    const std::uint32_t headerLength = code < 126 ? 2 : code == 126 ? 4 : 10;
    if (length < headerLength + 4) return 0;
    std::uint64_t payloadLength = code;
    if (code >= 126) {
        payloadLength = ReadBigEndian(data + 2, static_cast<int>(headerLength - 2));
        ullPayloadLength = payloadLength;
        if (payloadLength >> 63) return FrameError(WebSocketCloseProtocolError);
    }
    if (control && payloadLength > 125) return FrameError(WebSocketCloseProtocolError);
    // A frame that the receive buffer can never hold whole would only wait for the buffer limit.
    if (payloadLength > MaxPendingReceiveBytes - headerLength - 4) return FrameError(WebSocketCloseTooBig);
    const std::uint64_t frameLength = headerLength + 4 + payloadLength;
    if (length < frameLength) {
        // A data frame in pieces: what has come of its payload goes now, the rest as it comes.
        if (!m_bParts || control || length <= headerLength + 4) return 0;
        std::memcpy(byMaskKey, data + headerLength, 4);
        byMessageOpcode = opcode == WebSocketContinuation ? m_byFragmentOpcode : opcode;
        m_byFragmentOpcode = fin ? 0 : byMessageOpcode;
        m_ullFrameLeft = payloadLength;
        m_nMaskPhase = 0;
        return headerLength + 4 + ParseFrameRest(m_pInPlace + headerLength + 4, length - headerLength - 4);
    }

    std::memcpy(byMaskKey, data + headerLength, 4);
    if (opcode == WebSocketClose) {
        // Checked on a copy, so that a refused frame leaves the caller's bytes as they were.
        std::uint8_t body[125];
        UnmaskWebSocketPayload(body, data + headerLength + 4, payloadLength, byMaskKey);
        const std::uint16_t refusal = CloseBodyRefusal(body, payloadLength);
        if (refusal != 0) return FrameError(refusal);
    }
    if (payloadLength != 0) {
        const std::uint8_t* masked = data + headerLength + 4;
        if (m_pInPlace) {
            pFrameData = m_pInPlace + headerLength + 4;
        } else {
            if (m_payload.size() < payloadLength) m_payload.resize(payloadLength);
            pFrameData = m_payload.data();
        }
        UnmaskWebSocketPayload(pFrameData, masked, payloadLength, byMaskKey);
        ullDataLength = payloadLength;
    }
    if (!control && opcode <= WebSocketBinary) {
        byMessageOpcode = opcode == WebSocketContinuation ? m_byFragmentOpcode : opcode;
        m_byFragmentOpcode = fin ? 0 : byMessageOpcode;
    }
    nState = WebSocketParseFrame;
    return frameLength;
}

std::uint64_t CWebSocketParse::ParseHixieTextFrame(const std::uint8_t* data, std::uint32_t length) {
    const std::uint32_t from = m_nScanned > 1 ? m_nScanned : 1;
    const void* end = std::memchr(data + from, kHixieFrameEnd, length - from);
    if (end == nullptr) {
        m_nScanned = length;
        return 0;
    }
    const std::uint64_t payloadLength = static_cast<const std::uint8_t*>(end) - data - 1;
    wHeader[0] = 0x80 | WebSocketText;
    if (payloadLength != 0) {
        if (m_pInPlace) {
            pFrameData = m_pInPlace + 1;
        } else {
            if (m_payload.size() < payloadLength) m_payload.resize(payloadLength);
            std::memcpy(m_payload.data(), data + 1, payloadLength);
            pFrameData = m_payload.data();
        }
        ullDataLength = payloadLength;
    }
    byMessageOpcode = WebSocketText;
    nState = WebSocketParseFrame;
    return payloadLength + 2;
}

std::uint64_t CWebSocketParse::ParseHixieCloseFrame(const std::uint8_t* data, std::uint32_t) {
    if (data[1] != 0x00) return FrameError(WebSocketCloseProtocolError);
    wHeader[0] = 0x80 | WebSocketClose;
    nState = WebSocketParseFrame;
    return 2;
}
