// What a start does with the marks an earlier run left (it was stopped, crashed, lost power or was
// killed with uploads in flight), against copies of the zol and site tables: the rows each mark
// covers go with everything under them, then the mark; no other row is touched, a lost insert
// that the server still runs is ended before it can land, and no session is ended that is not the
// one the mark names (the server numbers its sessions anew after a restart). The marks of a run
// that still holds its lock are its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/lost_sessions.h"
#include "core/run_identity.h"
#include "dataservice/open_uploads.h"
#include "kept_removals_forgotten.h"
#include "kt310_record_db_suite.h"
#include "test_mariadb.h"
#include "upload_db_fixture.h"

namespace {

using Rows = std::vector<std::string>;
using testing_support::UploadDb;

constexpr int kConn = 17;
constexpr const char* kKeyColumns = "`test_datetime`,`wrk_id`,`autotest_id`,`user`,`dev_id`";
// An earlier run that is gone: no session holds its lock.
const std::string kGoneRun = std::to_string(ThisRun() ^ 0x5a5a5a5aULL);

class OpenUploadsAtStart : public testing_support::Kt310RecordDbSuite<UploadDb, kConn> {
protected:
    // A history row of `key` ("'time',order,project,'user',device") in the zol copy, with a
    // channel-scan row under it; its id.
    std::string Upload(const std::string& key) const {
        EXPECT_TRUE(db.RunZol(std::string("INSERT INTO history(") + kKeyColumns + ") VALUES (" + key + ")"));
        const std::string id = db.Zol("SELECT MAX(id) FROM history")[0];
        EXPECT_TRUE(db.RunZol("INSERT INTO histdata_310_chscan(hist_id) VALUES (" + id + ")"));
        return id;
    }
    // A mark as a run writes it: its token, kind, run, session, floor and first row's id, then
    // the key.
    static std::string Mark(const std::string& token, int kind, const std::string& floor,
                            const std::string& hist, const std::string& key,
                            const std::string& run = kGoneRun, const std::string& session = "999999999") {
        return "INSERT INTO open_upload VALUES (" + token + "," + std::to_string(kind) + "," + run + "," +
               session + "," + floor + "," + hist + "," + key + ")";
    }
    // A client of the service's account; null on failure.
    MYSQL* Client() const { return zoltest::ConnectTestAdmin(db.Zol("SELECT DATABASE()")[0]); }
    // Takes the lock by which run `run` knows session `client`.
    static bool TakeSessionLock(MYSQL* client, const std::string& run) {
        const std::string take = "SELECT GET_LOCK(CONCAT('ZolServer." + run + ".',CONNECTION_ID()),0)";
        return zoltest::QueryColumn(client, take) == Rows{"1"};
    }

    const testing_support::KeptRemovalsForgotten forgotten;
};

const std::string kKey1 = "'2024-03-05 09:05:00',11,21,'op1',905";
const std::string kKey2 = "'2024-03-05 10:00:00',11,21,'op1',905";
const std::string kKey3 = "'2024-03-05 10:00:00',11,21,'op1',906";

TEST_F(OpenUploadsAtStart, TheRowsEachMarkCoversGoWithTheMarkAndNoOtherRow) {
    const std::string whole = Upload(kKey1);
    const std::string cut = Upload(kKey1);
    ASSERT_TRUE(db.RunZol(Mark("11", 0, whole, cut, kKey1)));
    // A lost insert: the mark knows no id, only its key and the largest id before it.
    const std::string below = Upload(kKey2);
    const std::string lost = Upload(kKey2);
    const std::string otherDevice = Upload(kKey3);
    ASSERT_TRUE(db.RunZol(Mark("12", 0, below, "0", kKey2)));
    // A GIS head row and its channel rows, an RX9 summary row and its rows in site.
    ASSERT_TRUE(db.RunZol("INSERT INTO gishistory(test_datetime,dev_id) VALUES ('2024-03-05 11:00:00',905)"));
    const std::string gis = db.Zol("SELECT MAX(id) FROM gishistory")[0];
    ASSERT_TRUE(
        db.RunZol("INSERT INTO gishistdata_310_chtest_d(hist_id) VALUES (" + gis + "),(" + gis + ")"));
    ASSERT_TRUE(db.RunZol(Mark("13", 2, "0", gis, "'2024-03-05 11:00:00',NULL,NULL,NULL,905")));
    ASSERT_TRUE(db.RunSite(std::string("INSERT INTO history(") + kKeyColumns + ") VALUES (" + kKey1 + ")"));
    const std::string rx9 = db.Site("SELECT MAX(id) FROM history")[0];
    ASSERT_TRUE(db.RunSite("INSERT INTO histdata_head(hist_id) VALUES (" + rx9 + ")"));
    ASSERT_TRUE(db.RunSite("INSERT INTO open_upload VALUES (14,1," + kGoneRun + ",999999999,0," + rx9 + "," +
                           kKey1 + ")"));

    EXPECT_TRUE(SettleOpenUploadsAtStart());
    EXPECT_EQ(db.Zol("SELECT id FROM history ORDER BY id"), (Rows{whole, below, otherDevice}))
        << "rows " << cut << " and " << lost << " go";
    EXPECT_EQ(db.Zol("SELECT hist_id FROM histdata_310_chscan ORDER BY hist_id"),
              (Rows{whole, below, otherDevice}));
    EXPECT_EQ(db.Zol("SELECT COUNT(*) FROM gishistory"), Rows{"0"});
    EXPECT_EQ(db.Zol("SELECT COUNT(*) FROM gishistdata_310_chtest_d"), Rows{"0"});
    EXPECT_EQ(db.Site("SELECT COUNT(*) FROM history"), Rows{"0"});
    EXPECT_EQ(db.Site("SELECT COUNT(*) FROM histdata_head"), Rows{"0"});
    EXPECT_EQ(db.Zol("SELECT COUNT(*) FROM open_upload"), Rows{"0"});
    EXPECT_EQ(db.Site("SELECT COUNT(*) FROM open_upload"), Rows{"0"});
    EXPECT_EQ(KeptUploadRemovalCount(), 0u);
    EXPECT_TRUE(Logged("已删除4个未完成的历史记录上传的数据"));
}

// The run was killed while its first row waited for another client's lock: the server goes on
// waiting after the client has gone, and would store the row once the lock goes. The start ends
// the session the mark names first.
TEST_F(OpenUploadsAtStart, AFirstRowStillWaitingOnTheServerIsEndedBeforeItCanLand) {
    const std::string before = Upload(kKey3);
    MYSQL* earlierRun = Client();
    ASSERT_NE(earlierRun, nullptr);
    ASSERT_TRUE(TakeSessionLock(earlierRun, kGoneRun));
    ASSERT_TRUE(zoltest::RunSql(earlierRun, "INSERT INTO open_upload VALUES (21,0," + kGoneRun +
                                                ",CONNECTION_ID()," + before + ",0," + kKey1 + ")"));
    MYSQL* locker = zoltest::ConnectTestAdmin(db.Zol("SELECT DATABASE()")[0]);
    ASSERT_NE(locker, nullptr);
    ASSERT_EQ(mysql_query(locker, "BEGIN"), 0);
    ASSERT_EQ(mysql_query(locker, "SELECT id FROM history WHERE id>=0 FOR UPDATE"), 0);
    mysql_free_result(mysql_store_result(locker));
    // Sent, never to be read: the run that sent it is gone.
    const std::string insert = std::string("INSERT INTO history(") + kKeyColumns + ") VALUES (" + kKey1 + ")";
    ASSERT_EQ(mysql_send_query(earlierRun, insert.c_str(), insert.size()), 0);
    const std::string waiting = "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID=" +
                                std::to_string(mysql_thread_id(earlierRun)) +
                                " AND INFO LIKE 'INSERT INTO history(%'";
    for (int i = 0; i < 500 && db.Zol(waiting) != Rows{"1"}; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(db.Zol(waiting), Rows{"1"});

    EXPECT_TRUE(SettleOpenUploadsAtStart());
    EXPECT_EQ(db.Zol(waiting), Rows{"0"});
    EXPECT_TRUE(LostSessions().empty());
    ASSERT_EQ(mysql_query(locker, "COMMIT"), 0);
    mysql_close(locker);
    mysql_close(earlierRun);
    EXPECT_EQ(db.Zol("SELECT id FROM history"), Rows{before});
    EXPECT_EQ(db.Zol("SELECT COUNT(*) FROM open_upload"), Rows{"0"});
}

// After a restart of the server the number a mark names is another client's (a report that runs a
// long select): that session is left alone, since it does not hold the mark's session lock, and
// the mark is settled.
TEST_F(OpenUploadsAtStart, ASessionThatHasTheMarksNumberButNotItsLockIsLeftAlone) {
    const std::string before = Upload(kKey3);
    const std::string cut = Upload(kKey1);
    MYSQL* report = Client();
    ASSERT_NE(report, nullptr);
    const std::string number = std::to_string(mysql_thread_id(report));
    ASSERT_TRUE(db.RunZol(Mark("31", 0, before, cut, kKey1, kGoneRun, number)));

    EXPECT_TRUE(SettleOpenUploadsAtStart());
    EXPECT_EQ(zoltest::QueryColumn(report, "SELECT CONNECTION_ID()"), Rows{number})
        << "the report's session lives";
    EXPECT_FALSE(Logged("结束未应答语句所在的数据库会话"));
    EXPECT_EQ(db.Zol("SELECT id FROM history"), Rows{before});
    EXPECT_EQ(db.Zol("SELECT COUNT(*) FROM open_upload"), Rows{"0"});
    EXPECT_TRUE(LostSessions().empty());
    mysql_close(report);
}

// A run that still holds its lock runs on, here or on another host: its marks are its own.
TEST_F(OpenUploadsAtStart, TheMarksOfARunThatHoldsItsLockStay) {
    const std::string whole = Upload(kKey1);
    const std::string cut = Upload(kKey1);
    MYSQL* running = Client();
    ASSERT_NE(running, nullptr);
    const std::string run = std::to_string(ThisRun() ^ 0x3c3c3c3cULL);
    ASSERT_EQ(zoltest::QueryColumn(running, "SELECT GET_LOCK('ZolServer." + run + "',0)"), Rows{"1"});
    ASSERT_TRUE(db.RunZol(Mark("41", 0, whole, cut, kKey1, run, std::to_string(mysql_thread_id(running)))));
    ASSERT_TRUE(db.RunZol(Mark("42", 0, "0", whole, kKey1)));

    EXPECT_TRUE(SettleOpenUploadsAtStart());
    EXPECT_EQ(db.Zol("SELECT id FROM history"), Rows{cut}) << "the gone run's upload " << whole << " goes";
    EXPECT_EQ(db.Zol("SELECT token FROM open_upload"), Rows{"41"});
    EXPECT_EQ(zoltest::QueryColumn(running, "SELECT 1"), Rows{"1"});
    EXPECT_TRUE(Logged("1个未完成的历史记录上传属于另一个仍在运行的ZolServer服务,不删除"));
    mysql_close(running);
    ASSERT_TRUE(db.RunZol("DELETE FROM open_upload"));
}

// A stop settles what this run's uploads left, and nothing of another run's: that run's start
// will, once it is gone.
TEST_F(OpenUploadsAtStart, AStopRemovesWhatItsOwnRunLeftOnly) {
    const std::string mine = Upload(kKey1);
    const std::string theirs = Upload(kKey2);
    ASSERT_TRUE(db.RunZol(Mark("51", 0, "0", mine, kKey1, std::to_string(ThisRun()))));
    ASSERT_TRUE(db.RunZol(Mark("52", 0, "0", theirs, kKey2)));

    SettleOpenUploadsAtStop();
    EXPECT_EQ(db.Zol("SELECT id FROM history"), Rows{theirs});
    EXPECT_EQ(db.Zol("SELECT token FROM open_upload"), Rows{"52"});
    ASSERT_TRUE(db.RunZol("DELETE FROM open_upload"));
}

// A database from before the marks: the start makes their table as db/schema.sql defines it.
TEST_F(OpenUploadsAtStart, ADatabaseWithoutTheTableGetsTheShippedOne) {
    ASSERT_TRUE(db.RunZol("DROP TABLE open_upload"));
    ASSERT_TRUE(db.RunSite("DROP TABLE open_upload"));
    EXPECT_EQ(MakeOpenUploadTables(), TableCheck::kPassed);
    EXPECT_TRUE(Logged("数据库表open_upload不存在,已按程序的定义创建"));
    const auto shape = [](const std::string& database) {
        return "SELECT CONCAT_WS(' "
               "',COLUMN_NAME,COLUMN_TYPE,IS_NULLABLE,IFNULL(COLUMN_DEFAULT,'-'),COLUMN_KEY) "
               "FROM information_schema.COLUMNS WHERE TABLE_SCHEMA='" +
               database + "' AND TABLE_NAME='open_upload' ORDER BY ORDINAL_POSITION";
    };
    const auto engine = [](const std::string& database) {
        return "SELECT ENGINE FROM information_schema.TABLES WHERE TABLE_SCHEMA='" + database +
               "' AND TABLE_NAME='open_upload'";
    };
    const std::string zol = db.Zol("SELECT DATABASE()")[0];
    const std::string site = db.Site("SELECT DATABASE()")[0];
    EXPECT_EQ(db.Zol(shape(zol)), db.Zol(shape("zol")));
    EXPECT_EQ(db.Zol(shape(site)), db.Zol(shape("site")));
    EXPECT_EQ(db.Zol(shape("zol")).size(), 11u);
    EXPECT_EQ(db.Zol(engine(zol)), db.Zol(engine("zol")));
    EXPECT_EQ(db.Zol(engine(site)), db.Zol(engine("site")));
}

// The mark table as the previous release made it: every column but `run`.
constexpr const char* kPreviousTable =
    "CREATE TABLE open_upload (`token` BIGINT UNSIGNED NOT NULL,`kind` TINYINT NOT NULL,"
    "`conn_id` BIGINT UNSIGNED NOT NULL,`floor_id` BIGINT NOT NULL,`hist_id` BIGINT NOT NULL DEFAULT 0,"
    "`test_datetime` VARCHAR(32) NULL,`wrk_id` BIGINT NULL,`autotest_id` BIGINT NULL,`user` VARCHAR(64) "
    "NULL,`dev_id` BIGINT NULL,PRIMARY KEY (`token`)) ENGINE=InnoDB";

// The lines of the service's log that hold `part`.
std::size_t Count(const std::string& dir, const std::string& part) {
    const std::vector<std::string> lines = testing_support::ReadLogMessages(dir);
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}

// The case changes the mark tables of the copies; they are the shipped ones again at its end.
class MarkTablesRestored {
public:
    explicit MarkTablesRestored(const UploadDb& db) : db_(db) {}
    ~MarkTablesRestored() {
        for (const bool zol : {true, false}) {
            const std::string sql =
                std::string("DROP TABLE IF EXISTS open_upload;CREATE TABLE open_upload LIKE ") +
                (zol ? "zol" : "site") + ".open_upload";
            EXPECT_TRUE(zol ? db_.RunZol(sql) : db_.RunSite(sql));
        }
    }
    MarkTablesRestored(const MarkTablesRestored&) = delete;
    MarkTablesRestored& operator=(const MarkTablesRestored&) = delete;

private:
    const UploadDb& db_;
};

// A database of the previous release: its mark tables lack `run`. The start gives them the column,
// logged once for each; the marks they hold are a gone run's (that release held no lock): their
// rows go, and the session number they name, now a report's, is left alone.
TEST_F(OpenUploadsAtStart, ATableOfThePreviousReleaseGainsItsRunColumnAndItsMarksAreSettled) {
    const MarkTablesRestored restored(db);
    ASSERT_TRUE(db.RunZol(std::string("DROP TABLE open_upload;") + kPreviousTable));
    ASSERT_TRUE(db.RunSite(std::string("DROP TABLE open_upload;") + kPreviousTable));
    const std::string before = Upload(kKey3);
    const std::string cut = Upload(kKey1);
    MYSQL* report = Client();
    ASSERT_NE(report, nullptr);
    const std::string number = std::to_string(mysql_thread_id(report));
    ASSERT_TRUE(db.RunZol("INSERT INTO open_upload VALUES (61,0," + number + "," + before + "," + cut + "," +
                          kKey1 + ")"));

    EXPECT_EQ(MakeOpenUploadTables(), TableCheck::kPassed);
    EXPECT_EQ(MakeOpenUploadTables(), TableCheck::kPassed) << "a second start finds the new shape";
    for (const char* database : {"zol", "site"}) {
        EXPECT_EQ(Count(dir.path(), std::string("数据库表") + database +
                                        ".open_upload为上一版本的结构,已按程序的定义增加字段run..."),
                  1u)
            << database;
    }
    EXPECT_FALSE(Logged("库表字段结构数量异常"));
    const auto shape = [](const std::string& database) {
        return "SELECT CONCAT_WS(' "
               "',COLUMN_NAME,COLUMN_TYPE,IS_NULLABLE,IFNULL(COLUMN_DEFAULT,'-'),COLUMN_KEY) "
               "FROM information_schema.COLUMNS WHERE TABLE_SCHEMA='" +
               database + "' AND TABLE_NAME='open_upload' ORDER BY ORDINAL_POSITION";
    };
    EXPECT_EQ(db.Zol(shape(db.Zol("SELECT DATABASE()")[0])), db.Zol(shape("zol")));
    EXPECT_EQ(db.Zol(shape(db.Site("SELECT DATABASE()")[0])), db.Zol(shape("site")));
    EXPECT_EQ(db.Zol("SELECT run FROM open_upload"), Rows{"0"});

    EXPECT_TRUE(SettleOpenUploadsAtStart());
    EXPECT_EQ(db.Zol("SELECT id FROM history"), Rows{before});
    EXPECT_EQ(db.Zol("SELECT COUNT(*) FROM open_upload"), Rows{"0"});
    EXPECT_EQ(zoltest::QueryColumn(report, "SELECT CONNECTION_ID()"), Rows{number})
        << "the report's session lives";
    EXPECT_TRUE(LostSessions().empty());
    mysql_close(report);
}

// Any other shape, the previous release's changed by hand included, is left as it is and fails
// the start's check with the schema check's line.
TEST_F(OpenUploadsAtStart, AMarkTableOfAnyOtherShapeIsLeftAsItIsAndFailsTheCheck) {
    const MarkTablesRestored restored(db);
    const struct {
        const char* name;
        std::string change;
    } cases[] = {
        {"the previous release's without dev_id", std::string("DROP TABLE open_upload;") + kPreviousTable +
                                                      ";ALTER TABLE open_upload DROP COLUMN dev_id"},
        {"the previous release's with a column more", std::string("DROP TABLE open_upload;") +
                                                          kPreviousTable +
                                                          ";ALTER TABLE open_upload ADD COLUMN note INT"},
        {"this release's without dev_id",
         "DROP TABLE open_upload;CREATE TABLE open_upload LIKE zol.open_upload;"
         "ALTER TABLE open_upload DROP COLUMN dev_id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(db.RunZol(c.change));
        const std::string columns =
            "SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA=DATABASE() AND "
            "TABLE_NAME='open_upload' ORDER BY ORDINAL_POSITION";
        const Rows shape = db.Zol(columns);
        const std::size_t lines =
            Count(dir.path(), "ZolServer(历史记录上传未完成数据删除) open_upload库表字段结构数量异常...");
        EXPECT_EQ(MakeOpenUploadTables(), TableCheck::kMismatch);
        EXPECT_EQ(
            Count(dir.path(), "ZolServer(历史记录上传未完成数据删除) open_upload库表字段结构数量异常..."),
            lines + 1);
        EXPECT_FALSE(Logged("增加字段run"));
        EXPECT_EQ(db.Zol(columns), shape);
    }
}

}  // namespace
