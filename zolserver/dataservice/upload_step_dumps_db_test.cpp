// A step of a CSV or GIS upload that the database refuses, run by the main thread's arm against
// copies of the zol tables in the test MariaDB: one "#110" to the device, the failure line and
// the account of the values the step was to store. (The failed statement makes the service
// reconnect to its own database names, so the removal after it is shown end to end; a refused
// status step, which sends no failing statement, shows it here.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connections/connection_tables.h"
#include "connections/upload_steps.h"
#include "core/main_thread.h"
#include "core/request_codes_and_replies.h"
#include "csv_upload_sample.h"
#include "dataservice/device_request_service.h"
#include "dataservice/dispatcher_handlers.h"
#include "kt310_record_db_suite.h"
#include "loopback_pair.h"
#include "upload_db_fixture.h"

namespace {

using testing_support::UploadDb;
using Rows = std::vector<std::string>;

constexpr int kConn = 15;

class UploadStepDumps : public testing_support::Kt310RecordDbSuite<UploadDb, kConn> {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(Kt310RecordDbSuite::SetUp());
        ASSERT_TRUE(db.Reopen());
        ASSERT_TRUE(pair.ok());
        ASSERT_TRUE(
            db.RunZol("INSERT INTO autotest(id,chan_id) VALUES (21,31);"
                      "INSERT INTO autotest_data(id,parentid,value2) VALUES (7,31,'D1');"
                      "INSERT INTO wrk_user_status(wrk_id,user,status) VALUES (11,'op1',3)"));
        g_kt310Connections.Sockets().Set(kConn, pair.server);
        ASSERT_TRUE(testing_support::LoadCsvSampleUpload(C()));
        upload = BeginUpload(kConn);
    }
    void TearDown() override {
        g_kt310Connections.Sockets().Invalidate(kConn);
        Kt310RecordDbSuite::TearDown();
    }
    void Step(int code, bool gis = false) {
        platform::ThreadMessage m;
        m.message = WM_ZOL_DEVICE_REQUEST;
        m.wParam = kConn;
        m.lParam = static_cast<std::uint64_t>(code);
        m.payload = EncodeUploadStepTicket({upload, ++step});
        if (gis) {
            RunBinaryOrGisUploadStep(kConn, m, code);
        } else {
            RunCsvUploadStep(kConn, m, code);
        }
    }

    // The steps send on the socket before they return: once the service's side is closed, the
    // client has read every answer there is.
    std::string AllAnswers() {
        g_kt310Connections.Sockets().Invalidate(kConn);
        pair.CloseServer();
        return testing_support::ReadUntilClosed(pair.client);
    }

    testing_support::LoopbackPair pair;
    std::uint32_t upload = 0;
    std::uint32_t step = 0;
};

TEST_F(UploadStepDumps, ACsvSectionThatATableRefusesIsAnsweredOnceAndDumped) {
    ASSERT_TRUE(db.RunZol("RENAME TABLE histdata_310_chtest_d TO histdata_310_chtest_d_away"));
    ASSERT_EQ(ExecuteDeviceRequest(TYPE_HISTORYCSV_CHANNELIDMAP, kConn), TxnResult::kDone);
    Step(TYPE_HISTORYCSV_TOTAL);
    Step(TYPE_HISTORYCSV_HEAD);
    Step(TYPE_HISTORYCSV_DIGITALCHANNELTEST);
    Step(TYPE_HISTORYCSV_STATUS);  // of the failed upload: does nothing
    ASSERT_TRUE(db.RunZol("RENAME TABLE histdata_310_chtest_d_away TO histdata_310_chtest_d"));
    EXPECT_EQ(AllAnswers(), "#110\r\n");
    EXPECT_TRUE(
        Logged("ZolServer(KT310CSV数字频道测量) 操作数据库(TYPE_HISTORYCSV_DIGITALCHANNELTEST)异常失败..."));
    EXPECT_TRUE(
        Logged("ZolServer(KT310CSV数字频道测量) 异常数据分析(0):解析出来并保存到数据库中的数字频道测量数据为("
               "D1(7),55.5,锁定,38.2)"));
}

TEST_F(UploadStepDumps, AFailedStatusNamesItsWorkOrder) {
    ASSERT_EQ(ExecuteDeviceRequest(TYPE_HISTORYCSV_CHANNELIDMAP, kConn), TxnResult::kDone);
    Step(TYPE_HISTORYCSV_TOTAL);
    Step(TYPE_HISTORYCSV_STATUS);  // work order 11 has no projects: refused without a reconnect
    EXPECT_EQ(AllAnswers(), "#110\r\n");
    EXPECT_TRUE(Logged(
        "ZolServer(KT310CSV历史记录上传成功后工单相关状态修改操作) "
        "操作数据库(TYPE_HISTORYCSV_STATUS)异常失败(数据库操作异常或者工单(工单ID:11)在数据库表中不存在),"
        "请检查确认后重新操作..."));
    EXPECT_TRUE(Logged(
        "ZolServer(KT310CSV历史记录上传成功后工单相关状态修改操作) 更新数据库中CSV历史记录接收状态失败..."));
    EXPECT_EQ(db.Zol("SELECT COUNT(*) FROM history"), Rows{"0"});
}

TEST_F(UploadStepDumps, AGisChannelStepThatATableRefusesShowsItsRowsWithoutIds) {
    StringColumns3Record& g = C().csvHistory.gisInfos;
    g[0] = {u"4242"};
    g[1] = {u"N-7"};
    g[2] = {u"江边路"};
    Step(TYPE_GISHISTORYCSV_HEAD, true);
    ASSERT_GT(C().csvHistory.uploadHistoryIds, 0);
    ASSERT_TRUE(db.RunZol("RENAME TABLE gishistdata_310_chtest_d TO gishistdata_310_chtest_d_away"));
    Step(TYPE_GISHISTORYCSV_DIGITALCHANNELTEST, true);
    ASSERT_TRUE(db.RunZol("RENAME TABLE gishistdata_310_chtest_d_away TO gishistdata_310_chtest_d"));
    EXPECT_EQ(AllAnswers(), "#110\r\n");
    EXPECT_TRUE(Logged(
        "ZolServer(KT310CSV数字频道测量GIS) 异常数据分析(0):解析出来并保存到数据库中的数字频道测量数据为("
        "D1,55.5,锁定,38.2)"));
}

}  // namespace
