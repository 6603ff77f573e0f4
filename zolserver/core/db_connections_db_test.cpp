#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/database.h"
#include "core/db_connections.h"
#include "core/run_identity.h"
#include "log_capture.h"
#include "program_directory.h"
#include "temp_dir.h"
#include "test_mariadb.h"

namespace {

using zoltest::QueryColumn;

// A loopback port in front of the test server. Closed, it accepts and hangs up at once, as a
// server that is not up yet; open, it relays to the server; frozen, it relays nothing and holds
// every connection, new ones too, as a server that has stopped.
class ServerGate {
public:
    explicit ServerGate(unsigned serverPort) : serverPort_(serverPort) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = Loopback(0);
        socklen_t len = sizeof addr;
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            listen(listener_, 16) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            return;
        }
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { Run(); });
    }
    ~ServerGate() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) close(listener_);
    }

    unsigned port() const { return port_; }
    int refused() const { return refused_; }
    void Open() { open_ = true; }
    void Freeze(bool frozen) { frozen_ = frozen; }

private:
    static sockaddr_in Loopback(unsigned port) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        return addr;
    }

    void Run() {
        std::vector<std::pair<int, int>> pairs;  // client, server
        while (!stop_) {
            std::vector<pollfd> fds{{listener_, POLLIN, 0}};
            // Frozen, nothing is read: the data waits in the sockets as it would for a stopped server.
            const bool frozen = frozen_;
            if (!frozen) {
                for (auto [client, server] : pairs) {
                    fds.push_back({client, POLLIN, 0});
                    fds.push_back({server, POLLIN, 0});
                }
            }
            if (poll(fds.data(), fds.size(), 20) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                // Read again: a connection that comes after the thaw is relayed.
                if (frozen_) {
                    const int client = accept(listener_, nullptr, nullptr);
                    if (client >= 0) held_.push_back(client);
                } else {
                    Accept(pairs);
                }
            }
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                auto& pair = pairs[(i - 1) / 2];
                const int from = fds[i].fd;
                const int to = from == pair.first ? pair.second : pair.first;
                char buffer[16384];
                const ssize_t n = read(from, buffer, sizeof buffer);
                if (n <= 0 || !SendAll(to, buffer, static_cast<std::size_t>(n))) {
                    shutdown(pair.first, SHUT_RDWR);
                    shutdown(pair.second, SHUT_RDWR);
                }
            }
            // Drop the pairs whose ends were shut, once both sides are quiet.
            for (auto it = pairs.begin(); it != pairs.end();) {
                pollfd probe[2] = {{it->first, 0, 0}, {it->second, 0, 0}};
                poll(probe, 2, 0);
                if ((probe[0].revents | probe[1].revents) & (POLLHUP | POLLERR | POLLNVAL)) {
                    close(it->first);
                    close(it->second);
                    it = pairs.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto [client, server] : pairs) {
            close(client);
            close(server);
        }
        for (int client : held_) close(client);
    }

    void Accept(std::vector<std::pair<int, int>>& pairs) {
        const int client = accept(listener_, nullptr, nullptr);
        if (client < 0) return;
        if (!open_) {
            ++refused_;
            close(client);
            return;
        }
        const int server = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = Loopback(serverPort_);
        if (server < 0 || connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            if (server >= 0) close(server);
            close(client);
            return;
        }
        pairs.emplace_back(client, server);
    }

    static bool SendAll(int fd, const char* data, std::size_t size) {
        while (size > 0) {
            const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
            if (n <= 0) return false;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    unsigned serverPort_;
    int listener_ = -1;
    unsigned port_ = 0;
    std::atomic<bool> open_{false};
    std::atomic<bool> frozen_{false};
    std::vector<int> held_;  // accepted while frozen: never answered
    std::atomic<bool> stop_{false};
    std::atomic<int> refused_{0};
    std::thread thread_;
};

template <std::size_t N>
void SetText(char (&target)[N], const std::string& value) {
    std::memset(target, 0, N);
    std::strncpy(target, value.c_str(), N - 1);
}

std::size_t Count(const std::vector<std::string>& messages, const std::string& message) {
    return static_cast<std::size_t>(std::count(messages.begin(), messages.end(), message));
}

// The service's settings pointed at the test server, and the log in a directory of the test's own.
class DbConnectionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        server_ = zoltest::TestMariaDb(&why);
        ASSERT_NE(server_, nullptr) << why;
        admin_ = zoltest::ConnectTestAdmin();
        ASSERT_NE(admin_, nullptr);
        SetText(g_cfgDbHost, server_->host);
        SetText(g_cfgPortMySql, std::to_string(server_->port));
        SetText(g_cfgDbUserName, server_->user);
        SetText(g_cfgDbPassword, server_->password);
        SetText(g_cfgDbConnectTimeout, "");
        SetText(g_cfgDbReadTimeout, "");
        SetText(g_cfgDbWriteTimeout, "");
        programDirectory_.emplace(dir_.path());
    }
    void TearDown() override {
        for (const DbConnection& entry : g_dbConnections) entry.connection.Close();
        if (admin_ != nullptr) mysql_close(admin_);
        programDirectory_.reset();
    }

    // The log's messages, in UTF-8.
    std::vector<std::string> Log() const { return testing_support::ReadLogMessages(dir_.path()); }
    std::string LogBytes() const { return testing_support::ReadFileBytes(dir_.File("ZolServerLOG.txt")); }

    bool WaitForLog(const std::string& message) const {
        for (int i = 0; i < 1000; ++i) {
            if (Count(Log(), message) > 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    static std::vector<std::string> Session(CDatabase& db) {
        return QueryColumnRow(db.handle,
                              "SELECT CONNECTION_ID(), DATABASE(), @@character_set_client, "
                              "@@character_set_connection, @@character_set_results");
    }

    static std::vector<std::string> QueryColumnRow(MYSQL* m, const char* sql) {
        std::vector<std::string> out;
        if (m == nullptr || mysql_query(m, sql) != 0) return out;
        MYSQL_RES* result = mysql_store_result(m);
        if (result == nullptr) return out;
        if (MYSQL_ROW row = mysql_fetch_row(result)) {
            for (unsigned i = 0; i < mysql_num_fields(result); ++i)
                out.emplace_back(row[i] ? row[i] : "NULL");
        }
        mysql_free_result(result);
        return out;
    }

    const zoltest::MariaDbServer* server_ = nullptr;
    MYSQL* admin_ = nullptr;
    testing_support::TempDir dir_;
    std::optional<testing_support::ProgramDirectory> programDirectory_;
};

TEST_F(DbConnectionsTest, TheSevenConnectionsOpenWithTheirDatabasesCharacterSetAndLocks) {
    ASSERT_TRUE(OpenDatabaseConnections());
    EXPECT_EQ(g_mySqlConnectInfo.port, server_->port);
    EXPECT_EQ(g_mySqlConnectInfo.database, nullptr);

    const struct {
        CDatabase* connection;
        const char* database;
        std::recursive_mutex* lock;
    } expected[] = {
        {&g_dbKt090, "kt090", &g_deviceRequestLock},
        {&g_dbZol, "zol", &g_deviceRequestLock},
        {&g_dbSite, "site", &g_deviceRequestLock},
        {&g_dbDsData, "ds_data", &g_deviceRequestLock},
        {&g_dbStb, "stb", &g_stbAlarmLock},
        {&g_dbCardType, "kt090", &g_cardTypeLock},
        {&g_dbMountedDevice, "zol", &g_mountedDeviceLock},
    };
    ASSERT_EQ(std::size(expected), kDbConnectionCount);
    std::vector<std::string> sessions;
    for (std::size_t i = 0; i < kDbConnectionCount; ++i) {
        EXPECT_EQ(&g_dbConnections[i].connection, expected[i].connection) << i;
        EXPECT_EQ(&g_dbConnections[i].lock, expected[i].lock) << i;
        const std::vector<std::string> session = Session(*expected[i].connection);
        ASSERT_EQ(session.size(), 5u) << i;
        sessions.push_back(session[0]);
        EXPECT_EQ(session[1], expected[i].database) << i;
        EXPECT_EQ(session[2], "utf8mb3") << i;
        EXPECT_EQ(session[3], "utf8mb3") << i;
        EXPECT_EQ(session[4], "utf8mb3") << i;
    }
    std::sort(sessions.begin(), sessions.end());
    EXPECT_EQ(std::unique(sessions.begin(), sessions.end()), sessions.end())
        << "each connection has its own session";
    EXPECT_EQ(Log(), std::vector<std::string>{}) << "nothing failed, nothing is logged";
}

TEST_F(DbConnectionsTest, EachReconnectOperationRestoresItsOwnConnection) {
    ASSERT_TRUE(OpenDatabaseConnections());
    const struct {
        bool (*reconnect)();
        CDatabase* connection;
        const char* database;
    } cases[] = {
        {ReconnectKt090Db, &g_dbKt090, "kt090"},
        {ReconnectZolDb, &g_dbZol, "zol"},
        {ReconnectSiteDb, &g_dbSite, "site"},
        {ReconnectDsDataDb, &g_dbDsData, "ds_data"},
        {ReconnectStbDb, &g_dbStb, "stb"},
        {ReconnectCardTypeDb, &g_dbCardType, "kt090"},
        {ReconnectMountedDeviceDb, &g_dbMountedDevice, "zol"},
    };
    for (const auto& c : cases) {
        const std::string before = Session(*c.connection).at(0);
        ASSERT_EQ(mysql_query(admin_, ("KILL " + before).c_str()), 0) << c.database;
        EXPECT_TRUE(c.reconnect()) << c.database;
        const std::vector<std::string> after = Session(*c.connection);
        ASSERT_EQ(after.size(), 5u) << c.database;
        EXPECT_NE(after[0], before) << c.database;
        EXPECT_EQ(after[1], c.database);
        EXPECT_EQ(after[2], "utf8mb3") << c.database;
        EXPECT_EQ(after[4], "utf8mb3") << c.database;
    }
    EXPECT_EQ(Log(), std::vector<std::string>{}) << "reconnects log nothing";
}

// The server is not up at first: one failure line, retries at the interval, one success line once
// it answers; the account's password never shows in the log.
TEST_F(DbConnectionsTest, ConnectIsRetriedUntilTheServerAnswers) {
    ServerGate gate(server_->port);
    ASSERT_NE(gate.port(), 0u);
    SetText(g_cfgPortMySql, std::to_string(gate.port()));
    FillMySqlConnectInfo();
    CDatabase db;
    bool opened = false;
    std::thread opener([&] {
        opened = OpenDatabaseConnection(db, "kt090", {std::chrono::milliseconds(5), 4000});
    });
    for (int i = 0; i < 2000 && gate.refused() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(gate.refused(), 3);
    gate.Open();
    opener.join();
    ASSERT_TRUE(opened);
    const std::vector<std::string> session = Session(db);
    ASSERT_EQ(session.size(), 5u);
    EXPECT_EQ(session[1], "kt090");
    EXPECT_EQ(session[2], "utf8mb3");
    db.Close();

    EXPECT_EQ(Log(), (std::vector<std::string>{"连接MySQL数据库失败!", "重新连接MySQL数据库成功!"}))
        << "only the first failure and the success are logged";
    EXPECT_EQ(LogBytes().find(server_->password), std::string::npos);
}

// A server that stops answering: a statement fails within the read limit, a reconnect within the
// connect limit (its handshake never comes), and once the server answers again the connection is
// restored by the next reconnect.
TEST_F(DbConnectionsTest, AStoppedServerFailsStatementsAndReconnectsWithinTheLimits) {
    ServerGate gate(server_->port);
    ASSERT_NE(gate.port(), 0u);
    gate.Open();
    SetText(g_cfgPortMySql, std::to_string(gate.port()));
    SetText(g_cfgDbConnectTimeout, "1");
    SetText(g_cfgDbReadTimeout, "2");
    SetText(g_cfgDbWriteTimeout, "2");
    FillMySqlConnectInfo();
    ASSERT_TRUE(ReconnectKt090Db());
    SqlPartsInfo parts;
    parts.columns = "`Id`";
    parts.table = "card_type";
    ASSERT_TRUE(g_dbKt090.SelectColumns(parts));

    gate.Freeze(true);
    using Clock = std::chrono::steady_clock;
    // Without the limits either call would wait for as long as the server is stopped.
    const auto margin = std::chrono::seconds(10);
    Clock::time_point start = Clock::now();
    EXPECT_FALSE(g_dbKt090.SelectColumns(parts));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2) + margin);
    start = Clock::now();
    EXPECT_FALSE(ReconnectKt090Db());
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1) + margin);
    EXPECT_FALSE(g_dbKt090.SelectColumns(parts)) << "an unconnected handle fails at once";

    gate.Freeze(false);
    EXPECT_TRUE(ReconnectKt090Db());
    EXPECT_TRUE(g_dbKt090.SelectColumns(parts));
    const std::vector<std::string> session = Session(g_dbKt090);
    ASSERT_EQ(session.size(), 5u);
    EXPECT_EQ(session[1], "kt090");
    EXPECT_EQ(Log(), std::vector<std::string>{}) << "the layer logs nothing";
}

// The start-up's open goes on retrying past each connect that timed out, and logs only the first
// failure and the success.
TEST_F(DbConnectionsTest, TheOpenRetriesAStoppedServerUntilItAnswers) {
    ServerGate gate(server_->port);
    ASSERT_NE(gate.port(), 0u);
    gate.Open();
    gate.Freeze(true);
    SetText(g_cfgPortMySql, std::to_string(gate.port()));
    SetText(g_cfgDbConnectTimeout, "1");
    FillMySqlConnectInfo();
    CDatabase db;
    bool opened = false;
    std::thread opener([&] {
        opened = OpenDatabaseConnection(db, "zol", {std::chrono::milliseconds(5), 600});
    });
    const bool failureLogged = WaitForLog("连接MySQL数据库失败!");
    EXPECT_TRUE(failureLogged);
    gate.Freeze(false);
    opener.join();
    ASSERT_TRUE(opened);
    const std::vector<std::string> session = Session(db);
    ASSERT_EQ(session.size(), 5u);
    EXPECT_EQ(session[1], "zol");
    db.Close();
    EXPECT_EQ(Log(), (std::vector<std::string>{"连接MySQL数据库失败!", "重新连接MySQL数据库成功!"}));
}

TEST_F(DbConnectionsTest, AMissingDatabaseIsSelectedAgainUntilItExists) {
    const std::string name = "zt_late_" + std::to_string(getpid());
    ASSERT_EQ(mysql_query(admin_, ("DROP DATABASE IF EXISTS " + name).c_str()), 0);
    FillMySqlConnectInfo();
    CDatabase db;
    bool opened = false;
    std::thread opener([&] {
        opened = OpenDatabaseConnection(db, name.c_str(), {std::chrono::milliseconds(5), 4000});
    });
    const bool failureLogged = WaitForLog("选择MySQL数据库(" + name + "数据库)失败!");
    EXPECT_TRUE(failureLogged);
    EXPECT_EQ(mysql_query(admin_, ("CREATE DATABASE " + name).c_str()), 0);
    opener.join();
    EXPECT_TRUE(opened);
    const std::vector<std::string> session = Session(db);
    ASSERT_EQ(session.size(), 5u);
    EXPECT_EQ(session[1], name);
    db.Close();
    mysql_query(admin_, ("DROP DATABASE " + name).c_str());

    EXPECT_EQ(Log(), (std::vector<std::string>{"选择MySQL数据库(" + name + "数据库)失败!",
                                               "重新选择MySQL数据库(" + name + "数据库)成功!"}));
}

// A reconnect refused after its connect (the run's lock lost for a moment) leaves the connection
// closed, to be made again by the next statement's failure: left on no database, every later
// statement would fail as the server's own answer, which makes no caller connect again.
TEST_F(DbConnectionsTest, AReconnectRefusedAfterItsConnectLeavesNoConnectionOnNoDatabase) {
    ASSERT_TRUE(OpenDatabaseConnections());
    class Refusing {
    public:
        Refusing() : lockLost_(RunLockLost()) {
            for (const DbConnection& entry : g_dbConnections) watched_.push_back(entry.connection.watched());
            WatchMySqlServer(true);
            SetRunLockLost(true);
        }
        ~Refusing() {
            SetRunLockLost(lockLost_);
            for (std::size_t i = 0; i < watched_.size(); ++i) g_dbConnections[i].connection.SetWatched(watched_[i]);
        }

    private:
        bool lockLost_;
        std::vector<bool> watched_;
    };
    {
        Refusing refusing;
        EXPECT_FALSE(ReconnectZolDb());
    }
    const std::vector<std::string> session = Session(g_dbZol);
    EXPECT_TRUE(session.empty() || session[1] == "zol") << "a connection on database " << session[1];
    EXPECT_TRUE(ReconnectZolDb());
    EXPECT_EQ(Session(g_dbZol).at(1), "zol");
}

TEST_F(DbConnectionsTest, AWrongPasswordNeverReachesTheLog) {
    const std::string wrong = "Wr0ng-" + server_->password + "-pw";
    SetText(g_cfgDbPassword, wrong);
    FillMySqlConnectInfo();
    CDatabase db;
    EXPECT_FALSE(OpenDatabaseConnection(db, "kt090", {std::chrono::milliseconds(1), 2}));
    EXPECT_FALSE(ReconnectKt090Db());
    EXPECT_EQ(Log(), std::vector<std::string>{"连接MySQL数据库失败!"});
    EXPECT_EQ(LogBytes().find(wrong), std::string::npos);
}

}  // namespace
