// The download and sync commands on their own: what each stores and posts, and its refusals. The
// test's own thread queue stands for the main thread.
#include "protocol/download_commands.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "connections/announced_upload.h"
#include "connections/connected_users.h"
#include "connections/connection_tables.h"
#include "core/main_thread.h"
#include "platform/codepage.h"
#include "platform/environment.h"
#include "protocol_harness.h"

namespace {

using testing_support::ProtocolHarness;

// The number 21 also stands in the expected log text of the work order test, so both must change
// together.
constexpr int kConn = 21;
constexpr int kOther = 22;

// The handlers work on process-wide state: the main thread id, the connection table and the
// announced upload. SetUp and TearDown put these back, so that the tests do not depend on their
// order.
class DownloadCommands : public ::testing::Test {
protected:
    void SetUp() override {
        savedMain_ = g_mainThreadId;
        // The queue must exist before this thread takes the main thread's place, or posted
        // requests would have nowhere to go.
        platform::EnsureThreadQueue();
        g_mainThreadId = platform::CurrentThreadId();
        g_kt310Connections.Reset(kConn);
        g_kt310Connections.Reset(kOther);
        h.interpreter.kt310ConnectionNumber = kConn;
        Enrol(kFamilyKt310);
    }
    void TearDown() override {
        g_kt310Connections.Reset(kConn);
        g_kt310Connections.Reset(kOther);
        ClearAnnouncedCsvUpload();
        g_mainThreadId = savedMain_;
    }
    // May be called again within a test. The handlers read the family anew for each command, so
    // the change counts from the next line fed.
    static void Enrol(std::int32_t family) {
        KT310SessionInfo& s = g_kt310Connections.At(kConn).sessions;
        s.enrolled = 1;
        s.familyCode = family;
        StoreSessionText(s.serialNumber, "1234567800000012");
    }
    static std::vector<platform::ThreadMessage> Posted() {
        std::vector<platform::ThreadMessage> out;
        // The test's own message marks the end of the queue, so the loop stops after the last
        // request instead of asking for one that is not there. It works as long as no request is
        // posted as WM_USER itself.
        EXPECT_TRUE(platform::PostThreadMessage(g_mainThreadId, platform::WM_USER, 0, 0));
        platform::ThreadMessage m;
        while (platform::GetThreadMessage(m) && m.message != platform::WM_USER) out.push_back(m);
        return out;
    }
    // Empties the queue, so each call gives just the requests posted since the one before, in
    // their order. It also checks that each names the connection under test.
    static std::vector<std::uint64_t> PostedCodes() {
        std::vector<std::uint64_t> codes;
        for (const platform::ThreadMessage& m : Posted()) {
            EXPECT_EQ(m.message, WM_ZOL_DEVICE_REQUEST);
            EXPECT_EQ(m.wParam, static_cast<std::uint64_t>(kConn));
            codes.push_back(m.lParam);
        }
        return codes;
    }
    static Kt310Connection& C() { return g_kt310Connections.At(kConn); }

    // A refused user would otherwise pause the test. Declared before the harness, it is set up
    // first and undone last.
    platform::ScopedEnvironment noPauses_{[](platform::Environment& e) { e.executor.postFailureMs = 0; }};
    ProtocolHarness h;

private:
    platform::ThreadId savedMain_ = 0;
};

// The request codes are written as numbers, so renumbering the constants shows up here.
TEST_F(DownloadCommands, KT310FamilyPostsEachRequest) {
    const struct {
        const char* line;
        std::uint64_t request;
    } cases[] = {
        {"ZOLInstrument:UPGRade:VERSion?\r\n", 16},
        {"ZOLInstrument:UPGRade:PATH?\r\n", 17},
        {"ZOLInstrument:CHANnel:TEMPlate:NAMes?\r\n", 18},
        {"ZOLInstrument:CHANnel:TEMPlate:DATA? T1\r\n", 19},
        {"ZOLInstrument:CHANnel:USER:NAMes?\r\n", 20},
        {"ZOLInstrument:CHANnel:USER:DATA? U1\r\n", 21},
        {"ZOLInstrument:CCMTs:TIMing?\r\n", 62},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(h.Feed(c.line)) << c.line;
        EXPECT_EQ(PostedCodes(), std::vector<std::uint64_t>{c.request}) << c.line;
    }
    // Both table commands store into the same field, so U1 has replaced T1.
    EXPECT_EQ(C().channelTableNames.str(), "U1");
    // A posted request is answered by the main thread, which does not run here, so the handlers
    // themselves must have sent nothing.
    EXPECT_EQ(h.Sent(), "");
}

TEST_F(DownloadCommands, AnotherFamilyKeepsTheConnectionAndTheName) {
    Enrol(kFamilyRx9);
    EXPECT_TRUE(h.Feed("ZOLInstrument:CHANnel:TEMPlate:DATA? T2\r\n"));
    // The block form of "0": one length digit, the length 1, then the text.
    EXPECT_EQ(h.Sent(), "#110\r\n");
    EXPECT_EQ(C().channelTableNames.str(), "T2");
    EXPECT_TRUE(h.Logged("发送协议内容与此设备仪器类型需求不符异常"));
    EXPECT_TRUE(PostedCodes().empty());
}

// The limit is exclusive, so a name of exactly 50 bytes is the shortest one refused.
TEST_F(DownloadCommands, TableNameOfFiftyBytesEndsTheConnection) {
    EXPECT_FALSE(h.Feed("ZOLInstrument:CHANnel:USER:DATA? " + std::string(50, 'n') + "\r\n"));
    EXPECT_EQ(h.Sent(), "#110\r\n");
    EXPECT_TRUE(h.Logged("协议解析出的参数长度(50)异常..."));
    EXPECT_TRUE(PostedCodes().empty());
}

TEST_F(DownloadCommands, WorkOrderCommandsPickTheRequestByFamily) {
    ASSERT_TRUE(h.Feed("ZOLInstrument:WORKorder:NAMes? u1\r\n"));
    ASSERT_TRUE(h.Feed("ZOLInstrument:WORKorder:DATA? u1,17\r\n"));
    ASSERT_TRUE(h.Feed("ZOLInstrument:PROJect:DATA? u1,17,9\r\n"));
    EXPECT_EQ(PostedCodes(), (std::vector<std::uint64_t>{23, 25, 27}));
    Enrol(kFamilyRx9);
    ASSERT_TRUE(h.Feed("ZOLInstrument:PROJect:DATA? u2,18,10\r\n"));
    // The same command gave 27 for the KT310 family; only the family in the record has changed.
    EXPECT_EQ(PostedCodes(), std::vector<std::uint64_t>{28});
    EXPECT_EQ(C().csvHistory.userIds.str(), u"u2");
    EXPECT_EQ(C().workOrderIds.str(), "18");
    EXPECT_EQ(C().projectIds.str(), "10");
    // The pushes go to the request of their command, whatever the family.
    ASSERT_TRUE(h.Feed("ZOLInstrument:PUSH:MEASurement u2,18,10\r\n"));
    ASSERT_TRUE(h.Feed("ZOLInstrument:PUSH:SITE u2,18,10\r\n"));
    EXPECT_EQ(PostedCodes(), (std::vector<std::uint64_t>{29, 30}));

    // A family that is neither KT310 nor RX9 is refused, and here the handler returns false,
    // unlike for the channel tables.
    Enrol(kFamilyCcmts);
    EXPECT_FALSE(h.Feed("ZOLInstrument:WORKorder:NAMes? u1\r\n"));
    EXPECT_EQ(h.Sent(), "#110\r\n");
    EXPECT_TRUE(
        h.Logged("ZolServer(设备获取自动测试工单名称列表) "
                 "(网络连接号码:21,设备序列号:1234567800000012)的仪器设备类型不符合要求异常..."));
    EXPECT_TRUE(PostedCodes().empty());
}

TEST_F(DownloadCommands, SyncUserForms) {
    // Two parameters: the password is kept and marked given; the registry is not asked.
    AddConnectedUser(u"taken", kOther);
    // The user is registered on the other connection, yet this form passes, because a given
    // password skips that check.
    ASSERT_TRUE(h.Feed("ZOLInstrument:SYNC:USER taken,secret\r\n"));
    EXPECT_EQ(PostedCodes(), std::vector<std::uint64_t>{22});
    EXPECT_EQ(C().userPasswords.str(), "secret");
    EXPECT_EQ(C().passwordGiven, 1);
    // One parameter: the password is emptied, and a user on another connection is refused.
    EXPECT_FALSE(h.Feed("ZOLInstrument:SYNC:USER taken\r\n"));
    EXPECT_EQ(h.Sent(), "#110\r\n");
    EXPECT_TRUE(h.Logged("同一用户不能连接两台及以上设备"));
    EXPECT_TRUE(PostedCodes().empty());
    EXPECT_EQ(C().passwordGiven, 0);
    EXPECT_TRUE(C().userPasswords.empty());
    // A free one is registered for this connection, in place of the one before.
    ASSERT_TRUE(h.Feed("ZOLInstrument:SYNC:USER free1\r\n"));
    ASSERT_TRUE(h.Feed("ZOLInstrument:SYNC:USER free2\r\n"));
    EXPECT_EQ(PostedCodes(), (std::vector<std::uint64_t>{22, 22}));
    // Asked from the other connection's side: 1 means free2 is registered on the connection under
    // test, and 0 for free1 shows that its entry is gone.
    EXPECT_EQ(IsUserOnOtherConnection(u"free2", kOther), 1);
    EXPECT_EQ(IsUserOnOtherConnection(u"free1", kOther), 0);
    // This entry was added by hand for a connection that never signed in, so it is taken out by
    // hand too.
    RemoveConnectedUser(u"taken", kOther);
}

TEST_F(DownloadCommands, AnnouncedUploadsSetTheirFlags) {
    // The blank inside "area 5" stays, since only the comma separates parameters.
    ASSERT_TRUE(h.Feed("ZOLInstrument:PUSH:GIS u1,area 5\r\n"));
    ASSERT_TRUE(h.Feed("ZOLInstrument:PUSH:CCMTs\r\n"));
    EXPECT_EQ(h.Sent(), "#111\r\n#111\r\n");
    EXPECT_EQ(C().gisPushPending.load(), 1);
    EXPECT_EQ(C().gisPushParams.str(), "area 5");
    EXPECT_EQ(C().ccmtsPushPending.load(), 1);
}

// Each value that is not made of digits alone gives the same reply as a missing file, "#1280": one
// length digit, the length 2, then "80".
TEST_F(DownloadCommands, HttpPortIsDigitsOnly) {
    const struct {
        const char* file;
        const char* reply;
    } cases[] = {
        {nullptr, "#1280\r\n"},
        {"ApachePort=8080\n", "#148080\r\n"},
        {"Other=1\r\nApachePort=443\r\n", "#13443\r\n"},
        {"ApachePort=80a\n", "#1280\r\n"},
        {"ApachePort=\xB0\xCB\xB0\xCB\n", "#1280\r\n"},
        {"ApachePort=\n", "#1280\r\n"},
    };
    for (const auto& c : cases) {
        const std::string path = h.dir.path() + "/" + kWebServerKeyFile;
        // Removes what the case before wrote; the case without a file depends on it.
        std::remove(path.c_str());
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // the command reads it.
        if (c.file != nullptr) std::ofstream(path) << c.file;
        ASSERT_TRUE(h.Feed("ZOLInstrument:HTTP:PORT?\r\n"));
        EXPECT_EQ(h.Sent(), c.reply) << (c.file ? c.file : "no file");
    }
}

// A second harness plays the Web client, while the announcement itself is shared by the whole
// process.
TEST_F(DownloadCommands, CsvSaveAnnouncementIsOnePairConsumedByItsInstrument) {
    ProtocolHarness web;
    web.interpreter.webClientNumber = 3;
    ASSERT_TRUE(web.Feed("ZOLWeb:CSV:SAVE 1234567800000012,1\r\n"));
    EXPECT_EQ(web.Sent(), "#15err:0\r\n");
    // Asking for another serial number must not use up the waiting announcement, which the next
    // line still finds.
    EXPECT_FALSE(TakeAnnouncedCsvUpload("1234567800000013"));
    EXPECT_TRUE(TakeAnnouncedCsvUpload("1234567800000012"));
    // The announcement is good for one upload, so a second take finds nothing.
    EXPECT_FALSE(TakeAnnouncedCsvUpload("1234567800000012"));
    // Any other switch turns the saving off; the last announcement wins.
    ASSERT_TRUE(web.Feed("ZOLWeb:CSV:SAVE 1234567800000012,1\r\n"));
    ASSERT_TRUE(web.Feed("ZOLWeb:CSV:SAVE 1234567800000012,yes\r\n"));
    EXPECT_FALSE(TakeAnnouncedCsvUpload("1234567800000012"));
    // The serial number has 20 bytes here, which reaches the limit of 20 and is refused.
    EXPECT_FALSE(web.Feed("ZOLWeb:CSV:SAVE 12345678000000120000,1\r\n"));
    // Holds the three replies since the last Sent call. In "#15err:0" the 5 is the length of
    // "err:0".
    EXPECT_EQ(web.Sent(), "#15err:0\r\n#15err:0\r\n#110\r\n");
}

}  // namespace
