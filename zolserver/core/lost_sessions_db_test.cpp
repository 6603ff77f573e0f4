// A statement that waits for another client's row lock past its read limit: its client gives up,
// the server goes on waiting and stores the row once the lock goes. Its session is noted as lost,
// and ending the lost sessions stops the statement before it can store anything.
#include <errmsg.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/database.h"
#include "core/lost_sessions.h"
#include "scoped_global.h"
#include "test_mariadb.h"

namespace {

using zoltest::QueryColumn;

class LostSessionEnd : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = zoltest::TestMariaDb();
        ASSERT_NE(server_, nullptr);
        ASSERT_TRUE(scratch_.ok());
        ASSERT_TRUE(
            scratch_.Run("CREATE TABLE t (id INT NOT NULL AUTO_INCREMENT PRIMARY KEY, v INT) ENGINE=InnoDB"));
        info_.host = server_->host.c_str();
        info_.user = server_->user.c_str();
        info_.password = server_->password.c_str();
        info_.port = server_->port;
        info_.readTimeout = 1;
        ForgetLostSessions();
    }
    void TearDown() override { ForgetLostSessions(); }

    bool Open(CDatabase& db) const {
        SqlPartsInfo parts;
        parts.database = scratch_.name().c_str();
        return db.Connect(info_) && db.SetCharsetUtf8() && db.SelectDb(parts);
    }
    std::string One(const std::string& sql) const {
        const std::vector<std::string> rows = QueryColumn(scratch_.conn(), sql);
        return rows.empty() ? std::string("<none>") : rows.front();
    }
    std::string Listed(unsigned long id) const {
        return One("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID=" + std::to_string(id));
    }

    const zoltest::MariaDbServer* server_ = nullptr;
    zoltest::ScratchDatabase scratch_{"zlost"};
    MySqlConnectInfo info_;
    testing_support::ScopedGlobal<MySqlConnectInfo> restored_{g_mySqlConnectInfo};
};

TEST_F(LostSessionEnd, AnInsertBlockedPastItsReadLimitStoresNothingOnceItsSessionIsEnded) {
    const struct {
        const char* name;
        bool end;
        const char* rowsAfterTheLock;
    } cases[] = {{"ended", true, "0"}, {"left to the server", false, "1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(scratch_.Run("DELETE FROM t"));
        // Another client's locking read of the table's end holds every insert.
        MYSQL* locker = zoltest::ConnectTestAdmin(scratch_.name());
        ASSERT_NE(locker, nullptr);
        ASSERT_EQ(mysql_query(locker, "BEGIN"), 0);
        ASSERT_EQ(mysql_query(locker, "SELECT id FROM t WHERE id>=0 FOR UPDATE"), 0);
        mysql_free_result(mysql_store_result(locker));

        CDatabase blocked;
        ASSERT_TRUE(Open(blocked));
        const unsigned long session = blocked.SessionId();
        EXPECT_FALSE(blocked.InsertValues({.table = "t", .values = "NULL,7"}));
        EXPECT_EQ(blocked.LastError(), static_cast<unsigned>(CR_SERVER_LOST));
        EXPECT_EQ(LostSessions(), std::vector<unsigned long>{session});
        EXPECT_EQ(Listed(session), "1") << "the server still runs the statement";

        if (c.end) {
            CDatabase live;
            ASSERT_TRUE(Open(live));
            EXPECT_TRUE(EndLostSessions(live));
            EXPECT_TRUE(LostSessions().empty());
            EXPECT_EQ(Listed(session), "0");
        }
        ASSERT_EQ(mysql_query(locker, "COMMIT"), 0);
        mysql_close(locker);
        // A statement still waiting lands at once; wait until the session is gone either way.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (Listed(session) != "0" && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!c.end) {
            CDatabase live;
            ASSERT_TRUE(Open(live));
            EXPECT_TRUE(EndLostSessions(live));
        }
        EXPECT_EQ(One("SELECT COUNT(*) FROM t"), c.rowsAfterTheLock);
    }
}

TEST_F(LostSessionEnd, AGoneSessionIsForgottenAndTheLiveOneIsNeverEnded) {
    CDatabase gone;
    ASSERT_TRUE(Open(gone));
    const unsigned long goneId = gone.SessionId();
    gone.Close();
    CDatabase live;
    ASSERT_TRUE(Open(live));
    NoteLostSession(goneId);
    NoteLostSession(live.SessionId());
    NoteLostSession(goneId);
    EXPECT_EQ(LostSessions(), (std::vector<unsigned long>{goneId, live.SessionId()}));
    EXPECT_TRUE(EndLostSessions(live));
    EXPECT_TRUE(LostSessions().empty());
    EXPECT_EQ(Listed(live.SessionId()), "1");
    SqlPartsInfo parts;
    parts.columns = "1";
    parts.table = "t";
    EXPECT_TRUE(static_cast<bool>(live.SelectColumns(parts)));
}

}  // namespace
