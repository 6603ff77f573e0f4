// The download, work-order and project requests and their handlers against copies of their
// tables in the test MariaDB: what each reads, what it leaves for the answer, and what it moves.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "connections/connection_tables.h"
#include "dataservice/device_request_service.h"
#include "dataservice/dispatcher_handlers.h"
#include "dataservice/download_blocks.h"
#include "download_db_fixture.h"
#include "kt310_record_db_suite.h"
#include "log_capture.h"
#include "platform/codepage.h"

namespace {

using testing_support::DownloadDb;

// The number is also part of the log line expected in AdmissionSetsThePushFlagsTheUploadsRead, so
// the two must change together.
constexpr int kConn = 9;

// The tests play the instrument by writing into the connection's record C() what its commands
// would have stored, then run a request by number and look at the record, the tables and the log.
class DownloadRequests : public testing_support::Kt310RecordDbSuite<DownloadDb, kConn> {
protected:
    static void Category(const std::string& id, const std::string& name) {
        StoreSessionText(C().sessions.categoryId, id);
        // The name is stored in GBK while the table holds UTF-8, so a match on it also proves the
        // conversion on the way to the statement.
        StoreSessionText(C().sessions.categoryName, platform::Utf8ToGbkLossy(name));
    }
    // The ids the sync commands store (the user as the checked one).
    static void Ids(const std::string& user, const std::string& workOrder = "",
                    const std::string& project = "") {
        // The user is stored twice, as UTF-16 and as the checked id, because the admission
        // compares the two. Arguments left out empty the work order and the project.
        C().csvHistory.userIds = platform::GbkToUtf16Lossy(user);
        C().workOrderIds = workOrder;
        C().projectIds = project;
        C().checkedUserIds = user;
    }
};

TEST_F(DownloadRequests, FirmwareRowByCategory) {
    ASSERT_TRUE(
        db.Run("INSERT INTO firmware(type,version,path) VALUES ('kt150','A','/a'),('kt310','B','/b'),"
               "('测量仪','C','/c')"));
    // The name is the same in each case, so the id alone decides: the kt150 range, the kt310
    // ranges with 210 and 211, and ids outside them ("0", "x9", "2020"), which fall back to the
    // name and find version C.
    const struct {
        const char* id;
        const char* version;
    } cases[] = {{"2015", "A"}, {"2003", "B"}, {"2071", "B"}, {"210", "B"},
                 {"211", "B"},  {"0", "C"},    {"x9", "C"},   {"2020", "C"}};
    for (const auto& c : cases) {
        Category(c.id, "测量仪");
        ASSERT_EQ(ExecuteDeviceRequest(16, kConn), TxnResult::kDone) << c.id;
        EXPECT_EQ(C().replyTexts.str(), c.version) << c.id;
    }
    // The category of the last case still stands, so the path is that of the row found by name.
    ASSERT_EQ(ExecuteDeviceRequest(17, kConn), TxnResult::kDone);
    EXPECT_EQ(C().upgradePaths.str(), "/c");
    // No row for the type: an empty answer, also after an earlier one.
    Category("7", "nothing");
    ASSERT_EQ(ExecuteDeviceRequest(16, kConn), TxnResult::kDone);
    EXPECT_TRUE(C().replyTexts.empty());
    EXPECT_TRUE(
        Logged("ZolServer(KT310设备软件升级包版本号) "
               "根据查询条件在数据库表firmware中查询到的数据集内容为空值(设备类型数据不存在)"));
}

TEST_F(DownloadRequests, ListsKeepTheirFieldsAndTablesTheirRows) {
    // Items 1100 are template tables and item 1300 is a user table. No channel rows are inserted,
    // so the tables read below have a head only.
    ASSERT_TRUE(
        db.Run("INSERT INTO channel_data(id,item,value1,value3,value4,value9,value10) VALUES "
               "(1,1100,'A','x','1','9','10'),(2,1100,'B,C','y','0','0','0'),(3,1300,'U','u','4','9','10')"));
    ASSERT_EQ(ExecuteDeviceRequest(18, kConn), TxnResult::kDone);
    // The literal is split after \x8C because a following C is a hex digit and would be read as
    // part of the escape.
    EXPECT_EQ(C().templateTableNames.str(),
              "A,x,B\xEF\xBC\x8C"
              "C,y");
    ASSERT_EQ(ExecuteDeviceRequest(20, kConn), TxnResult::kDone);
    EXPECT_EQ(C().userTableNames.str(), "U,u");

    // The value9 and value10 of a user table's head swap places; a table without channels is ready.
    C().channelTableNames = "U";
    ASSERT_EQ(ExecuteDeviceRequest(21, kConn), TxnResult::kDone);
    EXPECT_EQ(C().userTableReady, 1);
    EXPECT_EQ(C().userTableReplies.kind, 200u);
    EXPECT_EQ(C().userTableReplies.rowCount, 0u);
    EXPECT_EQ(C().userTableReplies.parameters[0], 4);
    EXPECT_EQ(C().userTableReplies.parameters[5], 10);
    EXPECT_EQ(C().userTableReplies.parameters[6], 9);
    C().channelTableNames = "A";
    ASSERT_EQ(ExecuteDeviceRequest(19, kConn), TxnResult::kDone);
    // The same 9 and 10 keep their order in a template table.
    EXPECT_EQ(C().templateTableReplies.parameters[5], 9);
    EXPECT_EQ(C().templateTableReplies.parameters[6], 10);

    // No table of the name: not ready. An empty name, and one whose UTF-8 form does not fit the
    // statement's 49 bytes, fail.
    C().channelTableNames = "none";
    ASSERT_EQ(ExecuteDeviceRequest(19, kConn), TxnResult::kDone);
    // The request for "A" left this flag at 1, so the 0 shows that each request starts by
    // resetting it.
    EXPECT_EQ(C().templateTableReady, 0);
    C().channelTableNames = "";
    EXPECT_EQ(ExecuteDeviceRequest(19, kConn), TxnResult::kFailed);
    // In GBK the name takes 24 + 10 * 2 = 44 bytes, which would fit; in UTF-8 it takes 24 + 10 * 3
    // = 54, which does not. This shows that the limit applies after the conversion.
    C().channelTableNames = platform::Utf8ToGbkLossy(std::string(24, 'a') + "频道频道频道频道频道");
    EXPECT_EQ(ExecuteDeviceRequest(19, kConn), TxnResult::kFailed);
    EXPECT_TRUE(Logged("长度超过49字节异常"));
}

TEST_F(DownloadRequests, CcmtsTimingOfEveryRow) {
    // The table is still empty here: the request succeeds and leaves an empty text.
    ASSERT_EQ(ExecuteDeviceRequest(62, kConn), TxnResult::kDone);
    EXPECT_TRUE(C().ccmtsTimingTexts.empty());
    ASSERT_TRUE(db.Run("INSERT INTO c_cmts_hist_span VALUES (300,60),(600,30)"));
    ASSERT_EQ(ExecuteDeviceRequest(62, kConn), TxnResult::kDone);
    EXPECT_EQ(C().ccmtsTimingTexts.str(), "300,60,600,30");
}

TEST_F(DownloadRequests, TheTwoParameterCheckAlwaysComparesThePassword) {
    // User e has an empty password, so an empty one can be tried both where it is wrong (a) and
    // where it is right (e).
    ASSERT_TRUE(db.Run("INSERT INTO user(id,pwd,nEnable) VALUES ('a','secret',1),('e','',1)"));
    Ids("a");
    // Without passwordGiven the user id alone is enough.
    EXPECT_EQ(ExecuteDeviceRequest(22, kConn), TxnResult::kDone) << "one-parameter form";
    C().passwordGiven = 1;
    C().userPasswords = "";
    EXPECT_EQ(ExecuteDeviceRequest(22, kConn), TxnResult::kFailed) << "an empty password is compared";
    C().userPasswords = "secret";
    EXPECT_EQ(ExecuteDeviceRequest(22, kConn), TxnResult::kDone);
    Ids("e");
    C().passwordGiven = 1;
    C().userPasswords = "";
    // The empty password passes because it equals the stored one, not because the comparison is
    // skipped; the refusal for user a above shows the difference.
    EXPECT_EQ(ExecuteDeviceRequest(22, kConn), TxnResult::kDone);
    // Read after all the calls, so the log of the refused check and of the accepted ones is
    // covered. The password must appear in no line.
    for (const std::string& line : testing_support::ReadLogMessages(dir.path()))
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

TEST_F(DownloadRequests, AdmissionSetsThePushFlagsTheUploadsRead) {
    // The same assignment is put into both databases with different states: 3 where request 29
    // looks and 2 in the site database where request 30 looks. The opposite results show that each
    // request reads its own.
    ASSERT_TRUE(db.Run("INSERT INTO wrk_prj_relate(wrk_id,prj_id) VALUES (5,7)"));
    ASSERT_TRUE(db.Run("INSERT INTO wrk_user_status(wrk_id,user,status) VALUES (5,'a',3)"));
    ASSERT_TRUE(db.RunSite("INSERT INTO wrk_prj_relate(wrk_id,prj_id) VALUES (5,7)"));
    ASSERT_TRUE(db.RunSite("INSERT INTO wrk_user_status(wrk_id,user,status) VALUES (5,'a',2)"));
    Ids("a", "5", "7");
    RunProjectHandler(kConn, 29);
    EXPECT_EQ(C().csvPushPending.load(), 1);
    // The RX9 assignment is not in work yet.
    C().rx9PushPending.store(1);
    RunProjectHandler(kConn, 30);
    EXPECT_EQ(C().rx9PushPending.load(), 0);
    // State 3 is the one that lets the upload in; nothing else changes between the refused run and
    // the accepted one.
    ASSERT_TRUE(db.RunSite("UPDATE wrk_user_status SET status=3"));
    RunProjectHandler(kConn, 30);
    EXPECT_EQ(C().rx9PushPending.load(), 1);
    // Another user than the checked one is refused and the flag cleared.
    C().csvHistory.userIds = u"b";
    RunProjectHandler(kConn, 29);
    EXPECT_EQ(C().csvPushPending.load(), 0);
    EXPECT_TRUE(
        Logged("ZolServer(KT310自动测试历史记录) "
               "(网络连接号码:9)用户ID(b)没有在本连接通过同步数据用户核查,拒绝操作..."));
}

TEST_F(DownloadRequests, NoStatusMovesWhenTheDataDoesNotGoOut) {
    ASSERT_TRUE(
        db.Run("INSERT INTO workorder(id,name,createtime,status) VALUES (5,'W','2024-01-01 00:00:00',1),"
               "(6,'V','2024-01-02 00:00:00',1)"));
    // Work order 5 stands at 2 and work order 6 at 5, the two states the follow-up requests move
    // on from.
    ASSERT_TRUE(db.Run("INSERT INTO wrk_user_status(wrk_id,user,status) VALUES (5,'a',2),(6,'a',5)"));
    ASSERT_TRUE(db.Run("INSERT INTO user(id,pwd,nEnable) VALUES ('a','p',1)"));
    Ids("a", "5");
    // The connection has no socket: the answers fail, and no follow-up runs.
    RunWorkOrderHandler(kConn, 25);
    EXPECT_EQ(db.One("SELECT status FROM wrk_user_status WHERE wrk_id=5"), "2");
    // The rows are released even though the answer did not go out.
    EXPECT_TRUE(C().workOrderRecords.rows.empty());
    RunWorkOrderHandler(kConn, 23);
    EXPECT_EQ(db.One("SELECT status FROM wrk_user_status WHERE wrk_id=6"), "5");
    // The list already shows 6 for work order 6 while the table still holds 5: it carries the
    // state that follow-up 33 will store. Work order 5 is listed with its state 2 as it is.
    EXPECT_EQ(C().workOrderListTexts.str(), "5,W,2,6,V,6");
    // The follow-ups themselves move them.
    ASSERT_EQ(ExecuteDeviceRequest(35, kConn), TxnResult::kDone);
    ASSERT_EQ(ExecuteDeviceRequest(33, kConn), TxnResult::kDone);
    EXPECT_EQ(db.One("SELECT status FROM wrk_user_status WHERE wrk_id=5"), "3");
    EXPECT_EQ(db.One("SELECT status FROM wrk_user_status WHERE wrk_id=6"), "6");
    // Follow-up 33 changes the state in workorder as well as the user's own state.
    EXPECT_EQ(db.One("SELECT status FROM workorder WHERE id=6"), "6");
}

TEST_F(DownloadRequests, NothingFoundAndFailureAreTwoAnswers) {
    // The user exists but has no work orders or projects. This is what separates the empty answers
    // here from the failure for an unknown user at the end.
    ASSERT_TRUE(db.Run("INSERT INTO user(id,pwd,nEnable) VALUES ('a','p',1)"));
    Ids("a", "5", "7");
    // The user has no work orders: an empty list, not a failure.
    ASSERT_EQ(ExecuteDeviceRequest(23, kConn), TxnResult::kDone);
    EXPECT_TRUE(C().workOrderListTexts.empty());
    ASSERT_EQ(ExecuteDeviceRequest(25, kConn), TxnResult::kDone);
    // For a single record the ready flag takes the place of the empty text: the request is done
    // and the flag stays 0.
    EXPECT_EQ(C().workOrderReady, 0);
    ASSERT_EQ(ExecuteDeviceRequest(27, kConn), TxnResult::kDone);
    EXPECT_EQ(C().projectReady, 0);
    // The list's follow-up without a list fails.
    EXPECT_EQ(ExecuteDeviceRequest(33, kConn), TxnResult::kFailed);
    // An unknown user fails the list.
    Ids("nobody");
    EXPECT_EQ(ExecuteDeviceRequest(23, kConn), TxnResult::kFailed);
}

TEST_F(DownloadRequests, TenSpectrumSettingsFailTheProject) {
    ASSERT_TRUE(db.Run("INSERT INTO wrk_prj_relate(wrk_id,prj_id) VALUES (5,7)"));
    ASSERT_TRUE(db.Run("INSERT INTO wrk_user_status(wrk_id,user,status) VALUES (5,'a',2)"));
    ASSERT_TRUE(db.Run("INSERT INTO autotest(id,name,createtime) VALUES (7,'P','2024-01-01 08:07:06')"));
    // Builds nine spectrum rows for project 7, with settings 1 to 9.
    std::string spectrum = "INSERT INTO autotest_item_spec(prj_id,spec_param) VALUES (7,1)";
    for (int i = 2; i <= 9; ++i) spectrum += ",(7," + std::to_string(i) + ")";
    ASSERT_TRUE(db.Run(spectrum));
    Ids("a", "5", "7");
    ASSERT_EQ(ExecuteDeviceRequest(27, kConn), TxnResult::kDone);
    EXPECT_EQ(C().projectReady, 1);
    // The nine settings together count as one test item.
    EXPECT_EQ(C().kt310ProjectRecords.itemCount, 1u);
    // The time is packed as hours * 10000 + minutes * 100 + seconds: 08:07:06 gives 80000 + 700 +
    // 6 = 80706.
    EXPECT_EQ(C().kt310ProjectRecords.createTime, 80706u);
    ASSERT_TRUE(db.Run("INSERT INTO autotest_item_spec(prj_id,spec_param) VALUES (7,10)"));
    // The tenth setting makes the request fail as a whole instead of sending the first nine.
    EXPECT_EQ(ExecuteDeviceRequest(27, kConn), TxnResult::kFailed);
    // The flag was 1 after the successful run, so the failure must have taken it back.
    EXPECT_EQ(C().projectReady, 0);
}

TEST_F(DownloadRequests, ItemIdListIsRefusedWholeWhenItDoesNotFit) {
    ASSERT_TRUE(db.RunSite("INSERT INTO wrk_prj_relate(wrk_id,prj_id) VALUES (5,7)"));
    ASSERT_TRUE(db.RunSite("INSERT INTO wrk_user_status(wrk_id,user,status) VALUES (5,'a',2)"));
    ASSERT_TRUE(db.RunSite("INSERT INTO autotest(id,name,createtime) VALUES (7,'P','2024-01-01 08:07:06')"));
    // 49 items of eight-digit ids: a list of 442 bytes.
    std::string items = "INSERT INTO autotest_item(id,prj_id,status,type) VALUES ";
    // Ids of eight digits with a comma between them and two more bytes make 49 * 8 + 48 + 2 = 442,
    // above the limit of 399.
    for (int i = 0; i < 49; ++i) items += (i == 0 ? "(" : ",(") + std::to_string(10000000 + i) + ",7,0,0)";
    ASSERT_TRUE(db.RunSite(items));
    Ids("a", "5", "7");
    EXPECT_EQ(ExecuteDeviceRequest(28, kConn), TxnResult::kFailed);
    EXPECT_TRUE(Logged("的测试项目ID列表长度超过399字节,拒绝操作..."));
    // 44 of them fit (397 bytes).
    ASSERT_TRUE(db.RunSite("DELETE FROM autotest_item WHERE id>=10000044"));
    ASSERT_EQ(ExecuteDeviceRequest(28, kConn), TxnResult::kDone);
    EXPECT_EQ(C().rx9ProjectRecords.itemCount, 44u);
}

}  // namespace
