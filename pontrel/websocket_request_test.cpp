#include "websocket_request.h"

#include <gtest/gtest.h>

namespace {

WebSocketRequestInfo Filled() {
    WebSocketRequestInfo r;
    r.strHttpVersion = "HTTP/1.1";
    r.strResource = "/agent?target=127.0.0.1:7";
    r.strHost = "h";
    r.strOrigin = "o";
    r.strUpgrade = "websocket";
    r.strConnection = "Upgrade";
    r.strKey = "k";
    r.strKey1 = "1 2";
    r.strKey2 = "3 4";
    r.byKey3 = {0, 1, 2, 3, 0xFD, 0xFE, 0xFF, 0};
    r.strVersion = "13";
    r.strProtocol = "chat";
    r.mapOtherHeaders["User-Agent"] = "t";
    return r;
}

TEST(WebSocketRequestInfo, GenerationRule) {
    WebSocketRequestInfo r;
    EXPECT_FALSE(r.IsRfc6455()) << "a record never filled is hixie-76";
    r.strKey = "dGhlIHNhbXBsZSBub25jZQ==";
    EXPECT_FALSE(r.IsRfc6455()) << "a key without a version is hixie-76";
    r.strVersion = "13";
    EXPECT_TRUE(r.IsRfc6455());
    r.Reset();
    EXPECT_FALSE(r.IsRfc6455());
}

TEST(WebSocketRequestInfo, ResetEmptiesEverything) {
    WebSocketRequestInfo r = Filled();
    r.Reset();
    for (const std::string* s :
         {&r.strHttpVersion, &r.strResource, &r.strHost, &r.strOrigin, &r.strUpgrade, &r.strConnection,
          &r.strKey, &r.strKey1, &r.strKey2, &r.strVersion, &r.strProtocol}) {
        EXPECT_TRUE(s->empty());
    }
    EXPECT_EQ(r.byKey3, (std::array<std::uint8_t, 8>{}));
    EXPECT_TRUE(r.mapOtherHeaders.empty());
}

TEST(WebSocketRequestInfo, AssignmentCopiesKey3AndHeadersAndDropsOldOnes) {
    WebSocketRequestInfo target;
    target.mapOtherHeaders["Stale"] = "x";
    target = Filled();
    EXPECT_EQ(target.byKey3, Filled().byKey3);
    EXPECT_EQ(target.mapOtherHeaders, Filled().mapOtherHeaders);
    EXPECT_EQ(target.strVersion, "13");
    target = WebSocketRequestInfo();
    EXPECT_TRUE(target.mapOtherHeaders.empty());
}

TEST(FirstListToken, Table) {
    const struct {
        const char* list;
        const char* first;
    } cases[] = {
        {"chat", "chat"}, {"chat, superchat", "chat"}, {"  chat\t,x", "chat"}, {" , ,b", "b"}, {"", ""},
        {" , ", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(FirstListToken(c.list), c.first) << c.list;
}

}  // namespace
