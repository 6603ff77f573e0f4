// The handshake side of the parser: requests of both generations, complete, incomplete and refused.
#include "websocket_parse.h"

#include <gtest/gtest.h>

#include <string>

#include "client_frame_test_util.h"

namespace {

using testutil::Bytes;
using testutil::HixieRequest;
using testutil::Rfc6455Request;

std::uint64_t ParseAll(CWebSocketParse& p, const std::string& s) {
    return p.Parse(Bytes(s), static_cast<std::uint32_t>(s.size()));
}

const std::string kKey = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";

std::string Request(const std::string& headers) {
    return "GET /agent?target=127.0.0.1:7 HTTP/1.1\r\n" + headers + "\r\n";
}

struct HandshakeCase {
    const char* name;
    std::string input;
    WebSocketParseState state;
    std::uint64_t consumed;  // for a complete request
    std::uint16_t error;     // for a refused one
};

TEST(ParseHandshake, Table) {
    const std::string rfc = Rfc6455Request();
    const std::string hixie = HixieRequest();
    const std::string frame = testutil::MaskedFrame(0x81, "Hello");
    const HandshakeCase cases[] = {
        {"rfc6455 complete", rfc, WebSocketParseHandshake, rfc.size(), 0},
        {"rfc6455 followed by its first frame", rfc + frame, WebSocketParseHandshake, rfc.size(), 0},
        {"rfc6455 without its empty line", rfc.substr(0, rfc.size() - 2), WebSocketParseNothing, 0, 0},
        {"rfc6455 cut inside the last CR LF", rfc.substr(0, rfc.size() - 1), WebSocketParseNothing, 0, 0},
        {"one byte", "G", WebSocketParseNothing, 0, 0},
        {"two bytes", "GE", WebSocketParseNothing, 0, 0},
        {"three bytes", "GET", WebSocketParseNothing, 0, 0},
        {"request line only", "GET /agent?x HTTP/1.1\r\n", WebSocketParseNothing, 0, 0},
        {"hixie-76 complete", hixie, WebSocketParseHandshake, hixie.size(), 0},
        {"hixie-76 with 7 key bytes", hixie.substr(0, hixie.size() - 1), WebSocketParseNothing, 0, 0},
        {"hixie-76 with frames behind", hixie + std::string("\x00hi\xFF", 4), WebSocketParseHandshake,
         hixie.size(), 0},
        {"lower-case names as Node sends them",
         Request("host: h\r\nupgrade: websocket\r\nconnection: upgrade\r\nsec-websocket-key: k\r\n"
                 "sec-websocket-version: 13\r\n"),
         WebSocketParseHandshake, 0, 0},
        {"no blank after the colons",
         Request("Upgrade:websocket\r\nConnection:Upgrade\r\nSec-WebSocket-Key:k\r\nSec-WebSocket-Version:"
                 "13\r\n"),
         WebSocketParseHandshake, 0, 0},
        {"blanks and tabs around names and values",
         Request("Upgrade :\t websocket \r\nConnection:  Upgrade\t\r\n" + kKey +
                 "Sec-WebSocket-Version: 13 \r\n"),
         WebSocketParseHandshake, 0, 0},
        {"connection token list",
         Request("Upgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n" + kKey +
                 "Sec-WebSocket-Version: 13\r\n"),
         WebSocketParseHandshake, 0, 0},
        {"upgrade in mixed case",
         Request("Upgrade: WebSocket\r\nConnection: UPGRADE\r\n" + kKey + "Sec-WebSocket-Version: 8\r\n"),
         WebSocketParseHandshake, 0, 0},
        {"no upgrade header", Request("Connection: Upgrade\r\n" + kKey + "Sec-WebSocket-Version: 13\r\n"),
         WebSocketParseHandshakeError, 0, 400},
        {"upgrade to something else",
         Request("Upgrade: h2c\r\nConnection: Upgrade\r\n" + kKey + "Sec-WebSocket-Version: 13\r\n"),
         WebSocketParseHandshakeError, 0, 400},
        {"upgrade word inside another token",
         Request("Upgrade: websocketx\r\nConnection: Upgrade\r\n" + kKey + "Sec-WebSocket-Version: 13\r\n"),
         WebSocketParseHandshakeError, 0, 400},
        {"connection without upgrade",
         Request("Upgrade: websocket\r\nConnection: keep-alive\r\n" + kKey + "Sec-WebSocket-Version: 13\r\n"),
         WebSocketParseHandshakeError, 0, 400},
        {"plain http get", Request("Host: h\r\nAccept: */*\r\n"), WebSocketParseHandshakeError, 0, 400},
        {"version 9",
         Request("Upgrade: websocket\r\nConnection: Upgrade\r\n" + kKey + "Sec-WebSocket-Version: 9\r\n"),
         WebSocketParseHandshakeError, 0, 426},
        {"version 14",
         Request("Upgrade: websocket\r\nConnection: Upgrade\r\n" + kKey + "Sec-WebSocket-Version: 14\r\n"),
         WebSocketParseHandshakeError, 0, 426},
        {"rfc6455 without a key",
         Request("Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"),
         WebSocketParseHandshakeError, 0, 400},
        {"a key but no version and no hixie keys",
         Request("Upgrade: websocket\r\nConnection: Upgrade\r\n" + kKey), WebSocketParseHandshakeError, 0,
         400},
        {"hixie-76 key without a blank",
         Request("Upgrade: WebSocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key1: 12345\r\n"
                 "Sec-WebSocket-Key2: 1 2\r\n") +
             "12345678",
         WebSocketParseHandshakeError, 0, 400},
        {"hixie-76 without key2",
         Request("Upgrade: WebSocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key1: 1 2\r\n") + "12345678",
         WebSocketParseHandshakeError, 0, 400},
        {"nul byte in a header",
         Request("Upgrade: websocket\r\nConnection: Upgrade\r\nX: a" + std::string(1, '\0') + "b\r\n" + kKey +
                 "Sec-WebSocket-Version: 13\r\n"),
         WebSocketParseHandshakeError, 0, 400},
        {"request line without version", "GET /agent?target=127.0.0.1:7\r\nUpgrade: websocket\r\n\r\n",
         WebSocketParseHandshakeError, 0, 400},
    };
    for (const auto& c : cases) {
        CWebSocketParse p;
        const std::uint64_t consumed = ParseAll(p, c.input);
        EXPECT_EQ(p.nState, c.state) << c.name;
        if (c.state == WebSocketParseHandshake) {
            EXPECT_EQ(consumed, c.consumed != 0 ? c.consumed : c.input.size()) << c.name;
            EXPECT_TRUE(p.IsHandshakeDone()) << c.name;
        } else {
            EXPECT_EQ(consumed, 0u) << c.name;
            EXPECT_FALSE(p.IsHandshakeDone()) << c.name;
        }
        if (c.state == WebSocketParseHandshakeError) {
            EXPECT_EQ(p.nErrorCode, c.error) << c.name;
        }
    }
}

TEST(ParseHandshake, FillsTheRecord) {
    CWebSocketParse p;
    const std::string r =
        "GET /Agent?target=127.0.0.1:7&x=a b HTTP/1.1\r\nhost:  example.com:8888 \r\nOrigin: "
        "http://o.example\r\n"
        "Upgrade: WebSocket\r\nConnection: keep-alive, Upgrade\r\nSec-WebSocket-Key: abc==\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: chat, superchat\r\nUser-Agent: t/1\r\n"
        "X-Twice: 1\r\nX-Twice: 2\r\nno colon here\r\n\r\n";
    ASSERT_EQ(ParseAll(p, r), r.size());
    const WebSocketRequestInfo& info = p.requestInfo;
    EXPECT_EQ(info.strResource, "/Agent?target=127.0.0.1:7&x=a b") << "up to the last blank, case kept";
    EXPECT_EQ(info.strHttpVersion, "HTTP/1.1");
    EXPECT_EQ(info.strHost, "example.com:8888");
    EXPECT_EQ(info.strOrigin, "http://o.example");
    EXPECT_EQ(info.strUpgrade, "websocket") << "stored lower-cased";
    EXPECT_EQ(info.strConnection, "keep-alive, Upgrade") << "case kept";
    EXPECT_EQ(info.strKey, "abc==");
    EXPECT_EQ(info.strVersion, "13");
    EXPECT_EQ(info.strProtocol, "chat, superchat");
    EXPECT_TRUE(info.IsRfc6455());
    ASSERT_EQ(info.mapOtherHeaders.size(), 2u);
    EXPECT_EQ(info.mapOtherHeaders.at("User-Agent"), "t/1");
    EXPECT_EQ(info.mapOtherHeaders.at("X-Twice"), "2") << "a repeated name keeps the later value";
}

TEST(ParseHandshake, HixieRecordTakesTheEightKeyBytes) {
    CWebSocketParse p;
    ASSERT_EQ(ParseAll(p, HixieRequest()), HixieRequest().size());
    const WebSocketRequestInfo& info = p.requestInfo;
    EXPECT_FALSE(info.IsRfc6455());
    EXPECT_EQ(info.strKey1, "4 @1  46546xW%0l 1 5");
    EXPECT_EQ(info.strKey2, "12998 5 Y3 1  .P00");
    EXPECT_EQ(std::string(info.byKey3.begin(), info.byKey3.end()), "^n:ds[4U");
    EXPECT_EQ(info.strResource, "/demo");
}

// A request that arrives in pieces completes exactly when its last byte is there, whatever the cut.
TEST(ParseHandshake, GrowsByteByByte) {
    for (const std::string& request : {Rfc6455Request(), HixieRequest()}) {
        CWebSocketParse p;
        for (std::size_t n = 1; n < request.size(); ++n) {
            ASSERT_EQ(p.Parse(Bytes(request), static_cast<std::uint32_t>(n)), 0u) << n;
            ASSERT_EQ(p.nState, WebSocketParseNothing) << n;
        }
        EXPECT_EQ(ParseAll(p, request), request.size());
        EXPECT_EQ(p.nState, WebSocketParseHandshake);
    }
}

TEST(ParseHandshake, IncompleteSecondRequestKeepsTheGeneration) {
    CWebSocketParse p;
    ASSERT_EQ(ParseAll(p, Rfc6455Request()), Rfc6455Request().size());
    const std::string partial = "GET /agent?target=127.0.0.2:7 HTTP/1.1\r\nHost: h\r\n";
    EXPECT_EQ(ParseAll(p, partial), 0u);
    EXPECT_TRUE(p.requestInfo.IsRfc6455());
    EXPECT_EQ(p.requestInfo.strResource, "/agent?target=127.0.0.1:7&encoding=binary");
}

TEST(ParseHandshake, SecondRequestReplacesTheFirstAndItsGeneration) {
    CWebSocketParse p;
    ASSERT_EQ(ParseAll(p, Rfc6455Request()), Rfc6455Request().size());
    const std::string fragment = testutil::MaskedFrame(0x01, "part");  // a message left open
    ASSERT_EQ(ParseAll(p, fragment), fragment.size());
    ASSERT_EQ(ParseAll(p, HixieRequest()), HixieRequest().size());
    EXPECT_FALSE(p.requestInfo.IsRfc6455());
    EXPECT_EQ(p.requestInfo.strResource, "/demo");
    const std::string text("\x00hi\xFF", 4);
    EXPECT_EQ(ParseAll(p, text), 4u) << "the new request's framing applies";
}

TEST(ParseHandshake, ErrorAnswers) {
    const struct {
        std::string request;
        std::string answer;
    } cases[] = {
        {Request("Host: h\r\n"),
         "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
        {Request("Upgrade: websocket\r\nConnection: Upgrade\r\n" + kKey + "Sec-WebSocket-Version: 9\r\n"),
         "HTTP/1.1 426 Upgrade Required\r\nSec-WebSocket-Version: 13\r\nConnection: close\r\nContent-Length: "
         "0\r\n\r\n"},
    };
    for (const auto& c : cases) {
        CWebSocketParse p;
        ParseAll(p, c.request);
        ASSERT_EQ(p.nState, WebSocketParseHandshakeError);
        std::uint8_t buffer[200];
        std::uint64_t size = c.answer.size() - 1;
        EXPECT_EQ(p.BuildErrorResponse(buffer, size), 0);
        EXPECT_EQ(size, c.answer.size());
        EXPECT_EQ(p.BuildErrorResponse(buffer, size), 1);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), size), c.answer);
    }
}

}  // namespace
