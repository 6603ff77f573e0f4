// The frames that go to the browser, in the protocol generation of its request.
#include <cstring>

#include "handshake_response.h"
#include "websocket_parse.h"

namespace {

constexpr std::uint8_t kHixieTextStart = 0x00;
constexpr std::uint8_t kHixieTextEnd = 0xFF;
// The closing frame is a fixed pair of bytes with no room for a status or a reason.
constexpr std::uint8_t kHixieClose[2] = {0xFF, 0x00};

// Must agree with what WriteRfc6455FrameHeader writes, as buffers are sized from this: 125 gives
// 2, 126 gives 4, 65536 gives 10.
std::uint64_t Rfc6455HeaderLength(std::uint64_t payloadLength) {
    return payloadLength <= 125 ? 2 : payloadLength <= 0xFFFF ? 4 : 10;
}

// Frame length for a payload; saturates rather than wrapping for absurd lengths.
std::uint64_t FrameLength(bool rfc6455, std::uint64_t payloadLength) {
    // Hixie-76 text costs two bytes at any length, the start byte and the end byte.
    const std::uint64_t overhead = rfc6455 ? Rfc6455HeaderLength(payloadLength) : 2;
    return payloadLength > UINT64_MAX - overhead ? UINT64_MAX : payloadLength + overhead;
}

}  // namespace

// Returns the number of header bytes written: 2, 4 or 10. No mask bit is set and no mask key
// follows, as frames from the server go unmasked.
std::uint32_t WriteRfc6455FrameHeader(std::uint8_t out[MaxFrameHeaderBytes], std::uint8_t opcode,
                                      std::uint64_t payloadLength) {
    // The top bit marks a final frame, so each message built here is a single frame.
    out[0] = static_cast<std::uint8_t>(0x80 | (opcode & 0x0F));
    if (payloadLength <= 125) {
        out[1] = static_cast<std::uint8_t>(payloadLength);
        return 2;
    }
    const int bytes = payloadLength <= 0xFFFF ? 2 : 8;
    out[1] = bytes == 2 ? 126 : 127;
    // The length goes out high byte first: 65536 becomes 00 00 00 00 00 01 00 00.
    for (int i = 0; i < bytes; ++i)
        out[2 + i] = static_cast<std::uint8_t>(payloadLength >> (8 * (bytes - 1 - i)));
    return 2 + static_cast<std::uint32_t>(bytes);
}

// On entry size is the capacity, on return the frame length. A result of 0 means too small: size
// then holds the need and the buffer is untouched.
int CWebSocketParse::BuildFrame(std::uint8_t* buffer, const std::uint8_t* payload, std::uint64_t length,
                                std::uint64_t& size, std::uint8_t opcode) const {
    opcode &= 0x0F;
    const bool rfc6455 = requestInfo.IsRfc6455();
    if (!rfc6455 && opcode != WebSocketText && opcode != WebSocketClose) {
        size = 0;  // hixie-76 has no such frame: nothing to send
        return 1;
    }
    if (!rfc6455 && opcode == WebSocketClose) length = 0;  // its closing frame carries nothing
    const std::uint64_t need = rfc6455 || opcode == WebSocketText ? FrameLength(rfc6455, length) : 2;
    if (size < need) {
        size = need;
        return 0;
    }
    size = need;
    if (!rfc6455) {
        if (opcode == WebSocketClose) {
            std::memcpy(buffer, kHixieClose, 2);
            return 1;
        }
        buffer[0] = kHixieTextStart;
        if (length != 0) std::memcpy(buffer + 1, payload, length);
        buffer[length + 1] = kHixieTextEnd;
        return 1;
    }
    const std::uint64_t header = WriteRfc6455FrameHeader(buffer, opcode, length);
    if (length != 0) std::memcpy(buffer + header, payload, length);
    return 1;
}

int CWebSocketParse::BuildTextPayloadFrame(std::uint8_t* buffer, const std::uint8_t* data,
                                           std::uint64_t length, std::uint64_t& size, bool flush) {
    // Measuring leaves the carry as it is, so a call refused for capacity can be repeated with the
    // same data.
    const std::uint64_t textLength = m_textCarry.MeasureText(data, length, flush);
    if (textLength == 0) {
        std::uint8_t none[1];
        m_textCarry.WriteText(data, length, flush, none);  // only the start of a character: hold it
        size = 0;
        return 1;
    }
    const bool rfc6455 = requestInfo.IsRfc6455();
    const std::uint64_t need = FrameLength(rfc6455, textLength);
    if (size < need) {
        size = need;
        return 0;
    }
    size = need;
    // Valid UTF-8 never holds 0xFF, so the text cannot end a hixie-76 frame early.
    const std::uint64_t header = rfc6455 ? WriteRfc6455FrameHeader(buffer, WebSocketText, textLength) : 1;
    if (!rfc6455) buffer[0] = kHixieTextStart;
    // The carry moves on here, after the capacity check, so the bytes of a read are taken in once.
    m_textCarry.WriteText(data, length, flush, buffer + header);
    if (!rfc6455) buffer[header + textLength] = kHixieTextEnd;
    return 1;
}

int CWebSocketParse::BuildTextFrame(std::uint8_t* buffer, const std::uint8_t* data, std::uint64_t length,
                                    std::uint64_t& size) {
    return BuildTextPayloadFrame(buffer, data, length, size, false);
}

// No new data comes in; what is still held goes out as a replacement character, or size becomes 0.
int CWebSocketParse::BuildTextFlushFrame(std::uint8_t* buffer, std::uint64_t& size) {
    return BuildTextPayloadFrame(buffer, nullptr, 0, size, true);
}

// The status goes high byte first, 1002 as 03 EA; code 0 gives a close frame with an empty
// payload.
int CWebSocketParse::BuildCloseFrame(std::uint8_t* buffer, std::uint64_t& size, std::uint16_t code) const {
    const std::uint8_t status[2] = {static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)};
    return BuildFrame(buffer, status, code == 0 ? 0 : 2, size, WebSocketClose);
}

// The state decides how nErrorCode is used: for an HTTP response or as a close status. In other
// states there is nothing to send.
int CWebSocketParse::BuildErrorResponse(std::uint8_t* buffer, std::uint64_t& size) const {
    if (nState == WebSocketParseHandshakeError) return BuildHttpErrorResponse(nErrorCode, buffer, size);
    if (nState == WebSocketParseFrameError) return BuildCloseFrame(buffer, size, nErrorCode);
    size = 0;
    return 1;
}
