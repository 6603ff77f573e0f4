// History uploads to the built program while a MariaDB server of the test's own dies (SIGKILL) or
// stops answering (SIGSTOP) in the middle of them and comes back on the same port and data: the
// device hears "#110", nothing of the cut upload stays once the server is back, and the same file
// sent again is stored whole and answered "#111". No upload that was answered "#111" lacks a row.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "channel_scan_upload.h"
#include "history_upload_bytes.h"
#include "own_mariadb.h"
#include "program_run.h"
#include "running_service.h"

namespace {

using testing_support::DeviceClient;
using Clock = std::chrono::steady_clock;

const std::string kOne = "#111\r\n";
const std::string kZero = "#110\r\n";
constexpr int kKt310Type = 102;
constexpr int kRx9Type = 103;
constexpr long long kOrder = 5000;
constexpr long long kProject = 5010;
constexpr long long kPlan = 5020;
constexpr long long kChannel = 5030;
const std::string kUser = "outage";
// The service's MySQL time limits, in seconds.
constexpr int kLimitSeconds = 2;

std::string N(long long v) { return std::to_string(v); }

std::string Block(const std::string& payload) { return testing_support::DefiniteBlock(payload); }

// A CSV history of `rows` Channel Scan rows: long enough to be cut while it is stored.
std::string CsvFile(int rows) { return testing_support::ChannelScanCsv(kUser, rows); }

std::string GisFile(int rows) {
    std::string text =
        "<Version>,V1.0.2.0\r\nMachine Type,KT3100\r\nSerial Num,KT31\r\nOperator ID," + kUser +
        "\r\nDate,2024/3/5\r\nTime,9:5:0\r\nLevel Unit,dBmV\r\n\r\n[Content]\r\nGis Information\r\n"
        "Digital Channel Test\r\n\r\n[Gis Information]\r\nSMID,CODE,ADDRESS\r\n777,N-7,江边路\r\n\r\n"
        "[Digital Channel Test]\r\nNo.,Ch,Freq (MHz),Power (dBmV),QLTY\r\n";
    for (int k = 1; k <= rows; ++k) text += N(k) + ",D1,474.25,60.5,PASS\r\n";
    return text + "\r\n";
}

std::string Rx9File(int records) {
    testing_support::Rx9UploadContent upload;
    for (int r = 0; r < records; ++r) {
        testing_support::Rx9Record record;
        record.s.pointCode = 0;
        record.s.waveBase = static_cast<float>(r);
        upload.records.push_back(record);
    }
    return testing_support::Rx9Upload(upload);
}

class UploadOutageEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        ASSERT_TRUE(db_.Start(&why)) << why;
        ASSERT_TRUE(Run("INSERT INTO kt090.card_type VALUES ('" + N(kKt310Type) +
                        "','KT310','0','slm','KT310','1'),('" + N(kRx9Type) +
                        "','RX9','0','site','RX9','1')"));
        ASSERT_TRUE(Run("INSERT INTO kt090.user(id,pwd,nEnable) VALUES ('" + kUser + "','pw',1)"));
        ASSERT_TRUE(Run("INSERT INTO zol.workorder(id,name,createtime,status) VALUES (" + N(kOrder) +
                        ",'W','2024-01-01 00:00:00',4)"));
        for (const char* db : {"zol", "site"}) {
            ASSERT_TRUE(Run(std::string("INSERT INTO ") + db +
                            ".wrk_user_status(wrk_id,user,status) VALUES (" + N(kOrder) + ",'" + kUser +
                            "',3)"));
            ASSERT_TRUE(Run(std::string("INSERT INTO ") + db + ".wrk_prj_relate(wrk_id,prj_id) VALUES (" +
                            N(kOrder) + "," + N(kProject) + ")"));
        }
        ASSERT_TRUE(Run("INSERT INTO zol.autotest(id,name,createtime,chan_id,test_times) VALUES (" +
                        N(kProject) + ",'P','2024-01-02 08:07:06'," + N(kPlan) + ",1)"));
        ASSERT_TRUE(Run("INSERT INTO zol.autotest_data(id,parentid,item,value2) VALUES (" + N(kChannel) +
                        "," + N(kPlan) + ",1000,'C1')"));
        service_.UseDatabase(db_.server());
        const std::string limit = std::to_string(kLimitSeconds);
        service_.AddServerIpKeys("ConnectTimeoutMySQL=" + limit + "\r\nReadTimeoutMySQL=" + limit +
                                 "\r\nWriteTimeoutMySQL=" + limit + "\r\n");
        ASSERT_TRUE(service_.Start(&why)) << why;
    }
    void TearDown() override {
        if (HasFailure()) {
            for (const std::string& m : service_.Log()) std::printf("service log: %s\n", m.c_str());
        }
        EXPECT_TRUE(service_.Stop());
    }

    bool Run(const std::string& sql) const {
        std::string error;
        const bool ok = db_.Run(sql, &error);
        EXPECT_TRUE(ok) << sql << ": " << error;
        return ok;
    }
    // The column `sql` selects; empty when the server does not answer.
    std::vector<std::string> All(const std::string& sql) const { return db_.Column(sql); }
    long long Count(const std::string& sql) const {
        const std::vector<std::string> rows = All(sql);
        return rows.empty() ? -1 : std::stoll(rows[0]);
    }
    static bool Eventually(const std::function<bool()>& done) {
        return testing_support::WithinProcessWait(done);
    }

    std::unique_ptr<DeviceClient> SignIn(int serial, int type, const char* category, const char* function) {
        auto d = std::make_unique<DeviceClient>();
        EXPECT_TRUE(d->Connect(service_.ports().kt310));
        char text[32];
        std::snprintf(text, sizeof text, "%08d%08d", 91000000 + serial, type);
        serial_ = text;
        EXPECT_EQ(d->Ask("ZOLInstrument:CLASs " + N(type) + "," + category + "," + function), kOne);
        EXPECT_EQ(d->Ask(std::string("ZOLI:REG Pelmora,") + function + "," + serial_ + ",V1"), kOne);
        EXPECT_EQ(d->Ask("ZOLInstrument:SYNC:USER " + kUser + ",pw"), kOne);
        return d;
    }
    std::string DeviceId() const {
        const std::vector<std::string> id = All("SELECT id FROM zol.dev_list WHERE sz_sn='" + serial_ + "'");
        return id.empty() ? "0" : id[0];
    }
    // The push request once the service takes requests again (its connections come back on
    // their own after the server does).
    static bool Pushed(DeviceClient& d, const std::string& push) {
        return Eventually([&] { return d.Ask(push) == kOne; });
    }

    // Sends `block` after `push`, cuts the server off (`stop`: SIGSTOP, else SIGKILL) once
    // `started` counts a row, and brings it back after the device's answer: that answer.
    std::string CutUpload(DeviceClient& d, const std::string& push, const std::string& block,
                          const std::string& started, bool stop) {
        EXPECT_TRUE(Pushed(d, push));
        EXPECT_TRUE(d.Write(block));
        EXPECT_TRUE(Eventually([&] { return Count(started) > 0; }));
        EXPECT_TRUE(stop ? db_.Pause() : db_.Kill());
        const Clock::time_point cut = Clock::now();
        std::string answer = d.Read(6);
        took_ = Clock::now() - cut;
        if (stop) {
            EXPECT_TRUE(db_.Resume());
        } else {
            std::string why;
            EXPECT_TRUE(db_.Restart(&why)) << why;
        }
        return answer;
    }

    // CSV: every history row of the device that is left has all `rows` channel rows.
    bool CsvWhole(int rows) const {
        const std::string dev = DeviceId();
        return Count("SELECT COUNT(*) FROM zol.history h WHERE h.dev_id=" + dev +
                     " AND (SELECT COUNT(*) FROM zol.histdata_310_chscan c WHERE c.hist_id=h.id)<>" +
                     N(rows)) == 0 &&
               Count(
                   "SELECT COUNT(*) FROM zol.histdata_310_chscan c WHERE NOT EXISTS (SELECT 1 FROM "
                   "zol.history "
                   "h WHERE h.id=c.hist_id)") == 0;
    }

    void CsvCutAndSentAgain(bool stop) {
        constexpr int kRows = 150000;
        const std::unique_ptr<DeviceClient> d = SignIn(1, kKt310Type, "KT310", "slm");
        const std::string push =
            "ZOLInstrument:PUSH:MEASurement " + kUser + "," + N(kOrder) + "," + N(kProject);
        const std::string block = Block(CsvFile(kRows));
        const std::string dev = DeviceId();
        // Cut once its channel rows are coming (a cut between the history row's commit and its
        // answer is shown by the request-level tests, through a proxy that loses the answer).
        const std::string started =
            "SELECT COUNT(*) FROM zol.histdata_310_chscan c JOIN zol.history h ON h.id=c.hist_id WHERE "
            "h.dev_id=" +
            dev;
        ASSERT_EQ(CutUpload(*d, push, block, started, stop), kZero);
        EXPECT_LT(took_, std::chrono::seconds(4 * kLimitSeconds + 10));
        // What the cut upload stored goes once the server is back.
        EXPECT_TRUE(
            Eventually([&] { return Count("SELECT COUNT(*) FROM zol.history WHERE dev_id=" + dev) == 0; }));

        // The device sends the same file again: it is stored whole, not taken for a duplicate.
        ASSERT_TRUE(Pushed(*d, push));
        ASSERT_TRUE(d->Write(block));
        EXPECT_EQ(d->Read(6), kOne);
        EXPECT_EQ(Count("SELECT COUNT(*) FROM zol.history WHERE dev_id=" + dev), 1);
        EXPECT_TRUE(CsvWhole(kRows));
        EXPECT_EQ(All("SELECT status FROM zol.wrk_user_status WHERE wrk_id=" + N(kOrder)),
                  std::vector<std::string>{"5"});
        // And once more (the assignment open again): now it is the duplicate it is.
        ASSERT_TRUE(Run("UPDATE zol.wrk_user_status SET status=3 WHERE wrk_id=" + N(kOrder)));
        ASSERT_TRUE(Pushed(*d, push));
        ASSERT_TRUE(d->Write(block));
        EXPECT_EQ(d->Read(6), kOne);
        EXPECT_TRUE(service_.Logged("不再重复保存历史记录数据"));
        EXPECT_EQ(Count("SELECT COUNT(*) FROM zol.history WHERE dev_id=" + dev), 1);
        EXPECT_TRUE(CsvWhole(kRows));
    }

    // The lock of the running service first: the server's directory is used by one test at a time.
    testing_support::RunningService service_;
    testing_support::OwnMariaDb db_{std::string(ZOL_BINARY_DIR) + "/testing/mariadb-upload-outage"};
    std::string serial_;
    Clock::duration took_{};
};

TEST_F(UploadOutageEndToEnd, ACsvUploadCutByADeadServerIsRemovedAndStoredWholeWhenSentAgain) {
    CsvCutAndSentAgain(false);
}

TEST_F(UploadOutageEndToEnd, ACsvUploadCutByAStoppedServerIsRemovedAndStoredWholeWhenSentAgain) {
    CsvCutAndSentAgain(true);
}

TEST_F(UploadOutageEndToEnd, AnRx9UploadCutByADeadServerIsRemovedAndStoredWholeWhenSentAgain) {
    constexpr int kRecords = 400;
    const std::unique_ptr<DeviceClient> d = SignIn(2, kRx9Type, "RX9", "site");
    const std::string push = "ZOLInstrument:PUSH:SITE " + kUser + "," + N(kOrder) + "," + N(kProject);
    const std::string block = Block(Rx9File(kRecords));
    const std::string dev = DeviceId();
    const std::string history = "SELECT COUNT(*) FROM site.history WHERE dev_id=" + dev;
    ASSERT_EQ(CutUpload(*d, push, block, history, false), kZero);
    EXPECT_TRUE(Eventually([&] { return Count(history) == 0; }));
    EXPECT_TRUE(Eventually([&] { return Count("SELECT COUNT(*) FROM site.histdata_site") == 0; }));

    ASSERT_TRUE(Pushed(*d, push));
    ASSERT_TRUE(d->Write(block));
    EXPECT_EQ(d->Read(6), kOne);
    EXPECT_EQ(Count(history), 1);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM site.histdata_site s JOIN site.history h ON h.id=s.hist_id WHERE "
                    "h.dev_id=" +
                    dev),
              kRecords);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM site.histdata_site"), kRecords);
}

TEST_F(UploadOutageEndToEnd, AGisUploadCutByADeadServerLeavesNoHeadRowAndIsStoredWholeWhenSentAgain) {
    constexpr int kRows = 100000;
    const std::unique_ptr<DeviceClient> d = SignIn(3, kKt310Type, "KT310", "slm");
    const std::string push = "ZOLInstrument:PUSH:GIS " + kUser + ",node";
    const std::string block = Block(GisFile(kRows));
    const std::string heads = "SELECT COUNT(*) FROM zol.gishistory WHERE operatorid='" + kUser + "'";
    ASSERT_EQ(CutUpload(*d, push, block,
                        "SELECT COUNT(*) FROM zol.gishistdata_310_chtest_d c JOIN zol.gishistory h ON "
                        "h.id=c.hist_id WHERE h.operatorid='" +
                            kUser + "'",
                        false),
              kZero);
    EXPECT_TRUE(Eventually([&] { return Count(heads) == 0; }));
    // The head row goes first, its channel rows right after it.
    EXPECT_TRUE(Eventually([&] { return Count("SELECT COUNT(*) FROM zol.gishistdata_310_chtest_d") == 0; }));

    ASSERT_TRUE(Pushed(*d, push));
    ASSERT_TRUE(d->Write(block));
    EXPECT_EQ(d->Read(6), kOne);
    EXPECT_EQ(Count(heads), 1);
    EXPECT_EQ(
        Count("SELECT COUNT(*) FROM zol.gishistdata_310_chtest_d c JOIN zol.gishistory h ON h.id=c.hist_id "
              "WHERE h.operatorid='" +
              kUser + "'"),
        kRows);
}

}  // namespace
