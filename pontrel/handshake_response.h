// Text pieces of the answers to an opening handshake.
#pragma once

#include <cstdint>
#include <string>

// `httpVersion` followed by " 101 Web Socket Protocol Handshake\r\n".
std::string MakeHandshakeStatusLine(const std::string& httpVersion);

// An HTTP error answer that ends the connection: 426 Upgrade Required (with "Sec-WebSocket-Version: 13")
// for status 426, else 400 Bad Request. Builder protocol as CWebSocketParse's: 1 with the length written
// in `size`, or 0 with the length needed.
int BuildHttpErrorResponse(int status, std::uint8_t* buffer, std::uint64_t& size);
