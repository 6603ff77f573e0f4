#include "connections/kt310_connection.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <new>

#include "connections/connected_users.h"
#include "connections/connection_tables.h"

namespace {

TEST(Kt310ConnectionReset, ANewConnectionOnTheSameNumberMustRegisterAgain) {
    Kt310Connection& c = g_kt310Connections.At(7);
    KT310SessionInfo& s = c.sessions;
    StoreSessionText(s.serialNumber, "1234567890123456");
    StoreSessionText(s.wifiMac, "00:11:22:33:44:55");
    s.enrolled = 1;
    s.categorySet = 1;
    s.itemEnrolled[4] = 1;
    s.familyCode = kFamilyRx9;
    s.deviceId = 99;
    StoreSessionText(c.onlineSerials, "1234567890123456");
    c.csvHistory.userIds = u"alice";
    c.userPasswords = "pw";

    g_kt310Connections.Reset(7);
    EXPECT_EQ(s.enrolled, 0);
    EXPECT_EQ(s.categorySet, 0);
    EXPECT_EQ(s.itemEnrolled[4], 0);
    EXPECT_EQ(s.familyCode, kFamilyNone);
    EXPECT_EQ(s.deviceId, 0);
    EXPECT_STREQ(s.serialNumber, "");
    EXPECT_STREQ(c.onlineSerials, "");
    // Each attribute command stores its own field again before a request reads it.
    EXPECT_STREQ(s.wifiMac, "");
    EXPECT_TRUE(c.csvHistory.userIds.empty());
    EXPECT_TRUE(c.userPasswords.empty());
}

// The account of the user id leaves the connected-user registry with the connection.
TEST(Kt310ConnectionReset, TheConnectionsAccountLeavesTheRegistry) {
    Kt310Connection& c = g_kt310Connections.At(8);
    c.csvHistory.userIds = u"zhang";
    AddConnectedUser(u"zhang", 8);
    ASSERT_EQ(IsUserOnOtherConnection(u"zhang", 9), 1);
    g_kt310Connections.Reset(8);
    EXPECT_EQ(IsUserOnOtherConnection(u"zhang", 9), 0);
    EXPECT_TRUE(c.csvHistory.userIds.empty());
}

TEST(Kt310ConnectionReset, NumbersOutsideTheTableReachNoRecord) {
    EXPECT_FALSE(g_kt310Connections.Holds(0));
    EXPECT_TRUE(g_kt310Connections.Holds(1));
    EXPECT_TRUE(g_kt310Connections.Holds(1000));
    EXPECT_FALSE(g_kt310Connections.Holds(1001));
    // Entry 0 belongs to no connection: no reset reaches it.
    Kt310Connection& none = g_kt310Connections.At(0);
    none.csvHistory.tilts[0].push_back(u"x");
    g_kt310Connections.Reset(0);
    g_kt310Connections.Reset(-1);
    g_kt310Connections.Reset(1001);
    EXPECT_EQ(none.csvHistory.tilts[0].size(), 1u);
    Renew(none);
}

// 1001 records lie in one constant-initialised table: a fresh record is zero bytes, so the
// table's pages cost nothing until a connection touches them, and it holds no memory.
TEST(Kt310ConnectionReset, AFreshRecordIsZeroBytes) {
    auto bytes = std::make_unique<unsigned char[]>(sizeof(Kt310Connection));
    std::memset(bytes.get(), 0xA5, sizeof(Kt310Connection));
    auto* fresh = new (bytes.get()) Kt310Connection();
    for (std::size_t i = 0; i < sizeof(Kt310Connection); ++i) ASSERT_EQ(bytes[i], 0) << i;
    EXPECT_EQ(fresh->csvTable.RowCount(), 0);
    fresh->~Kt310Connection();
}

TEST(SessionRecord, TextsAreCutSoThatTheirEndFits) {
    char field[5];
    StoreSessionText(field, "abcdefgh");
    EXPECT_STREQ(field, "abcd");
    StoreSessionText(field, "abc\xb0\xa1");  // a GBK character would not fit whole
    EXPECT_STREQ(field, "abc");
    StoreSessionText(field, "");
    EXPECT_STREQ(field, "");
}

}  // namespace
