// The built program on a MariaDB server of the test's own, which the cases restart and whose
// tables they change: what a run leaves names the run and its sessions beyond their numbers (the
// server numbers its sessions anew after a restart), a start settles only what a run that is gone
// left, the mark table of another shape fails the start, a mark table dropped while the service
// runs is made again before the upload that needs it, and a run whose lock connection breaks takes
// its lock again before it writes again, or ends when another run has taken it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "channel_scan_upload.h"
#include "own_mariadb.h"
#include "program_run.h"
#include "running_service.h"

namespace {

using testing_support::DeviceClient;

const std::string kOne = "#111\r\n";
const std::string kZero = "#110\r\n";
constexpr int kKt310Type = 104;
constexpr long long kOrder = 6000;
constexpr long long kProject = 6010;
constexpr long long kPlan = 6020;
const std::string kUser = "owner";
const std::string kDatabaseLock = "ZolServer:kt090,zol,site,ds_data,stb";

std::string N(long long v) { return std::to_string(v); }

std::string CsvBlock(int rows) {
    return testing_support::DefiniteBlock(testing_support::ChannelScanCsv(kUser, rows));
}

class RunOwnershipEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        ASSERT_TRUE(db_.Start(&why)) << why;
        ASSERT_TRUE(Run("INSERT INTO kt090.card_type VALUES ('" + N(kKt310Type) +
                        "','KT310','0','slm','KT310','1')"));
        ASSERT_TRUE(Run("INSERT INTO kt090.user(id,pwd,nEnable) VALUES ('" + kUser + "','pw',1)"));
        ASSERT_TRUE(Run("INSERT INTO zol.workorder(id,name,createtime,status) VALUES (" + N(kOrder) +
                        ",'W','2024-01-01 00:00:00',4)"));
        ASSERT_TRUE(Run("INSERT INTO zol.wrk_user_status(wrk_id,user,status) VALUES (" + N(kOrder) + ",'" +
                        kUser + "',3)"));
        ASSERT_TRUE(Run("INSERT INTO zol.wrk_prj_relate(wrk_id,prj_id) VALUES (" + N(kOrder) + "," +
                        N(kProject) + ")"));
        ASSERT_TRUE(Run("INSERT INTO zol.autotest(id,name,createtime,chan_id,test_times) VALUES (" +
                        N(kProject) + ",'P','2024-01-02 08:07:06'," + N(kPlan) + ",1)"));
        ASSERT_TRUE(Run("INSERT INTO zol.autotest_data(id,parentid,item,value2) VALUES (" + N(kPlan + 1) +
                        "," + N(kPlan) + ",1000,'C1')"));
        service_.UseDatabase(db_.server());
        service_.AddServerIpKeys("ConnectTimeoutMySQL=3\r\nReadTimeoutMySQL=3\r\nWriteTimeoutMySQL=3\r\n");
    }
    void TearDown() override {
        if (HasFailure()) {
            for (const std::string& m : service_.Log()) std::printf("service log: %s\n", m.c_str());
        }
        service_.Stop();
    }

    bool Run(const std::string& sql) const {
        std::string error;
        const bool ok = db_.Run(sql, &error);
        EXPECT_TRUE(ok) << sql << ": " << error;
        return ok;
    }
    // The first column of `sql`'s first row, or "<none>".
    std::string One(const std::string& sql) const {
        const std::vector<std::string> rows = db_.Column(sql);
        return rows.empty() ? "<none>" : rows[0];
    }
    static bool Eventually(const std::function<bool()>& done) {
        return testing_support::WithinProcessWait(done);
    }
    bool Start() {
        std::string why;
        const bool started = service_.Start(&why);
        EXPECT_TRUE(started) << why;
        return started;
    }

    static std::string Serial(int device) { return "9200000" + N(device) + "00000104"; }
    std::unique_ptr<DeviceClient> SignIn(int device) {
        auto d = std::make_unique<DeviceClient>();
        EXPECT_TRUE(d->Connect(service_.ports().kt310));
        EXPECT_EQ(d->Ask("ZOLInstrument:CLASs " + N(kKt310Type) + ",KT310,slm"), kOne);
        EXPECT_EQ(d->Ask("ZOLI:REG Pelmora,slm," + Serial(device) + ",V1"), kOne);
        EXPECT_EQ(d->Ask("ZOLInstrument:SYNC:USER " + kUser + ",pw"), kOne);
        return d;
    }
    std::string Device(int device) const {
        return One("SELECT id FROM zol.dev_list WHERE sz_sn='" + Serial(device) + "'");
    }
    // Opens the assignment again (a whole upload closes it) and sends the push request, then the file.
    bool Send(DeviceClient& d, int rows) {
        const std::string push =
            "ZOLInstrument:PUSH:MEASurement " + kUser + "," + N(kOrder) + "," + N(kProject);
        return Run("UPDATE zol.wrk_user_status SET status=3 WHERE wrk_id=" + N(kOrder)) &&
               d.Ask(push) == kOne && d.Write(CsvBlock(rows));
    }
    long long Count(const std::string& sql) const {
        const std::string v = One(sql);
        return v == "<none>" ? -1 : std::stoll(v);
    }
    // The device's uploads: how many history rows, and whether each has all `rows` channel rows.
    long long Histories(int device) const {
        return Count("SELECT COUNT(*) FROM zol.history WHERE dev_id=" + Device(device));
    }
    bool Whole(int device, int rows) const {
        return Histories(device) == 1 &&
               Count("SELECT COUNT(*) FROM zol.history h WHERE h.dev_id=" + Device(device) +
                     " AND (SELECT COUNT(*) FROM zol.histdata_310_chscan c WHERE c.hist_id=h.id)<>" +
                     N(rows)) == 0;
    }
    long long ChannelRows(int device) const {
        return Count(
            "SELECT COUNT(*) FROM zol.histdata_310_chscan c JOIN zol.history h ON h.id=c.hist_id WHERE "
            "h.dev_id=" +
            Device(device));
    }

    // The lock of the running service first: the server's directory is used by one test at a time.
    testing_support::RunningService service_;
    testing_support::OwnMariaDb db_{std::string(ZOL_BINARY_DIR) + "/testing/mariadb-run-ownership"};
};

// The service is killed while an upload is stored and the server is restarted (a host's reboot
// does both): the number the mark names is now that of a report of the same account, which runs a
// long select. The next start leaves that session alone, settles the mark, and the resend is
// stored whole.
TEST_F(RunOwnershipEndToEnd, AMarksSessionNumberThatAnotherClientHasAfterARestartIsLeftToIt) {
    constexpr int kRows = 20000;
    ASSERT_TRUE(Start());
    {
        const std::unique_ptr<DeviceClient> d = SignIn(1);
        ASSERT_TRUE(Send(*d, kRows));
        ASSERT_TRUE(Eventually([&] { return ChannelRows(1) > 0; }));
        ASSERT_TRUE(service_.Kill());
    }
    const std::string number = One("SELECT conn_id FROM zol.open_upload");
    ASSERT_NE(number, "<none>");
    ASSERT_TRUE(db_.Kill());
    std::string why;
    ASSERT_TRUE(db_.Restart(&why)) << why;

    // The report connects until the server gives it the mark's number.
    MYSQL* report = nullptr;
    for (int i = 0; i < 1000 && report == nullptr; ++i) {
        MYSQL* client = db_.ConnectAdmin("zol");
        ASSERT_NE(client, nullptr);
        const unsigned long id = mysql_thread_id(client);
        if (std::to_string(id) == number) {
            report = client;
        } else {
            mysql_close(client);
            ASSERT_LT(id, std::stoul(number)) << "the server gave the mark's number to another session";
        }
    }
    ASSERT_NE(report, nullptr);
    const std::string sleep = "SELECT SLEEP(120)";
    ASSERT_EQ(mysql_send_query(report, sleep.c_str(), sleep.size()), 0);
    const std::string sleeping = "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID=" + number +
                                 " AND INFO='" + sleep + "'";
    ASSERT_TRUE(Eventually([&] { return One(sleeping) == "1"; }));

    ASSERT_TRUE(Start());
    EXPECT_EQ(One(sleeping), "1") << "the report's session lives";
    EXPECT_FALSE(service_.Logged("结束未应答语句所在的数据库会话"));
    EXPECT_EQ(One("SELECT COUNT(*) FROM zol.open_upload"), "0");
    EXPECT_EQ(Histories(1), 0) << "the start leaves what the killed run stored";
    Run("KILL QUERY " + number);
    mysql_close(report);

    const std::unique_ptr<DeviceClient> d = SignIn(1);
    ASSERT_TRUE(Send(*d, kRows));
    EXPECT_EQ(d->Read(6), kOne);
    EXPECT_TRUE(Whole(1, kRows));
}

// The mark tables of the previous release (every column but `run`) are brought to this one's at
// the start, logged once each, and the marks they hold are settled as a gone run's; a mark table of
// any other shape (a column dropped by hand) fails the start with the schema check's line before
// anything is written: a device online stays online.
TEST_F(RunOwnershipEndToEnd, APreviousReleasesMarkTableIsBroughtForwardAndOneOfAnotherShapeFailsTheStart) {
    ASSERT_TRUE(Run("ALTER TABLE zol.open_upload DROP COLUMN dev_id"));
    ASSERT_TRUE(Run("INSERT INTO zol.dev_list(sz_sn,status) VALUES ('" + Serial(2) + "',1)"));
    std::string why;
    EXPECT_EQ(service_.RunToItsEnd(&why), 1) << why;
    EXPECT_TRUE(service_.Logged("ZolServer(历史记录上传未完成数据删除) open_upload库表字段结构数量异常..."));
    EXPECT_TRUE(
        service_.Logged("ZolServer 服务器程序启动初始化失败(数据库表open_upload的字段结构与程序不符)"));
    EXPECT_FALSE(service_.Logged("监听"));
    EXPECT_EQ(One("SELECT status FROM zol.dev_list WHERE sz_sn='" + Serial(2) + "'"), "1");

    // An upload the previous release was storing when it ended: its history row, a channel row, and
    // a mark without a run.
    for (const char* database : {"zol", "site"}) {
        ASSERT_TRUE(
            Run(std::string("DROP TABLE ") + database + ".open_upload;CREATE TABLE " + database +
                ".open_upload (`token` BIGINT UNSIGNED NOT NULL,`kind` TINYINT NOT NULL,`conn_id` "
                "BIGINT UNSIGNED NOT NULL,`floor_id` BIGINT NOT NULL,`hist_id` BIGINT NOT NULL DEFAULT "
                "0,`test_datetime` VARCHAR(32) NULL,`wrk_id` BIGINT NULL,`autotest_id` BIGINT NULL,"
                "`user` VARCHAR(64) NULL,`dev_id` BIGINT NULL,PRIMARY KEY (`token`)) ENGINE=InnoDB"));
    }
    const std::string key = "'2024-03-05 09:05:00'," + N(kOrder) + "," + N(kProject) + ",'" + kUser + "',77";
    ASSERT_TRUE(
        Run("INSERT INTO zol.history(test_datetime,wrk_id,autotest_id,user,dev_id) VALUES (" + key + ")"));
    const std::string cut = One("SELECT MAX(id) FROM zol.history");
    ASSERT_TRUE(Run("INSERT INTO zol.histdata_310_chscan(hist_id) VALUES (" + cut + ")"));
    ASSERT_TRUE(Run("INSERT INTO zol.open_upload VALUES (71,0,999999,0," + cut + "," + key + ")"));

    ASSERT_TRUE(Start());
    const std::vector<std::string> log = service_.Log();
    for (const char* database : {"zol", "site"}) {
        const std::string line =
            std::string("数据库表") + database + ".open_upload为上一版本的结构,已按程序的定义增加字段run...";
        EXPECT_EQ(std::count_if(log.begin(), log.end(),
                                [&](const std::string& l) { return l.find(line) != std::string::npos; }),
                  1)
            << line;
        EXPECT_EQ(One(std::string("SELECT GROUP_CONCAT(COLUMN_NAME ORDER BY ORDINAL_POSITION) FROM "
                                  "information_schema.COLUMNS WHERE TABLE_SCHEMA='") +
                      database + "' AND TABLE_NAME='open_upload'"),
                  "token,kind,run,conn_id,floor_id,hist_id,test_datetime,wrk_id,autotest_id,user,dev_id");
    }
    EXPECT_TRUE(service_.Logged("已删除1个未完成的历史记录上传的数据"));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM zol.history WHERE id=" + cut), 0);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM zol.histdata_310_chscan WHERE hist_id=" + cut), 0);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM zol.open_upload"), 0);
}

// The mark table goes while the service runs, dropped by hand or replaced by one of another shape:
// the next upload makes it again and is stored, or is refused, and the log says why.
TEST_F(RunOwnershipEndToEnd, AMarkTableGoneWhileRunningIsMadeAgainOrTheUploadsRefusalSaysWhy) {
    constexpr int kRows = 200;
    ASSERT_TRUE(Start());
    const std::unique_ptr<DeviceClient> d = SignIn(3);
    const struct {
        const char* name;
        const char* change;
        const std::string& answer;
        const char* line;
        long long histories;
    } cases[] = {
        {"another shape", "DROP TABLE zol.open_upload;CREATE TABLE zol.open_upload (token BIGINT)", kZero,
         "open_upload库表字段结构数量异常...", 0},
        {"dropped", "DROP TABLE zol.open_upload", kOne, "数据库表open_upload不存在,已按程序的定义创建...", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(Run(c.change));
        ASSERT_TRUE(Send(*d, kRows));
        EXPECT_EQ(d->Read(6), c.answer);
        EXPECT_TRUE(service_.Logged(c.line));
        EXPECT_EQ(Histories(3), c.histories);
    }
    EXPECT_TRUE(Whole(3, kRows));
    EXPECT_EQ(One("SELECT COUNT(*) FROM zol.open_upload"), "0");
}

// The run's lock connection is ended (an administrator's KILL, a network fault): the run takes its
// lock again before it writes again, and serves on; when another session has taken the database's
// lock meanwhile, the run ends with a failure status and writes nothing more (its device stays as
// it was).
TEST_F(RunOwnershipEndToEnd, ARunWhoseLockConnectionBreaksTakesItAgainOrEnds) {
    ASSERT_TRUE(Start());
    const std::unique_ptr<DeviceClient> d = SignIn(4);
    ASSERT_TRUE(Eventually(
        [&] { return One("SELECT status FROM zol.dev_list WHERE sz_sn='" + Serial(4) + "'") == "1"; }));
    const auto lockSession = [&] { return One("SELECT IFNULL(IS_USED_LOCK('" + kDatabaseLock + "'),0)"); };

    std::string first = lockSession();
    ASSERT_NE(first, "0");
    ASSERT_TRUE(Run("KILL CONNECTION " + first));
    ASSERT_TRUE(Eventually([&] { return service_.Logged("重新取得运行锁,数据库请求恢复正常..."); }));
    EXPECT_TRUE(service_.Logged("运行锁所在的数据库连接已断开"));
    EXPECT_NE(lockSession(), first);
    ASSERT_TRUE(Send(*d, 100));
    EXPECT_EQ(d->Read(6), kOne);
    EXPECT_TRUE(Whole(4, 100));

    // Another session takes the lock as soon as the killed one lets it go.
    MYSQL* other = db_.ConnectAdmin("zol");
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(Run("KILL CONNECTION " + lockSession()));
    EXPECT_EQ(zoltest::QueryColumn(other, "SELECT GET_LOCK('" + kDatabaseLock + "',10)"),
              std::vector<std::string>{"1"});
    EXPECT_EQ(service_.WaitForItsEnd(), 1);
    EXPECT_TRUE(service_.Logged("数据库已由另一个运行中的ZolServer服务使用(主机"));
    EXPECT_EQ(One("SELECT status FROM zol.dev_list WHERE sz_sn='" + Serial(4) + "'"), "1");
    mysql_close(other);
}

}  // namespace
