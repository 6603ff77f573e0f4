// A statement that waits for another client's row lock past its read limit: its client gives up,
// the server goes on waiting and stores the row once the lock goes. Its session is noted as lost,
// and ending the lost sessions stops the statement before it can store anything. A session is
// known by the lock it holds from its connect on, never by its number alone: a number that
// another client has now (as after a restart of the server) names no session of the run.
#include <errmsg.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/database.h"
#include "core/lost_sessions.h"
#include "core/run_identity.h"
#include "own_mariadb.h"
#include "program_run.h"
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
        EXPECT_EQ(LostSessions(), (std::vector<ServerSession>{{ThisRun(), session}}));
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
    NoteLostSession({ThisRun(), goneId});
    NoteLostSession(live.Session());
    NoteLostSession({ThisRun(), goneId});
    EXPECT_EQ(LostSessions(), (std::vector<ServerSession>{{ThisRun(), goneId}, live.Session()}));
    EXPECT_TRUE(EndLostSessions(live));
    EXPECT_TRUE(LostSessions().empty());
    EXPECT_EQ(Listed(live.SessionId()), "1");
    SqlPartsInfo parts;
    parts.columns = "1";
    parts.table = "t";
    EXPECT_TRUE(static_cast<bool>(live.SelectColumns(parts)));
}

// Every connect takes the session's lock, the library's own reconnect after a lost connection too.
TEST_F(LostSessionEnd, EverySessionOfTheRunHoldsTheLockThatNamesIt) {
    CDatabase db;
    ASSERT_TRUE(Open(db));
    const auto holder = [&](unsigned long id) {
        return One("SELECT IFNULL(IS_USED_LOCK('" + SessionLockName(ThisRun(), id) + "'),0)");
    };
    const unsigned long first = db.SessionId();
    EXPECT_EQ(holder(first), std::to_string(first));
    ASSERT_TRUE(scratch_.Run("KILL CONNECTION " + std::to_string(first)));
    SqlPartsInfo parts;
    parts.columns = "1";
    parts.table = "t";
    // The server closed it: the library connects again before the next statement.
    ResultSet result;
    for (int i = 0; i < 50 && !result; ++i) result = db.SelectColumns(parts);
    ASSERT_TRUE(static_cast<bool>(result));
    const unsigned long second = db.SessionId();
    EXPECT_NE(second, first);
    EXPECT_EQ(holder(second), std::to_string(second));
    EXPECT_EQ(holder(first), "0");
}

// The noted number is another client's now, which holds no lock of the run: it is not ended, and
// the noted session counts as gone.
TEST_F(LostSessionEnd, AClientThatHasANotedNumberButNotItsLockIsNotEnded) {
    MYSQL* other = zoltest::ConnectTestAdmin(scratch_.name());
    ASSERT_NE(other, nullptr);
    const unsigned long otherId = mysql_thread_id(other);
    NoteLostSession({ThisRun(), otherId});
    NoteLostSession({ThisRun() ^ 1, otherId});
    CDatabase live;
    ASSERT_TRUE(Open(live));
    EXPECT_TRUE(EndLostSessions(live));
    EXPECT_TRUE(LostSessions().empty());
    EXPECT_EQ(Listed(otherId), "1");
    EXPECT_EQ(QueryColumn(other, "SELECT CONNECTION_ID()"),
              std::vector<std::string>{std::to_string(otherId)});
    mysql_close(other);
}

// A server killed and started again numbers its sessions from 1 again, so a later session of the
// run can have a lost one's number, and with it its lock's name. The lost statement went out
// before that server started: its session is forgotten, and the later one is not ended.
TEST(LostSessionAcrossARestart, TheRunsLaterSessionWithTheLostOnesNumberIsNotEnded) {
    testing_support::OwnMariaDb server(std::string(ZOL_BINARY_DIR) + "/testing/mariadb-lost-sessions");
    std::string why;
    ASSERT_TRUE(server.Start(&why)) << why;
    struct Forgotten {
        Forgotten() { ForgetLostSessions(); }
        ~Forgotten() { ForgetLostSessions(); }
    } forgotten;
    MySqlConnectInfo info;
    info.host = server.server().host.c_str();
    info.user = server.server().user.c_str();
    info.password = server.server().password.c_str();
    info.port = server.server().port;
    const auto open = [&](CDatabase& db) {
        SqlPartsInfo parts;
        parts.database = "zol";
        return db.Connect(info) && db.SetCharsetUtf8() && db.SelectDb(parts);
    };
    // Numbers used up first, so that the server started again reaches the lost one's from below.
    for (int i = 0; i < 8; ++i) {
        CDatabase used;
        ASSERT_TRUE(open(used));
    }
    CDatabase lost;
    ASSERT_TRUE(open(lost));
    const ServerSession lostSession = lost.Session();
    const std::string id = std::to_string(lostSession.id);
    std::thread sleeper([&] {
        SqlPartsInfo parts;
        parts.columns = "SLEEP(60)";
        parts.table = "dual";
        EXPECT_FALSE(static_cast<bool>(lost.SelectColumns(parts)));
    });
    // The server dies once the statement has run two seconds: the one that comes back started
    // well after the statement went out.
    const bool running = testing_support::WithinProcessWait([&] {
        const std::vector<std::string> time =
            server.Column("SELECT `TIME` FROM information_schema.`PROCESSLIST` WHERE `ID`=" + id);
        return !time.empty() && std::stoul(time[0]) >= 2;
    });
    EXPECT_TRUE(server.Kill());
    sleeper.join();
    ASSERT_TRUE(running);
    EXPECT_EQ(LostSessions(), std::vector<ServerSession>{lostSession});
    lost.Close();
    ASSERT_TRUE(server.Restart(&why)) << why;

    std::optional<CDatabase> later;
    do {
        later.emplace();
        ASSERT_TRUE(open(*later));
    } while (later->SessionId() < lostSession.id);
    ASSERT_EQ(later->Session(), lostSession) << "the server skipped the lost session's number";
    CDatabase live;
    ASSERT_TRUE(open(live));
    EXPECT_TRUE(EndLostSessions(live));
    EXPECT_TRUE(LostSessions().empty());
    EXPECT_EQ(QueryColumn(later->handle, "SELECT CONNECTION_ID()"), std::vector<std::string>{id})
        << "the later session was ended";
}

}  // namespace
