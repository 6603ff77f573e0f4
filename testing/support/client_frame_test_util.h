// Builds frames as a browser sends them (masked), for tests, fuzz seeds and benchmarks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace testutil {

// First byte `first` (FIN, RSV, opcode), masked with `key`, shortest length form.
inline std::string MaskedFrame(std::uint8_t first, std::string_view payload,
                               const std::uint8_t key[4] = nullptr) {
    static const std::uint8_t kDefaultKey[4] = {0x37, 0xFA, 0x21, 0x3D};
    if (key == nullptr) key = kDefaultKey;
    std::string f;
    f += static_cast<char>(first);
    const std::uint64_t n = payload.size();
    if (n <= 125) {
        f += static_cast<char>(0x80 | n);
    } else if (n <= 0xFFFF) {
        f += static_cast<char>(0x80 | 126);
        f += static_cast<char>(n >> 8);
        f += static_cast<char>(n);
    } else {
        f += static_cast<char>(0x80 | 127);
        for (int i = 7; i >= 0; --i) f += static_cast<char>(n >> (8 * i));
    }
    f.append(reinterpret_cast<const char*>(key), 4);
    for (std::size_t i = 0; i < n; ++i) f += static_cast<char>(payload[i] ^ key[i % 4]);
    return f;
}

inline const std::uint8_t* Bytes(std::string_view s) {
    return reinterpret_cast<const std::uint8_t*>(s.data());
}

// A request as a current browser sends it.
inline std::string Rfc6455Request(std::string_view resource = "/agent?target=127.0.0.1:7&encoding=binary") {
    std::string r = "GET ";
    r += resource;
    r += " HTTP/1.1\r\nHost: 127.0.0.1:8888\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    return r;
}

// The request of the hixie-76 draft's example, with its 8 key bytes.
inline std::string HixieRequest() {
    return "GET /demo HTTP/1.1\r\nHost: example.com\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\nSec-WebSocket-Protocol: sample\r\n"
           "Upgrade: WebSocket\r\nSec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\n"
           "Origin: http://example.com\r\n\r\n^n:ds[4U";
}

}  // namespace testutil
