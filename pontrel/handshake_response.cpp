// The answers to an opening handshake: the 101 answer that proves the request was read, or the HTTP
// error that refuses it.
#include "handshake_response.h"

#include <cstring>
#include <string_view>

#include "common/md5.h"
#include "digest.h"
#include "websocket_parse.h"

namespace {

constexpr std::string_view kRfc6455Guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// The hixie-76 key number: its digits in order, divided by its count of blanks (0 when it has none).
struct HixieKey {
    std::uint32_t number = 0;
    std::uint32_t blanks = 0;
};

HixieKey ReadHixieKey(const std::string& key) {
    HixieKey k;
    for (const char c : key) {
        if (c >= '0' && c <= '9') {
            k.number = k.number * 10 + static_cast<std::uint32_t>(c - '0');  // wraps modulo 2^32
        } else if (c == ' ') {
            ++k.blanks;
        }
    }
    return k;
}

void PutBigEndian32(std::uint8_t* out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

template <class Size>
int CopyIfRoom(std::string_view text, const std::uint8_t* tail, std::size_t tailLength, std::uint8_t* buffer,
               Size& size) {
    const std::size_t need = text.size() + tailLength;
    const bool room = size >= need;
    size = static_cast<Size>(need);
    if (!room) return 0;
    std::memcpy(buffer, text.data(), text.size());
    if (tailLength != 0) std::memcpy(buffer + text.size(), tail, tailLength);
    return 1;
}

}  // namespace

std::string MakeHandshakeStatusLine(const std::string& httpVersion) {
    return httpVersion + " 101 Web Socket Protocol Handshake\r\n";
}

int BuildHttpErrorResponse(int status, std::uint8_t* buffer, std::uint64_t& size) {
    constexpr std::string_view kUpgradeRequired =
        "HTTP/1.1 426 Upgrade Required\r\nSec-WebSocket-Version: 13\r\nConnection: close\r\n"
        "Content-Length: 0\r\n\r\n";
    constexpr std::string_view kBadRequest =
        "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    return CopyIfRoom(status == 426 ? kUpgradeRequired : kBadRequest, nullptr, 0, buffer, size);
}

int CWebSocketParse::BuildHandshakeResponse(std::uint8_t* buffer, std::uint32_t& size) const {
    const WebSocketRequestInfo& r = requestInfo;
    const bool rfc6455 = r.IsRfc6455();
    HixieKey key1, key2;
    if (!rfc6455) {
        key1 = ReadHixieKey(r.strKey1);
        key2 = ReadHixieKey(r.strKey2);
        if (key1.blanks == 0 || key2.blanks == 0) return 0;  // no answer exists; size stays
    }

    std::string text = MakeHandshakeStatusLine(r.strHttpVersion);
    text += "Upgrade: WebSocket\r\nConnection: Upgrade\r\n";
    if (!r.strOrigin.empty()) text += "Sec-WebSocket-Origin: " + r.strOrigin + "\r\n";
    if (!r.strHost.empty() && !r.strResource.empty()) {
        text += "Sec-WebSocket-Location: ws://" + r.strHost + r.strResource + "\r\n";
    }
    // A client may offer several subprotocols; the answer must name exactly one of them, never the list.
    const std::string_view protocol = FirstListToken(r.strProtocol);
    if (!protocol.empty()) {
        text += "Sec-WebSocket-Protocol: ";
        text += protocol;
        text += "\r\n";
    }

    if (rfc6455) {
        std::string proof = r.strKey;
        proof += kRfc6455Guid;
        std::uint8_t digest[20];
        ComputeSha1Digest(digest, reinterpret_cast<const std::uint8_t*>(proof.data()),
                          static_cast<std::uint32_t>(proof.size()));
        char accept[30];
        EncodeBase64Of20Bytes(digest, accept);
        text += "Sec-WebSocket-Accept: ";
        text += accept;
        text += "\r\n\r\n";
        return CopyIfRoom(text, nullptr, 0, buffer, size);
    }

    std::uint8_t challenge[16];
    PutBigEndian32(challenge, key1.number / key1.blanks);
    PutBigEndian32(challenge + 4, key2.number / key2.blanks);
    std::memcpy(challenge + 8, r.byKey3.data(), 8);
    unsigned char answer[16];
    if (!common::ComputeMd5(challenge, sizeof challenge, answer))
        return 0;  // no digest, no answer; size stays
    text += "\r\n";
    return CopyIfRoom(text, answer, sizeof answer, buffer, size);
}
