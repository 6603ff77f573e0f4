#include "handshake_response.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_frame_test_util.h"
#include "websocket_parse.h"

namespace {

using testutil::Bytes;

std::string Answer(const CWebSocketParse& p) {
    std::uint32_t size = 0;
    EXPECT_EQ(p.BuildHandshakeResponse(nullptr, size), 0);
    std::vector<std::uint8_t> buffer(size);
    EXPECT_EQ(p.BuildHandshakeResponse(buffer.data(), size), 1);
    return std::string(reinterpret_cast<char*>(buffer.data()), size);
}

void ParseRequest(CWebSocketParse& p, const std::string& request) {
    ASSERT_EQ(p.Parse(Bytes(request), static_cast<std::uint32_t>(request.size())), request.size());
    ASSERT_EQ(p.nState, WebSocketParseHandshake);
}

TEST(BuildHandshakeResponse, Rfc6455ExampleAnswersOneSubprotocol) {
    CWebSocketParse p;
    ParseRequest(
        p,
        "GET /chat HTTP/1.1\r\nHost: server.example.com\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: http://example.com\r\n"
        "Sec-WebSocket-Protocol: chat, superchat\r\nSec-WebSocket-Version: 13\r\n\r\n");
    EXPECT_EQ(
        Answer(p),
        "HTTP/1.1 101 Web Socket Protocol Handshake\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Origin: http://example.com\r\nSec-WebSocket-Location: ws://server.example.com/chat\r\n"
        "Sec-WebSocket-Protocol: chat\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
}

TEST(BuildHandshakeResponse, Hixie76DraftExample) {
    CWebSocketParse p;
    ParseRequest(p, testutil::HixieRequest());
    EXPECT_EQ(Answer(p),
              "HTTP/1.1 101 Web Socket Protocol Handshake\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Origin: http://example.com\r\nSec-WebSocket-Location: ws://example.com/demo\r\n"
              "Sec-WebSocket-Protocol: sample\r\n\r\n8jKS'y:G*Co,Wxa-");
}

TEST(BuildHandshakeResponse, OptionalLines) {
    const struct {
        const char* name;
        std::string version, host, origin, resource, protocol;
        std::string answerStart;  // the answer up to its Accept line
    } cases[] = {
        {"all lines", "HTTP/1.1", "h", "o", "/r", "p",
         "HTTP/1.1 101 Web Socket Protocol Handshake\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Origin: o\r\nSec-WebSocket-Location: ws://h/r\r\nSec-WebSocket-Protocol: p\r\n"},
        {"host without resource", "HTTP/1.1", "h", "", "", "",
         "HTTP/1.1 101 Web Socket Protocol Handshake\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"},
        {"origin without host", "HTTP/1.1", "", "o", "/r", "",
         "HTTP/1.1 101 Web Socket Protocol Handshake\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Origin: o\r\n"},
        {"empty http version", "", "", "", "", "",
         " 101 Web Socket Protocol Handshake\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"},
        {"protocol list with empty items", "HTTP/1.1", "", "", "", " , b , c",
         "HTTP/1.1 101 Web Socket Protocol Handshake\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Protocol: b\r\n"},
        {"protocol of blanks only", "HTTP/1.1", "", "", "", " , ",
         "HTTP/1.1 101 Web Socket Protocol Handshake\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"},
    };
    for (const auto& c : cases) {
        CWebSocketParse p;
        WebSocketRequestInfo& r = p.requestInfo;
        r.strVersion = "13";
        r.strKey = "dGhlIHNhbXBsZSBub25jZQ==";
        r.strHttpVersion = c.version;
        r.strHost = c.host;
        r.strOrigin = c.origin;
        r.strResource = c.resource;
        r.strProtocol = c.protocol;
        EXPECT_EQ(Answer(p), c.answerStart + "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n")
            << c.name;
    }
}

TEST(BuildHandshakeResponse, CapacityProtocol) {
    CWebSocketParse p;
    ParseRequest(p, testutil::HixieRequest());
    const std::string answer = Answer(p);
    std::vector<std::uint8_t> buffer(answer.size() + 4, 0xEE);
    std::uint32_t size = static_cast<std::uint32_t>(answer.size() - 1);
    EXPECT_EQ(p.BuildHandshakeResponse(buffer.data(), size), 0);
    EXPECT_EQ(size, answer.size());
    EXPECT_EQ(buffer, std::vector<std::uint8_t>(answer.size() + 4, 0xEE)) << "untouched";
    EXPECT_EQ(p.BuildHandshakeResponse(buffer.data(), size), 1) << "a capacity equal to the need is enough";
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data()), size), answer);
    EXPECT_EQ(buffer[answer.size()], 0xEE) << "no terminating NUL";
}

TEST(BuildHandshakeResponse, Hixie76KeyArithmetic) {
    // Digits in the order they stand, wrapping modulo 2^32, divided by the blank count with the
    // remainder dropped: 4294967297 wraps to 1 (1 blank), 7 with 2 blanks gives 3.
    CWebSocketParse p;
    WebSocketRequestInfo& r = p.requestInfo;
    r.strHttpVersion = "HTTP/1.1";
    r.strKey1 = "4x29496y7297 ";
    r.strKey2 = " 7 ";
    r.byKey3 = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'};
    const std::string answer = Answer(p);
    ASSERT_GE(answer.size(), 16u);
    const std::string expected = "\xc4\x1d\xcc\x21\x3d\xec\xd9\xd3\xe5\x86\x54\x23\xcd\xf0\xd8\x6e";
    EXPECT_EQ(answer.substr(answer.size() - 16), expected);
}

TEST(BuildHandshakeResponse, NoAnswerWithoutHixieBlanks) {
    const struct {
        const char* key1;
        const char* key2;
        const char* key;
    } cases[] = {
        {"12345", "1 2", ""},
        {"1 2", "", ""},
        {"", "", "dGhlIHNhbXBsZSBub25jZQ=="},  // an RFC key without a version is hixie-76
    };
    for (const auto& c : cases) {
        CWebSocketParse p;
        p.requestInfo.strKey1 = c.key1;
        p.requestInfo.strKey2 = c.key2;
        p.requestInfo.strKey = c.key;
        std::uint8_t buffer[8] = {};
        std::uint32_t size = 3;
        EXPECT_EQ(p.BuildHandshakeResponse(buffer, size), 0);
        EXPECT_EQ(size, 3u) << "size unchanged: no answer exists";
    }
}

TEST(BuildHandshakeResponse, KeyWithoutAnyLine) {
    CWebSocketParse p;
    p.requestInfo.strVersion = "13";
    p.requestInfo.strHttpVersion = "HTTP/1.1";
    EXPECT_NE(Answer(p).find("Sec-WebSocket-Accept: Kfh9QIsMVZcl6xEPYxPHzW8SZ8w=\r\n"), std::string::npos)
        << "the SHA-1 of the GUID alone";
}

TEST(MakeHandshakeStatusLine, AppendsTheFixedText) {
    EXPECT_EQ(MakeHandshakeStatusLine("HTTP/1.1"), "HTTP/1.1 101 Web Socket Protocol Handshake\r\n");
    EXPECT_EQ(MakeHandshakeStatusLine("").size(), 36u);
}

}  // namespace
