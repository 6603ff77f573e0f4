// The run's lock connection goes silent (a path that broke without a word, so that neither end
// hears of the other's end): the server lets the lock go once it has heard nothing for its idle
// limit, and another run could then take the database. By then this run writes nothing; it takes
// its lock again over a working path and writes again.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "answer_losing_proxy.h"
#include "core/database.h"
#include "core/run_identity.h"
#include "core/run_lock.h"
#include "log_capture.h"
#include "platform/environment.h"
#include "program_directory.h"
#include "program_run.h"
#include "scoped_global.h"
#include "temp_dir.h"
#include "test_mariadb.h"

namespace {

using testing_support::AnswerLosingProxy;

// The lock every service on the test server takes (its databases are the shipped ones).
const std::string kDatabaseLock = "ZolServer:kt090,zol,site,ds_data,stb";

bool Logged(const std::string& dir, const std::string& part) {
    for (const std::string& line : testing_support::ReadLogMessages(dir)) {
        if (line.find(part) != std::string::npos) return true;
    }
    return false;
}

TEST(RunLockOnASilentPath, TheRunStopsWritingBeforeTheServerLetsItsLockGoAndTakesItAgain) {
    // No service of the test server may start meanwhile: it would take the same lock.
    const testing_support::ServiceInstanceLock instance;
    const testing_support::TempDir dir;
    const testing_support::ProgramDirectory program{dir.path()};
    const platform::ScopedEnvironment quick([](platform::Environment& e) {
        e.mysql.runLockPingMs = 1000;
        e.mysql.runLockIdleSeconds = 4;
        e.mysql.reviveMs = 100;
    });
    std::string why;
    const zoltest::MariaDbServer* server = zoltest::TestMariaDb(&why);
    ASSERT_NE(server, nullptr) << why;
    AnswerLosingProxy proxy(server->host, server->port);
    ASSERT_TRUE(proxy.ok());
    MySqlConnectInfo info;
    info.host = "127.0.0.1";
    info.user = server->user.c_str();
    info.password = server->password.c_str();
    info.port = proxy.port();
    info.connectTimeout = 5;
    // The service's defaults: a ping on a silent path would wait this long for its answer.
    info.readTimeout = info.writeTimeout = 30;
    const testing_support::ScopedGlobal<MySqlConnectInfo> connectInfo(g_mySqlConnectInfo, info);
    struct Released {
        ~Released() { ReleaseRunLock(); }
    } released;
    MYSQL* admin = zoltest::ConnectTestAdmin();
    ASSERT_NE(admin, nullptr);
    const auto holder = [&] {
        const std::vector<std::string> rows =
            zoltest::QueryColumn(admin, "SELECT IFNULL(IS_USED_LOCK('" + kDatabaseLock + "'),0)");
        return rows.empty() ? std::string("<none>") : rows[0];
    };

    RunLockHolder other;
    ASSERT_EQ(TakeRunLock({std::chrono::milliseconds(100), 5}, other), RunLockOutcome::kTaken);
    WatchRunLock(nullptr);
    const std::string first = holder();
    ASSERT_NE(first, "0");
    // The next ping (COM_PING: a packet of one byte, 0x0e) goes nowhere, and nothing comes back.
    proxy.Arm(std::string("\x01\x00\x00\x00\x0e", 5), AnswerLosingProxy::Loss::kSilence);

    ASSERT_TRUE(testing_support::WithinProcessWait([&] { return holder() != first; }));
    // The lock is this run's again only once the run has said so (it says so before it writes).
    const bool refusing = RunLockLost();
    EXPECT_TRUE(refusing || Logged(dir.path(), "重新取得运行锁,数据库请求恢复正常..."))
        << "the run wrote on when another run could take its database";
    EXPECT_EQ(proxy.lost(), 1);

    ASSERT_TRUE(testing_support::WithinProcessWait([&] {
        const std::string now = holder();
        return !RunLockLost() && now != "0" && now != first;
    }));
    EXPECT_TRUE(Logged(dir.path(), "运行锁所在的数据库连接已断开"));
    mysql_close(admin);
}

}  // namespace
