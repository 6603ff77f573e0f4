// CSV history uploads to the built program cut short by what ends a service or a statement: a stop
// (SIGTERM) while uploads are stored, a kill (SIGKILL, as a crash or a power loss) at a moment of
// an upload, and an insert held by another client's lock past the MySQL read limit; and a second
// service started on the same database, which must not take them. Whatever the device heard
// "#111" for is whole, nothing of a cut upload counts as stored, and the device's resend, as
// devices do after "#110" or no answer, is stored whole. One service, stopped, killed and started
// again by the cases, in this order.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "channel_scan_upload.h"
#include "running_service.h"
#include "shared_service_suite.h"
#include "test_mariadb.h"

namespace {

using Clock = std::chrono::steady_clock;
using testing_support::DeviceClient;

std::string N(long long v) { return std::to_string(v); }

// The service's MySQL time limits, in seconds.
constexpr int kLimitSeconds = 3;

class UploadRestartsEndToEnd : public testing_support::SharedServiceSuite<UploadRestartsEndToEnd> {
    friend class testing_support::SharedServiceSuite<UploadRestartsEndToEnd>;

protected:
    static void ChooseIds() {
        const long pid = static_cast<long>(getpid());
        base_ = 12000000 + (pid % 1000) * 1000;
        type_ = 1000 + static_cast<int>(pid % 1000) * 3;
        user_ = "rst" + N(pid % 1000000);
        category_ = "RST" + N(pid % 1000000);
    }
    static long long Id(int offset) { return base_ + offset; }
    static std::string Serial(int device) {
        char text[32];
        std::snprintf(text, sizeof text, "6%06ld%01d%08d", static_cast<long>(getpid() % 1000000), device,
                      type_);
        return text;
    }

    static bool Seed() {
        return Run("INSERT INTO kt090.card_type VALUES ('" + N(type_) + "','" + category_ +
                   "','0','slm','KT310','1')") &&
               Run("INSERT INTO kt090.user(id,pwd,nEnable) VALUES ('" + user_ + "','pw',1)") &&
               Run("INSERT INTO zol.workorder(id,name,createtime,status) VALUES (" + N(Id(1)) +
                   ",'W','2024-01-01 00:00:00',4)") &&
               Run("INSERT INTO zol.wrk_user_status(wrk_id,user,status) VALUES (" + N(Id(1)) + ",'" + user_ +
                   "',3)") &&
               Run("INSERT INTO zol.wrk_prj_relate(wrk_id,prj_id) VALUES (" + N(Id(1)) + "," + N(Id(10)) +
                   ")") &&
               Run("INSERT INTO zol.autotest(id,name,createtime,chan_id,test_times) VALUES (" + N(Id(10)) +
                   ",'P','2024-01-02 08:07:06'," + N(Id(20)) + ",1)") &&
               Run("INSERT INTO zol.autotest_data(id,parentid,item,value2) VALUES (" + N(Id(30)) + "," +
                   N(Id(20)) + ",1000,'C1')");
    }
    static void RemoveRows() {
        const std::string range = " BETWEEN " + N(base_) + " AND " + N(base_ + 999);
        const std::string ours =
            " JOIN zol.dev_list d ON d.id=h.dev_id WHERE d.sz_sn LIKE '" + Serial(0).substr(0, 7) + "%'";
        Run("DELETE c FROM zol.histdata_310_chscan c JOIN zol.history h ON h.id=c.hist_id" + ours +
            ";DELETE h FROM zol.open_upload h" + ours + ";DELETE h FROM zol.history h" + ours +
            ";DELETE FROM kt090.card_type WHERE id='" + N(type_) + "';DELETE FROM kt090.user WHERE id='" +
            user_ + "';DELETE FROM zol.workorder WHERE id" + range +
            ";DELETE FROM zol.wrk_user_status WHERE wrk_id" + range +
            ";DELETE FROM zol.wrk_prj_relate WHERE wrk_id" + range + ";DELETE FROM zol.autotest WHERE id" +
            range + ";DELETE FROM zol.autotest_data WHERE id" + range +
            ";DELETE FROM zol.dev_list WHERE sz_sn LIKE '" + Serial(0).substr(0, 7) + "%'");
    }
    static void Configure(testing_support::RunningService& service) {
        const std::string limit = N(kLimitSeconds);
        service.AddServerIpKeys("ConnectTimeoutMySQL=" + limit + "\r\nReadTimeoutMySQL=" + limit +
                                "\r\nWriteTimeoutMySQL=" + limit + "\r\n");
    }

    // A CSV history of `rows` Channel Scan rows.
    static std::string CsvFile(int rows) { return testing_support::ChannelScanCsv(user_, rows); }

    // Connects, registers device `device` and checks the user.
    static void SignIn(DeviceClient& d, int device) {
        ASSERT_TRUE(d.Connect(service_->ports().kt310));
        ASSERT_EQ(d.Ask("ZOLInstrument:CLASs " + N(type_) + "," + category_ + ",slm"), kOne);
        ASSERT_EQ(d.Ask("ZOLI:REG Pelmora,slm," + Serial(device) + ",V1"), kOne);
        ASSERT_EQ(d.Ask("ZOLInstrument:SYNC:USER " + user_ + ",pw"), kOne);
    }
    // The push request (again while a server that was away is not answering yet), then the block.
    // A whole upload closes the user's assignment: it is opened again for the next one, and again
    // when another device's upload ended between the opening and the push.
    static void Push(DeviceClient& d, const std::string& block) {
        const std::string push = "ZOLInstrument:PUSH:MEASurement " + user_ + "," + N(Id(1)) + "," + N(Id(10));
        ASSERT_TRUE(Eventually(
            [&] {
                return Run("UPDATE zol.wrk_user_status SET status=3 WHERE wrk_id=" + N(Id(1))) &&
                       d.Ask(push) == kOne;
            },
            30));
        ASSERT_TRUE(d.Write(block));
    }
    // The device sends its file again, on a new connection after the service's restart.
    static std::string SendAgain(DeviceClient& d, const std::string& block) {
        Push(d, block);
        return d.Read(6);
    }
    static std::string SendAgain(int device, const std::string& block) {
        DeviceClient d;
        SignIn(d, device);
        return SendAgain(d, block);
    }

    static std::string Device(int device) {
        return One("SELECT id FROM zol.dev_list WHERE sz_sn='" + Serial(device) + "'");
    }
    static long long Count(const std::string& sql) {
        const std::vector<std::string> rows = All(sql);
        return rows.empty() ? -1 : std::stoll(rows[0]);
    }
    static long long Histories(int device) {
        return Count("SELECT COUNT(*) FROM zol.history WHERE dev_id=" + Device(device));
    }
    // The device's history rows that lack some of the upload's `rows` channel-scan rows.
    static long long Partial(int device, int rows) {
        return Count("SELECT COUNT(*) FROM zol.history h WHERE h.dev_id=" + Device(device) +
                     " AND (SELECT COUNT(*) FROM zol.histdata_310_chscan c WHERE c.hist_id=h.id)<>" +
                     N(rows));
    }
    // Its upload stored once and whole.
    static bool Whole(int device, int rows) { return Histories(device) == 1 && Partial(device, rows) == 0; }
    // Some of its rows are stored, not all.
    static bool Storing(const std::string& dev, int rows) {
        return Count("SELECT COUNT(*) FROM zol.history h WHERE h.dev_id=" + dev +
                     " AND (SELECT COUNT(*) FROM zol.histdata_310_chscan c WHERE c.hist_id=h.id)<" +
                     N(rows)) > 0;
    }

    static inline long long base_ = 0;
    static inline int type_ = 0;
    static inline std::string user_;
    static inline std::string category_;
};

// Another client holds a locking read of the history table's end (a long transaction does this)
// past the service's read limit: the device hears "#110", and the insert that the server still
// runs is ended before the lock goes, so that it never lands as an empty upload that the resend
// would be taken for.
TEST_F(UploadRestartsEndToEnd, AnInsertHeldByAnotherClientsLockIsAnsweredAndTheResendIsStoredWhole) {
    constexpr int kRows = 2000;
    const std::string block = Block(CsvFile(kRows));
    DeviceClient d;
    ASSERT_NO_FATAL_FAILURE(SignIn(d, 1));
    MYSQL* locker = zoltest::ConnectTestAdmin("zol");
    ASSERT_NE(locker, nullptr);
    ASSERT_EQ(mysql_query(locker, "BEGIN"), 0);
    ASSERT_EQ(mysql_query(locker, "SELECT id FROM zol.history WHERE id>=0 FOR UPDATE"), 0);
    mysql_free_result(mysql_store_result(locker));
    ASSERT_NO_FATAL_FAILURE(Push(d, block));
    const Clock::time_point sent = Clock::now();
    EXPECT_EQ(d.Read(6), kZero);
    EXPECT_LT(Clock::now() - sent, std::chrono::seconds(2 * kLimitSeconds + 10));
    // The service's insert is no longer run by the server while the lock is still held.
    const std::string waiting =
        "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB='zol' AND INFO LIKE 'insert into "
        "history(%'";
    EXPECT_TRUE(Eventually([&] { return Count(waiting) == 0; }, 20));
    ASSERT_EQ(mysql_query(locker, "COMMIT"), 0);
    mysql_close(locker);
    EXPECT_EQ(Count(waiting), 0);

    EXPECT_EQ(SendAgain(d, block), kOne);
    EXPECT_TRUE(Whole(1, kRows)) << Histories(1) << " rows, " << Partial(1, kRows) << " not whole";
}

// A second service is started on the database of the running one while it stores uploads (from
// another host, a stand-by, a trial start with the production settings): its start fails, naming
// the running one as the server reports it, and writes nothing. Every upload the first one
// acknowledges is whole, its devices stay online, and it goes on serving.
TEST_F(UploadRestartsEndToEnd, ASecondServiceOnTheDatabaseFailsItsStartAndTakesNothingOfTheFirst) {
    constexpr int kRows = 20000;
    const int uploading[] = {8, 9};
    std::vector<std::unique_ptr<DeviceClient>> clients;
    for (int device : uploading) {
        clients.push_back(std::make_unique<DeviceClient>());
        ASSERT_NO_FATAL_FAILURE(SignIn(*clients.back(), device));
    }
    DeviceClient idle;
    ASSERT_NO_FATAL_FAILURE(SignIn(idle, 0));
    const auto status = [&](int device) {
        return One("SELECT status FROM zol.dev_list WHERE sz_sn='" + Serial(device) + "'");
    };
    for (int device : {8, 9, 0}) ASSERT_TRUE(Eventually([&] { return status(device) == "1"; }));
    for (auto& c : clients) ASSERT_NO_FATAL_FAILURE(Push(*c, Block(CsvFile(kRows))));
    ASSERT_TRUE(Eventually([&] { return Storing(Device(8), kRows) || Storing(Device(9), kRows); }));

    const std::string holder = One("SELECT IS_USED_LOCK('ZolServer:kt090,zol,site,ds_data,stb')");
    const std::string host = One("SELECT HOST FROM information_schema.PROCESSLIST WHERE ID=" + holder);
    testing_support::RunningService second{testing_support::RunningService::AnotherHost{}};
    std::string why;
    EXPECT_EQ(second.RunToItsEnd(&why), 1) << why;
    std::vector<std::string> refusals;
    for (const std::string& line : second.Log()) {
        if (line.starts_with("ZolServer 数据库正由另一个运行中的ZolServer服务使用")) refusals.push_back(line);
    }
    EXPECT_EQ(refusals.size(), 1u);
    for (const std::string& line : refusals)
        EXPECT_NE(line.find("(主机" + host + ",数据库会话" + holder + ")"), std::string::npos) << line;
    for (const char* write : {"已删除", "结束未应答语句所在的数据库会话", "清空数据库设备在线标志位"})
        EXPECT_FALSE(second.Logged(write)) << write;

    for (std::size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE(Serial(uploading[i]));
        EXPECT_EQ(clients[i]->Read(6), kOne);
        EXPECT_TRUE(Whole(uploading[i], kRows))
            << Histories(uploading[i]) << " rows, " << Partial(uploading[i], kRows) << " not whole";
    }
    for (int device : {8, 9, 0}) EXPECT_EQ(status(device), "1") << Serial(device) << " stays online";
    ASSERT_NO_FATAL_FAILURE(Push(idle, Block(CsvFile(100))));
    EXPECT_EQ(idle.Read(6), kOne);
    EXPECT_TRUE(Whole(0, 100));
}

// Uploads are being stored when the service is stopped: those it can finish within its bound are
// answered "#111" and whole, the others are answered "#110" and leave nothing, the uploading
// devices are marked offline, and after the start each device's resend is stored whole.
TEST_F(UploadRestartsEndToEnd, AStopDuringUploadsLosesNoneOfThemAndMarksTheDevicesOffline) {
    // One short file among long ones: it can end within the stop's bound.
    const int devices[] = {2, 3, 4, 5};
    const int rows[] = {1000, 40000, 40000, 40000};
    std::vector<std::unique_ptr<DeviceClient>> clients;
    for (int device : devices) {
        clients.push_back(std::make_unique<DeviceClient>());
        ASSERT_NO_FATAL_FAILURE(SignIn(*clients.back(), device));
    }
    for (std::size_t i = 0; i < clients.size(); ++i)
        ASSERT_NO_FATAL_FAILURE(Push(*clients[i], Block(CsvFile(rows[i]))));
    // Stopped once an upload has stored part of its rows.
    ASSERT_TRUE(Eventually([&] {
        for (std::size_t i = 1; i < std::size(devices); ++i)
            if (Storing(Device(devices[i]), rows[i])) return true;
        return false;
    }));
    const Clock::time_point stop = Clock::now();
    ASSERT_TRUE(service_->Stop());
    EXPECT_LT(Clock::now() - stop, std::chrono::seconds(15));
    int acknowledged = 0;
    int refused = 0;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        // An upload whose storing had not begun may go unanswered: nothing of it was stored.
        const std::string answer = clients[i]->Read(6);
        SCOPED_TRACE(Serial(devices[i]) + " heard " + (answer.empty() ? "nothing" : answer.substr(0, 4)));
        EXPECT_TRUE(answer == kOne || answer == kZero || answer.empty());
        if (answer == kOne) {
            ++acknowledged;
            EXPECT_TRUE(Whole(devices[i], rows[i]));
        }
        if (answer == kZero) ++refused;
        EXPECT_EQ(Partial(devices[i], rows[i]), 0) << "a cut upload's rows stay";
        EXPECT_EQ(One("SELECT status FROM zol.dev_list WHERE sz_sn='" + Serial(devices[i]) + "'"), "0")
            << "the device stays online";
    }
    std::printf("the stop answered %d uploads \"#111\" and %d \"#110\" of %zu\n", acknowledged, refused,
                clients.size());
    clients.clear();

    std::string why;
    ASSERT_TRUE(service_->Start(&why)) << why;
    for (std::size_t i = 0; i < std::size(devices); ++i) {
        SCOPED_TRACE(Serial(devices[i]));
        EXPECT_EQ(SendAgain(devices[i], Block(CsvFile(rows[i]))), kOne);
        EXPECT_TRUE(Whole(devices[i], rows[i]))
            << Histories(devices[i]) << " rows, " << Partial(devices[i], rows[i]) << " not whole";
    }
}

// The service is killed while an upload is stored, just after its summary row's commit and while
// its channel rows go in: the upload's mark names the killed run, whose lock is free once the
// process is gone; the next start removes what it left, and the resend is stored whole.
TEST_F(UploadRestartsEndToEnd, AnUploadCutByAKillIsRemovedAtTheNextStartAndTheResendIsStoredWhole) {
    constexpr int kRows = 40000;
    const std::string block = Block(CsvFile(kRows));
    const struct {
        const char* moment;
        int device;
        const char* rowsStored;  // counts rows once the moment has come
    } cases[] = {
        {"its summary row is committed", 6, "SELECT COUNT(*) FROM zol.history WHERE dev_id="},
        {"its channel rows go in", 7,
         "SELECT COUNT(*) FROM zol.histdata_310_chscan c JOIN zol.history h ON h.id=c.hist_id WHERE "
         "h.dev_id="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.moment);
        DeviceClient d;
        ASSERT_NO_FATAL_FAILURE(SignIn(d, c.device));
        const std::string rowsStored = c.rowsStored + Device(c.device);
        ASSERT_NO_FATAL_FAILURE(Push(d, block));
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(60);
        while (Count(rowsStored) <= 0 && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const std::string run =
            One("SELECT m.run FROM zol.open_upload m JOIN zol.dev_list d ON d.id=m.dev_id "
                "WHERE d.sz_sn='" +
                Serial(c.device) + "'");
        EXPECT_EQ(One("SELECT IS_FREE_LOCK('ZolServer." + run + "')"), "0") << "the run holds its lock";
        ASSERT_TRUE(service_->Kill());
        EXPECT_GT(Partial(c.device, kRows), 0) << "the kill came after the upload";
        EXPECT_TRUE(
            Eventually([&] { return One("SELECT IS_FREE_LOCK('ZolServer." + run + "')") == "1"; }, 10));

        std::string why;
        ASSERT_TRUE(service_->Start(&why)) << why;
        EXPECT_EQ(Histories(c.device), 0) << "the start leaves what the killed run stored";
        EXPECT_EQ(SendAgain(c.device, block), kOne);
        EXPECT_TRUE(Whole(c.device, kRows))
            << Histories(c.device) << " rows, " << Partial(c.device, kRows) << " not whole";
    }
}

}  // namespace
