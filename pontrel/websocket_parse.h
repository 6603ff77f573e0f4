// The protocol engine of one relayed connection: takes apart what a browser sends (the opening
// handshake, then one frame at a time) and builds what goes back to it. No input or output of its own:
// the receive path hands it bytes and sends what it builds.
//
// Use on the browser side:
//   uint64_t used = parse.Parse(data, length);   // data: the bytes received and not yet consumed
//   switch (parse.nState) {
//     case WebSocketParseNothing:        wait for more bytes (nothing consumed)
//     case WebSocketParseHandshake:      requestInfo holds a valid request; BuildHandshakeResponse
//                                        always has an answer for it; remove `used` bytes
//     case WebSocketParseFrame:          Opcode(), pFrameData, ullDataLength; remove `used` bytes.
//                                        Data frames (0 continuation, 1, 2) come in message order: their
//                                        payloads, relayed one after the other, are the whole message
//                                        (byMessageOpcode tells text from binary). 8, 9, 10 are control
//                                        frames (at most 125 bytes, never fragmented); a close frame's
//                                        body is empty or a status code that may be sent and UTF-8 text.
//     case WebSocketParseHandshakeError: send BuildErrorResponse (HTTP 400 or 426), then close
//     case WebSocketParseFrameError:     send BuildErrorResponse (close frame 1002, 1007 or 1009), then
//                                        close; bUnexpectedOpcode tells a reserved opcode (Opcode()) apart
//   }
// After an incomplete result the next call must be given the same bytes again, with more behind them.
//
// Use on the target side: the record holds a copy of the browser's request (requestInfo = ...), and
// BuildTextFrame / BuildFrame frame the target's bytes in the browser's protocol generation.
//
// Builders take the buffer's capacity in `size` and return 1 with the length written in `size`, or 0
// with the length needed in `size` and nothing written (nor any state changed).
#pragma once

#include <cstdint>
#include <vector>

#include "utf8_text.h"
#include "websocket_request.h"

// The most bytes the receive path keeps unconsumed: 1000000 stay, 1000001 close the connection. A frame
// longer than this can never be held whole, so the parser refuses it as soon as its header is in.
constexpr std::uint32_t MaxPendingReceiveBytes = 1000000;

// Room over a payload's length that covers the longest frame header (10 bytes).
constexpr std::uint32_t FrameHeadroomBytes = 20;
// The longest header of a frame the relay sends (unmasked, 64-bit length).
constexpr std::uint32_t MaxFrameHeaderBytes = 10;

// XORs `length` bytes with the 4-byte mask `key`, the first of them with key[phase % 4] (a payload
// taken up again `phase` bytes in), the next with the key bytes after it in turn. Moving the bytes
// and unmasking them is one pass: `out` may be another buffer, or `in` itself.
void UnmaskWebSocketPayload(std::uint8_t* out, const std::uint8_t* in, std::uint64_t length,
                            const std::uint8_t key[4], std::uint32_t phase = 0);

// Writes the RFC 6455 header of a final, unmasked frame (shortest length form) and returns its length.
std::uint32_t WriteRfc6455FrameHeader(std::uint8_t out[MaxFrameHeaderBytes], std::uint8_t opcode,
                                      std::uint64_t payloadLength);

enum WebSocketParseState : std::int32_t {
    WebSocketParseNothing = 0,         // no complete request and no complete frame yet
    WebSocketParseHandshake = 1,       // a valid handshake request is complete; requestInfo holds it
    WebSocketParseFrame = 2,           // a frame is complete; wHeader, pFrameData, ullDataLength hold it
    WebSocketParseHandshakeError = 3,  // the request can never be served; nErrorCode is 400 or 426
    WebSocketParseFrameError = 4,      // a protocol error; nErrorCode is the close code
    // Only from ParsePartsInPlace: the next piece of an RFC 6455 data frame's payload (pFrameData,
    // ullDataLength), with more of the same frame to come; its last piece comes as WebSocketParseFrame.
    WebSocketParseFramePart = 5,
};

enum WebSocketOpcode : std::uint8_t {
    WebSocketContinuation = 0,
    WebSocketText = 1,
    WebSocketBinary = 2,
    WebSocketClose = 8,
    WebSocketPing = 9,
    WebSocketPong = 10,
};

constexpr std::uint16_t WebSocketCloseNormal = 1000;
constexpr std::uint16_t WebSocketCloseProtocolError = 1002;
constexpr std::uint16_t WebSocketCloseInvalidData = 1007;
constexpr std::uint16_t WebSocketCloseTooBig = 1009;

// Opcodes 3 to 7 and 11 to 15: reserved, no frame may carry them.
bool IsReservedWebSocketOpcode(std::uint8_t opcode);
// Whether a close frame may carry this status code (RFC 6455 7.4 and the codes registered since).
bool IsSendableWebSocketCloseCode(std::uint16_t code);

class CWebSocketParse {
public:
    CWebSocketParse() = default;
    CWebSocketParse(const CWebSocketParse&) = delete;
    CWebSocketParse& operator=(const CWebSocketParse&) = delete;

    // Consumes at most one handshake request or one frame from `data` and sets nState. Returns the
    // number of bytes consumed (0 unless nState is WebSocketParseHandshake or WebSocketParseFrame).
    std::uint64_t Parse(const std::uint8_t* data, std::uint32_t length);
    // The same, but a complete frame's payload is unmasked where it lies in `data`, and pFrameData
    // points into `data` (valid while the caller keeps those bytes): no copy of the payload.
    std::uint64_t ParseInPlace(std::uint8_t* data, std::uint32_t length);
    // As ParseInPlace, but an RFC 6455 data frame (opcode 0, 1 or 2) is given in the pieces that
    // have come so far, each consumed at once (WebSocketParseFramePart, the last WebSocketParseFrame):
    // a relay passes a long frame on as it arrives instead of holding all of it first. Whether a
    // frame is refused is still settled by its header. Once a call has used this form, every later
    // call of this parser must too.
    std::uint64_t ParsePartsInPlace(std::uint8_t* data, std::uint32_t length);

    // The low four bits of the last frame's first byte (a hixie-76 text frame reads as 1, its closing
    // frame as 8).
    std::uint8_t Opcode() const { return wHeader[0] & 0x0F; }
    bool IsFinal() const { return (wHeader[0] & 0x80) != 0; }
    // True once a handshake has completed: from then on frames are read in requestInfo's generation.
    bool IsHandshakeDone() const { return m_bHandshakeDone; }

    // One final frame with `opcode` (low four bits) and the payload unchanged. RFC 6455: unmasked, the
    // 7-, 16- or 64-bit length form. hixie-76: text is 0x00 payload 0xFF (only for payloads without a
    // 0xFF byte: target text goes through BuildTextFrame), close is 0xFF 0x00; other opcodes have no
    // hixie-76 form: nothing written, size 0, result 1.
    int BuildFrame(std::uint8_t* buffer, const std::uint8_t* payload, std::uint64_t length,
                   std::uint64_t& size, std::uint8_t opcode) const;

    // One text frame of the bytes read from the target, as valid UTF-8: an incomplete character at the
    // end is held back and completed by the next call; every invalid sequence becomes U+FFFD. When all
    // bytes are held back nothing is written, size is 0 and the result is 1.
    int BuildTextFrame(std::uint8_t* buffer, const std::uint8_t* data, std::uint64_t length,
                       std::uint64_t& size);
    // The frame that ends the text stream when the target closes: a held-back incomplete character
    // becomes U+FFFD. Without one nothing is written, size is 0 and the result is 1.
    int BuildTextFlushFrame(std::uint8_t* buffer, std::uint64_t& size);
    // A capacity that is always enough for BuildTextFrame of `length` bytes.
    static std::uint64_t TextFrameCapacity(std::uint64_t length) { return 3 * (length + 4) + 10; }

    // A close frame: RFC 6455 0x88 with the status code (none when code is 0); hixie-76 0xFF 0x00.
    int BuildCloseFrame(std::uint8_t* buffer, std::uint64_t& size, std::uint16_t code) const;

    // After WebSocketParseHandshakeError the HTTP answer (400, or 426 with "Sec-WebSocket-Version: 13");
    // after WebSocketParseFrameError the close frame with nErrorCode. Otherwise writes nothing, size 0.
    int BuildErrorResponse(std::uint8_t* buffer, std::uint64_t& size) const;

    // The 101 answer to requestInfo. Returns 1 with the length in `size`; 0 with the length needed in
    // `size`; or 0 with `size` unchanged when the record cannot be answered (a hixie-76 key without a
    // blank: the parser never completes such a request; libcrypto gave no digest).
    int BuildHandshakeResponse(std::uint8_t* buffer, std::uint32_t& size) const;

    WebSocketParseState nState = WebSocketParseNothing;
    WebSocketRequestInfo requestInfo;
    std::uint8_t wHeader[2] = {0, 0};    // the first two bytes of the last frame
    std::uint64_t ullPayloadLength = 0;  // the extended length of the last RFC 6455 frame header
    std::uint8_t byMaskKey[4] = {0, 0, 0, 0};
    std::uint64_t ullDataLength = 0;  // bytes at pFrameData
    // The last frame's unmasked payload; valid until the next Parse (after ParseInPlace, while the
    // caller's bytes are).
    std::uint8_t* pFrameData = nullptr;
    // For a data frame (opcode 0, 1 or 2): the opcode of the message it belongs to (1 or 2).
    std::uint8_t byMessageOpcode = 0;
    std::uint16_t nErrorCode = 0;  // see WebSocketParseState
    // With WebSocketParseFrameError: the frame's opcode (Opcode()) is a reserved one.
    bool bUnexpectedOpcode = false;

private:
    std::uint64_t ParseHandshake(const std::uint8_t* data, std::uint32_t length);
    std::uint64_t ParseFrame(const std::uint8_t* data, std::uint32_t length);
    std::uint64_t ParseRfc6455Frame(const std::uint8_t* data, std::uint32_t length);
    std::uint64_t ParseHixieTextFrame(const std::uint8_t* data, std::uint32_t length);
    std::uint64_t ParseHixieCloseFrame(const std::uint8_t* data, std::uint32_t length);
    std::uint64_t FrameError(std::uint16_t code);
    std::uint64_t ParseFrameRest(std::uint8_t* data, std::uint32_t length);
    int BuildTextPayloadFrame(std::uint8_t* buffer, const std::uint8_t* data, std::uint64_t length,
                              std::uint64_t& size, bool flush);

    bool m_bHandshakeDone = false;
    std::uint8_t m_byFragmentOpcode = 0;  // opcode of the fragmented message under way, 0 when none
    std::uint32_t m_nScanned = 0;         // bytes already searched by an incomplete call
    std::uint8_t* m_pInPlace = nullptr;   // during ParseInPlace: the caller's bytes, written in place
    bool m_bParts = false;                // during ParsePartsInPlace
    std::uint64_t m_ullFrameLeft = 0;     // payload bytes of the data frame in pieces still to come
    std::uint8_t m_nMaskPhase = 0;        // the key byte for its next payload byte
    std::vector<std::uint8_t> m_payload;  // storage behind pFrameData, reused from frame to frame
    Utf8TextCarry m_textCarry;            // target side: a character split across two reads
};
