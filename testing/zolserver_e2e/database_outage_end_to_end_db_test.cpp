// The built program beside a MariaDB server of the test's own that stops answering (SIGSTOP) and
// later dies (SIGKILL) and comes back on the same port and data, with KT310 instruments on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "own_mariadb.h"
#include "program_run.h"
#include "running_service.h"

namespace {

using testing_support::DeviceClient;
using Clock = std::chrono::steady_clock;

const std::string kOne = "#111\r\n";
const std::string kZero = "#110\r\n";
constexpr int kCardType = 101;
// The service's MySQL time limits, in seconds, and what a test allows beyond what they add up to:
// a request meets at most one read and one connect that run into their limit.
constexpr int kLimitSeconds = 2;
const auto kRequestBound = std::chrono::seconds(2 * kLimitSeconds) + std::chrono::seconds(10);

std::string Serial(int device) {
    char text[32];
    std::snprintf(text, sizeof text, "%08d%08d", 90000000 + device, kCardType);
    return text;
}

class DatabaseOutageEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        ASSERT_TRUE(db_.Start(&why)) << why;
        ASSERT_TRUE(Run("INSERT INTO kt090.card_type VALUES ('" + std::to_string(kCardType) +
                        "','KT310 analyzer','0','slm','KT310','1')"));
        service_.UseDatabase(db_.server());
        const std::string limit = std::to_string(kLimitSeconds);
        service_.AddServerIpKeys("ConnectTimeoutMySQL=" + limit + "\r\nReadTimeoutMySQL=" + limit +
                                 "\r\nWriteTimeoutMySQL=" + limit + "\r\n");
        ASSERT_TRUE(service_.Start(&why)) << why;
    }
    void TearDown() override { EXPECT_TRUE(service_.Stop()); }

    bool Run(const std::string& sql) const {
        MYSQL* admin = db_.ConnectAdmin("zol");
        std::string error = "no connection";
        const bool ok = admin != nullptr && zoltest::RunSql(admin, sql, &error);
        if (admin != nullptr) mysql_close(admin);
        EXPECT_TRUE(ok) << sql << ": " << error;
        return ok;
    }
    std::string Status(int device) const {
        MYSQL* admin = db_.ConnectAdmin("zol");
        const std::vector<std::string> rows =
            admin != nullptr ? zoltest::QueryColumn(admin, "SELECT `status` FROM dev_list WHERE `sz_sn`='" +
                                                               Serial(device) + "'")
                             : std::vector<std::string>{};
        if (admin != nullptr) mysql_close(admin);
        return rows.empty() ? "<none>" : rows.back();
    }
    bool StatusBecomes(int device, const std::string& status) const {
        const auto deadline = Clock::now() + std::chrono::milliseconds(testing_support::ProcessWaitMs());
        while (Clock::now() < deadline) {
            if (Status(device) == status) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // How often a line holding `part` was logged: a line repeated is written once, and its count
    // follows as "... repeated N times".
    std::size_t LogCount(const std::string& part) const {
        std::size_t n = 0;
        bool matched = false;
        for (const std::string& m : service_.Log()) {
            unsigned long repeats = 0;
            if (std::sscanf(m.c_str(), "... repeated %lu times", &repeats) == 1) {
                if (matched) n += repeats;
                continue;
            }
            matched = m.find(part) != std::string::npos;
            n += matched ? 1 : 0;
        }
        return n;
    }
    bool LogCountReaches(const std::string& part, std::size_t count) const {
        const auto deadline = Clock::now() + std::chrono::milliseconds(testing_support::ProcessWaitMs());
        while (Clock::now() < deadline) {
            if (LogCount(part) >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    std::unique_ptr<DeviceClient> Connected() const {
        auto d = std::make_unique<DeviceClient>();
        EXPECT_TRUE(d->Connect(service_.ports().kt310));
        return d;
    }
    static std::string Classify(DeviceClient& d) {
        return d.Ask("ZOLInstrument:CLASs " + std::to_string(kCardType) + ",KT310 analyzer,slm");
    }
    static std::string Register(DeviceClient& d, int device) {
        return d.Ask("ZOLI:REG Pelmora,slm," + Serial(device) + ",V1");
    }
    // An answer and how long it took.
    static std::string Timed(const std::function<std::string()>& ask, Clock::duration& took) {
        const Clock::time_point start = Clock::now();
        std::string answer = ask();
        took = Clock::now() - start;
        return answer;
    }
    // Once the server is back, requests fail until the service's connections are made again (a
    // try a second, off the requests' way); then they go through.
    static bool SucceedsAgain(const std::function<std::string()>& ask) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(testing_support::ProcessWaitMs());
        while (Clock::now() < deadline) {
            if (ask() == kOne) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    // The lock of the running service first: the server's directory is used by one test at a time.
    testing_support::RunningService service_;
    testing_support::OwnMariaDb db_{std::string(ZOL_BINARY_DIR) + "/testing/mariadb-outage"};
};

TEST_F(DatabaseOutageEndToEnd, AStoppedOrDeadServerFailsRequestsInTimeAndLeavesNoDepartedDeviceOnline) {
    std::vector<std::unique_ptr<DeviceClient>> devices(6);
    for (int n = 1; n <= 4; ++n) {
        devices[n] = Connected();
        ASSERT_EQ(Classify(*devices[n]), kOne) << n;
        ASSERT_EQ(Register(*devices[n], n), kOne) << n;
        ASSERT_EQ(Status(n), "1");
    }

    // Stopped: every request is answered "#110" within the limits, and the log names the failed
    // connection, not a column structure.
    ASSERT_TRUE(db_.Pause());
    devices[5] = Connected();
    Clock::duration took{};
    EXPECT_EQ(Timed([&] { return Classify(*devices[5]); }, took), kZero);
    EXPECT_LT(took, kRequestBound);
    EXPECT_EQ(Timed([&] { return Register(*devices[5], 5); }, took), kZero);
    EXPECT_LT(took, kRequestBound);
    EXPECT_EQ(Timed([&] { return devices[1]->Ask("ZOLI:MAC:DEV 00:1A:2B:3C:4D:51"); }, took), kZero);
    EXPECT_LT(took, kRequestBound);
    EXPECT_GE(LogCount("ZolServer(远程网络设备序列号注册前数据库查询设备类型) "
                       "连接MySQL数据库(kt090数据库)失败,未能读取card_type库表字段结构..."),
              1u);
    // The registration and the MAC address are served in the main thread's batches: their
    // transaction is what could not be opened.
    EXPECT_GE(LogCount("ZolServer(主线程批量数据库请求) "
                       "连接MySQL数据库(zol数据库)失败,未能开始数据库事务..."),
              1u);
    EXPECT_EQ(LogCount("库表字段结构数量异常..."), 0u) << "no table was read, so none is said to be wrong";

    ASSERT_TRUE(db_.Resume());
    EXPECT_TRUE(SucceedsAgain([&] { return Classify(*devices[5]); }));
    EXPECT_TRUE(SucceedsAgain([&] { return Register(*devices[5], 5); }));
    EXPECT_TRUE(SucceedsAgain([&] { return devices[1]->Ask("ZOLI:MAC:DEV 00:1A:2B:3C:4D:51"); }));
    EXPECT_EQ(Status(5), "1");

    // Dead while three devices leave: their marks fail, and are written once it is back; the two
    // devices still connected stay online.
    const std::string failedMark =
        "ZolServer(远程连接便携设备离线修改状态位为零(NB-7和KT310单台设备)) "
        "操作数据库(执行修改状态位为零命令)异常失败...";
    const std::size_t failedBefore = LogCount(failedMark);
    ASSERT_TRUE(db_.Kill());
    for (int n : {1, 2, 5}) devices[n].reset();
    EXPECT_TRUE(LogCountReaches(failedMark, failedBefore + 3));
    std::string why;
    ASSERT_TRUE(db_.Restart(&why)) << why;
    for (int n : {1, 2, 5}) EXPECT_TRUE(StatusBecomes(n, "0")) << n;
    EXPECT_EQ(Status(3), "1");
    EXPECT_EQ(Status(4), "1");
    EXPECT_GE(LogCount("数据库连接恢复,已补写数据库断开期间离线的"), 1u);
    EXPECT_TRUE(SucceedsAgain([&] { return devices[3]->Ask("ZOLI:MAC:DEV 00:1A:2B:3C:4D:53"); }));
    EXPECT_EQ(Status(3), "1");
}

// A stopped server holds no request beyond one time limit: the first statement that runs into it
// marks the server away, and every request after it fails at once until the connections are made
// again; the log names the outage once and its end once.
TEST_F(DatabaseOutageEndToEnd, DevicesRegisteringWhileTheServerIsStoppedAreAnsweredWithinOneLimit) {
    constexpr int kDevices = 3;
    std::vector<std::unique_ptr<DeviceClient>> devices(kDevices);
    for (int n = 0; n < kDevices; ++n) {
        devices[n] = Connected();
        ASSERT_EQ(Classify(*devices[n]), kOne) << n;
    }
    ASSERT_TRUE(db_.Pause());
    std::vector<std::string> answers(kDevices);
    std::vector<Clock::duration> took(kDevices);
    std::vector<std::thread> registering;
    const Clock::time_point start = Clock::now();
    for (int n = 0; n < kDevices; ++n) {
        registering.emplace_back([&, n] {
            std::this_thread::sleep_until(start + std::chrono::seconds(n));
            answers[n] = Timed([&] { return Register(*devices[n], 11 + n); }, took[n]);
        });
    }
    for (std::thread& t : registering) t.join();
    for (int n = 0; n < kDevices; ++n) {
        EXPECT_EQ(answers[n], kZero) << n;
        EXPECT_LT(took[n], std::chrono::seconds(kLimitSeconds + 3)) << n;
    }
    ASSERT_TRUE(db_.Resume());
    for (int n = 0; n < kDevices; ++n)
        EXPECT_TRUE(SucceedsAgain([&] { return Register(*devices[n], 11 + n); }));
    EXPECT_EQ(LogCount("MySQL数据库服务器无响应或连接已断开"), 1u);
    EXPECT_EQ(LogCount("重新连接MySQL数据库服务器成功,数据库请求恢复正常"), 1u);
}

// A storm of boxes registering for the first time while the server dies (SIGKILL) with a batch's
// insert of their rows under way: every box is answered, none hears "#111" for a row that was not
// committed, and once the server is back every box registers again and has one row.
TEST_F(DatabaseOutageEndToEnd, BoxesInABatchWhenTheServerDiesAreAnsweredAndNoneHearsYesForARowNotKept) {
    constexpr int kBoxes = 120;
    // Each new row takes a while, so that the kill finds the batch's insert running. While a row's
    // trigger runs, the process list shows the trigger's statement, not the insert's: the insert's
    // own text is there only for the moments between its rows.
    const std::string slowRow = "SET @slept = SLEEP(0.02)";
    ASSERT_TRUE(Run("CREATE TRIGGER slow_rows BEFORE INSERT ON dev_list FOR EACH ROW " + slowRow));
    std::vector<std::unique_ptr<DeviceClient>> boxes(kBoxes);
    for (auto& box : boxes) {
        box = std::make_unique<DeviceClient>();
        ASSERT_TRUE(box->Connect(service_.ports().stb));
    }
    const auto registration = [](int i) {
        return "ZOLI:REG Pelmora,stb," + Serial(500 + i) + ",STB-1.0\r\n";
    };
    for (int i = 0; i < kBoxes; ++i) ASSERT_TRUE(boxes[i]->Write(registration(i)));
    // The kill comes once an insert of the boxes' rows runs: only the service inserts into
    // dev_list now. A poll that gets no count is no sign of one.
    const std::string runningRows =
        "SELECT COUNT(*) FROM information_schema.PROCESSLIST "
        "WHERE INFO LIKE 'insert into dev_list%' OR INFO = '" +
        slowRow + "'";
    const auto deadline = Clock::now() + std::chrono::milliseconds(testing_support::ProcessWaitMs());
    bool running = false;
    while (!running && Clock::now() < deadline) {
        MYSQL* admin = db_.ConnectAdmin("zol");
        const std::vector<std::string> count =
            admin != nullptr ? zoltest::QueryColumn(admin, runningRows) : std::vector<std::string>{};
        if (admin != nullptr) mysql_close(admin);
        running = count.size() == 1 && count.front() != "0";
        if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(running);
    ASSERT_TRUE(db_.Kill());
    std::vector<std::string> answers(kBoxes);
    int yes = 0;
    for (int i = 0; i < kBoxes; ++i) {
        answers[i] = boxes[i]->Read(6);
        EXPECT_TRUE(answers[i] == kOne || answers[i] == kZero) << i << ": " << answers[i];
        yes += answers[i] == kOne ? 1 : 0;
    }
    EXPECT_LT(yes, kBoxes) << "the batch that the kill cut was answered \"#110\"";
    std::string why;
    ASSERT_TRUE(db_.Restart(&why)) << why;
    for (int i = 0; i < kBoxes; ++i) {
        if (answers[i] == kOne) {
            EXPECT_EQ(Status(500 + i), "1") << i << " heard \"#111\": its row is kept";
        }
    }
    ASSERT_TRUE(Run("DROP TRIGGER slow_rows"));
    // The boxes that heard "#110" register again, on a new connection each (the service ends one
    // that stays unregistered too long).
    for (int i = 0; i < kBoxes; ++i) {
        if (answers[i] == kOne) continue;
        EXPECT_TRUE(SucceedsAgain([&] {
            boxes[i] = std::make_unique<DeviceClient>();
            if (!boxes[i]->Connect(service_.ports().stb)) return std::string("<no connection>");
            return boxes[i]->Ask(registration(i).substr(0, registration(i).size() - 2));
        })) << i;
    }
    MYSQL* admin = db_.ConnectAdmin("zol");
    ASSERT_NE(admin, nullptr);
    EXPECT_EQ(zoltest::QueryColumn(admin, "SELECT CONCAT(COUNT(*),'|',COUNT(DISTINCT sz_sn)) FROM dev_list"),
              std::vector<std::string>{std::to_string(kBoxes) + "|" + std::to_string(kBoxes)});
    mysql_close(admin);
}

}  // namespace
