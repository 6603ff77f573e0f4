// What the relay keeps of one WebSocket opening-handshake request.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

struct WebSocketRequestInfo {
    // Values are the bytes as received, with the blanks around them removed; no code-page conversion.
    std::string strHttpVersion;  // text after the last blank of the request line
    std::string strResource;     // text between "GET " and the last blank of the request line
    std::string strHost;
    std::string strOrigin;
    std::string strUpgrade;  // lower-cased
    std::string strConnection;
    std::string strKey;                    // RFC 6455
    std::string strKey1;                   // hixie-76
    std::string strKey2;                   // hixie-76
    std::array<std::uint8_t, 8> byKey3{};  // the 8 bytes after a hixie-76 request's blank line
    std::string strVersion;
    std::string strProtocol;  // the whole offered list, as received
    // Every other header, keyed by its name exactly as received; a repeated name keeps the later value.
    std::unordered_map<std::string, std::string> mapOtherHeaders;

    // Empties every string and the map and zeroes byKey3.
    void Reset();

    // The one rule that settles a connection's protocol generation: RFC 6455 when a version was sent,
    // hixie-76 otherwise (also for a record never filled).
    bool IsRfc6455() const { return !strVersion.empty(); }
};

// Reads a request whose header block (up to and including its empty line) is the `length` bytes at
// `text` into `info`, which is reset first. Header names match without regard to case, values lose the
// blanks around them, Upgrade and Connection are matched as token lists. Returns 0 when the request is
// one the relay can answer, else the HTTP status to refuse it with: 426 for a version other than 13, 8,
// 7, 6, 5 or 4, 400 for anything else that is wrong (no websocket upgrade, no RFC 6455 key, a hixie-76
// key missing or without a blank, a NUL byte, a request line without resource and version).
int ReadWebSocketRequest(const std::uint8_t* text, std::size_t length, WebSocketRequestInfo& info);

// The first non-empty item of a comma-separated header value, without the blanks around it.
std::string_view FirstListToken(std::string_view list);
