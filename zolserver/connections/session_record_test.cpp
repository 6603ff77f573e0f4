#include "connections/session_record.h"

#include <gtest/gtest.h>

#include <cstring>

#include "history/history_records.h"

namespace {

TEST(SessionRecord, ANewConnectionOnTheSameNumberMustRegisterAgain) {
    KT310SessionInfo& s = g_kt310Sessions[7];
    StoreSessionText(s.serialNumber, "1234567890123456");
    StoreSessionText(s.wifiMac, "00:11:22:33:44:55");
    s.enrolled = 1;
    s.categorySet = 1;
    s.itemEnrolled[4] = 1;
    s.familyCode = kFamilyRx9;
    s.deviceId = 99;
    StoreSessionText(g_kt310OnlineSerials[7], "1234567890123456");
    g_kt310UserIds[7] = u"alice";
    g_kt310UserPasswords[7] = "pw";

    ClearKT310Session(7, false);  // the connection's start
    EXPECT_EQ(s.enrolled, 0);
    EXPECT_EQ(s.categorySet, 0);
    EXPECT_EQ(s.itemEnrolled[4], 0);
    EXPECT_EQ(s.familyCode, kFamilyNone);
    EXPECT_EQ(s.deviceId, 0);
    EXPECT_STREQ(s.serialNumber, "");
    EXPECT_STREQ(g_kt310OnlineSerials[7], "");
    EXPECT_STREQ(s.wifiMac, "00:11:22:33:44:55");  // cleared by its own command before it is stored
    EXPECT_EQ(g_kt310UserPasswords[7], "pw");

    ClearKT310Session(7, true);  // the connection's end
    EXPECT_TRUE(g_kt310UserIds[7].empty());
    EXPECT_TRUE(g_kt310UserPasswords[7].empty());
    ClearKT310Session(0, true);  // no connection: nothing happens
    ClearKT310Session(1001, true);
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
