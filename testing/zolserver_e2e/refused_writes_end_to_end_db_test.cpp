// The built program on a database that refuses its writes: its account may read every table, and
// write what registration needs, but not the history tables. Four instruments send their CSV
// history files again and again; each upload is answered "#110", and the log stays bounded: a
// failure that repeats across the uploads is written once, then counted and written again with its
// count at most once a second; the rest of each upload's lines are what a stored upload writes too
// (its command line, the file's version).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/codepage.h"
#include "program_run.h"
#include "running_service.h"
#include "test_mariadb.h"

namespace {

using testing_support::DeviceClient;

const std::string kOne = "#111\r\n";
const std::string kZero = "#110\r\n";
constexpr int kDevices = 4;
constexpr int kRounds = 25;
const std::string kStepFailure =
    "ZolServer(KT310CSV综合一体化操作) 操作数据库(TYPE_HISTORYCSV_TOTAL)异常失败...";
const std::string kDumpHead = "ZolServer(KT310CSV综合一体化操作) 异常数据分析:";
const std::string kRepeated = "... repeated ";

std::string N(long long v) { return std::to_string(v); }

// A line of the log as written: its time to the second and its message.
struct Written {
    std::string second;
    std::string message;
};

std::vector<Written> WrittenLines(const std::string& dir) {
    const std::string bytes = testing_support::ReadFileBytes(dir + "ZolServerLOG.txt");
    std::vector<Written> lines;
    for (std::size_t start = 0, end; (end = bytes.find("\r\n", start)) != std::string::npos;
         start = end + 2) {
        const std::string line = bytes.substr(start, end - start);
        if (line.size() >= 23)
            lines.push_back({line.substr(0, 19), platform::GbkToUtf8Lossy(line.substr(23))});
    }
    return lines;
}

bool Eventually(const std::function<bool()>& done) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(testing_support::ProcessWaitMs());
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

std::string Block(const std::string& payload) {
    const std::string length = std::to_string(payload.size());
    std::string block = "#";
    block.append(std::to_string(length.size())).append(length).append(payload).append("\r\n");
    return block;
}

class RefusedWritesEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        const zoltest::MariaDbServer* server = zoltest::TestMariaDb(&why);
        ASSERT_NE(server, nullptr) << why;
        admin_ = zoltest::ConnectTestAdmin("zol");
        ASSERT_NE(admin_, nullptr);
        const long pid = static_cast<long>(getpid());
        base_ = 9500000 + (pid % 1000) * 1000;
        type_ = 9100 + static_cast<int>(pid % 800);
        suffix_ = N(pid % 1000000);
        user_ = "refused" + suffix_;
        account_ = "zolro" + suffix_;
        RemoveRows();
        ASSERT_TRUE(Run("INSERT INTO kt090.card_type VALUES ('" + N(type_) + "','RW" + suffix_ +
                        "','0','slm','KT310','1')"));
        ASSERT_TRUE(Run("INSERT INTO kt090.user(id,pwd,nEnable) VALUES ('" + user_ + "','pw',1)"));
        ASSERT_TRUE(Run("INSERT INTO zol.workorder(id,name,createtime,status) VALUES (" + N(Id(1)) +
                        ",'W','2024-01-01 00:00:00',4)"));
        ASSERT_TRUE(Run("INSERT INTO zol.wrk_user_status(wrk_id,user,status) VALUES (" + N(Id(1)) + ",'" +
                        user_ + "',3)"));
        ASSERT_TRUE(
            Run("INSERT INTO zol.wrk_prj_relate(wrk_id,prj_id) VALUES (" + N(Id(1)) + "," + N(Id(10)) + ")"));
        ASSERT_TRUE(Run("INSERT INTO zol.autotest(id,name,createtime,chan_id,test_times) VALUES (" +
                        N(Id(10)) + ",'P','2024-01-02 08:07:06'," + N(Id(20)) + ",1)"));
        ASSERT_TRUE(Run("INSERT INTO zol.autotest_data(id,parentid,item,value2) VALUES (" + N(Id(30)) + "," +
                        N(Id(20)) + ",1000,'C1')"));
        // Reads everywhere; writes only where registration and the work orders write.
        ASSERT_TRUE(Run("CREATE USER '" + account_ + "'@'127.0.0.1' IDENTIFIED BY 'pw'"));
        for (const char* grant : {"SELECT ON zol.*", "ALL ON zol.dev_list", "ALL ON zol.wrk_user_status",
                                  "ALL ON kt090.*", "ALL ON site.*", "ALL ON ds_data.*", "ALL ON stb.*"}) {
            ASSERT_TRUE(Run(std::string("GRANT ") + grant + " TO '" + account_ + "'@'127.0.0.1'"));
        }
        zoltest::MariaDbServer refusing = *server;
        refusing.user = account_;
        refusing.password = "pw";
        service_.UseDatabase(refusing);
        ASSERT_TRUE(service_.Start(&why)) << why;
    }
    void TearDown() override {
        if (HasFailure()) {
            for (const std::string& m : service_.Log()) std::printf("service log: %s\n", m.c_str());
        }
        EXPECT_TRUE(service_.Stop());
        if (admin_ == nullptr) return;
        RemoveRows();
        mysql_close(admin_);
    }

    long long Id(int offset) const { return base_ + offset; }
    std::string Serial(int device) const {
        char text[32];
        std::snprintf(text, sizeof text, "7%06ld%01d%08d", static_cast<long>(getpid() % 1000000), device,
                      type_);
        return text;
    }
    bool Run(const std::string& sql) const {
        std::string error;
        const bool ok = zoltest::RunSql(admin_, sql, &error);
        EXPECT_TRUE(ok) << sql << ": " << error;
        return ok;
    }
    void RemoveRows() const {
        const std::string range = " BETWEEN " + N(base_) + " AND " + N(base_ + 999);
        zoltest::RunSql(admin_, "DROP USER IF EXISTS '" + account_ + "'@'127.0.0.1'");
        zoltest::RunSql(
            admin_,
            "DELETE FROM kt090.card_type WHERE id='" + N(type_) + "';DELETE FROM kt090.user WHERE id='" +
                user_ + "';DELETE FROM zol.workorder WHERE id" + range +
                ";DELETE FROM zol.wrk_user_status WHERE wrk_id" + range +
                ";DELETE FROM zol.wrk_prj_relate WHERE wrk_id" + range +
                ";DELETE FROM zol.autotest WHERE id" + range + ";DELETE FROM zol.autotest_data WHERE id" +
                range + ";DELETE FROM zol.dev_list WHERE sz_sn LIKE '7" + Serial(0).substr(1, 6) + "%'");
    }

    // Each upload another file, so that no two of them have the same values.
    std::string CsvFile(int device, int round) const {
        return "<Version>,V1.0.2.0\r\nMachine Type,KT3100\r\nSerial Num,KT31000000" + N(device) +
               "\r\nOperator ID," + user_ + "\r\nDate,2024/3/5\r\nTime,09:" + N(10 + round) +
               ":00\r\nLevel Unit,dBmV\r\n\r\n[Content]\r\nChannel Scan\r\n\r\n[Channel Scan]\r\nNo.,Ch,"
               "Level/Power (dBmV),Audio.Level (dBmV)\r\n1,C1,10.5,1.5\r\n\r\n";
    }
    std::string DeviceFailure(int device) const {
        return "ZolServer(接收KT310历史记录(CSV)数据) 解析出来的CSV数据内容有异常导致保存到数据库操作失败,"
               "请检查KT310设备(设备序列号:" +
               Serial(device) + ")发送的CSV格式文件内容及相关程序!!!!!!";
    }
    std::size_t Messages(const std::string& message) const {
        std::size_t n = 0;
        for (const std::string& m : service_.Log()) n += m == message ? 1 : 0;
        return n;
    }

    MYSQL* admin_ = nullptr;
    long long base_ = 0;
    int type_ = 0;
    std::string suffix_;
    std::string user_;
    std::string account_;
    testing_support::RunningService service_;
};

TEST_F(RefusedWritesEndToEnd, UploadsThatTheDatabaseRefusesLeaveABoundedLog) {
    std::vector<std::unique_ptr<DeviceClient>> devices;
    for (int d = 0; d < kDevices; ++d) {
        devices.push_back(std::make_unique<DeviceClient>());
        DeviceClient& c = *devices.back();
        ASSERT_TRUE(c.Connect(service_.ports().kt310));
        ASSERT_EQ(c.Ask("ZOLInstrument:CLASs " + N(type_) + ",RW" + suffix_ + ",slm"), kOne);
        ASSERT_EQ(c.Ask("ZOLI:REG Pelmora,slm," + Serial(d) + ",V1"), kOne);
        ASSERT_EQ(c.Ask("ZOLInstrument:SYNC:USER " + user_ + ",pw"), kOne);
    }
    const std::size_t before = WrittenLines(service_.dir()).size();
    for (int round = 0; round < kRounds; ++round) {
        for (int d = 0; d < kDevices; ++d) {
            DeviceClient& c = *devices[static_cast<std::size_t>(d)];
            ASSERT_EQ(c.Ask("ZOLInstrument:PUSH:MEASurement " + user_ + "," + N(Id(1)) + "," + N(Id(10))),
                      kOne);
            ASSERT_TRUE(c.Write(Block(CsvFile(d, round))));
            ASSERT_EQ(c.Read(6), kZero) << round << " " << d;
        }
    }
    // Every failure is counted: once the last counts are written, the log tells each upload's.
    EXPECT_TRUE(Eventually([&] { return Messages(kStepFailure) == kDevices * kRounds; }))
        << Messages(kStepFailure);
    for (int d = 0; d < kDevices; ++d) {
        EXPECT_TRUE(Eventually([&] { return Messages(DeviceFailure(d)) == kRounds; }))
            << d << ": " << Messages(DeviceFailure(d));
    }

    // What the uploads wrote: per upload its command line and the file's version, as a stored one
    // writes them; the failures' lines at most once a second each, with their counts; the values
    // that could not be stored once, for the first failure.
    std::map<std::string, int> failuresInASecond;
    std::size_t dumps = 0;
    const std::vector<Written> lines = WrittenLines(service_.dir());
    for (std::size_t i = before; i < lines.size(); ++i) {
        const std::string& m = lines[i].message;
        if (m == "ZolServer(接收KT310(RX9、C-CMTS等)设备数据) 协议内容:ZOLInstrument:PUSH:MEASurement "
                 "***..." ||
            m == "ZolServer(解析KT310历史记录(CSV)数据) "
                 "解析文件头中的文件版本号为(V1.0.2.0),按UTF8的编码格式处理CSV"
                 "文件数据..." ||
            m.compare(0, kRepeated.size(), kRepeated) == 0)
            continue;
        if (m.compare(0, kDumpHead.size(), kDumpHead) == 0) {
            ++dumps;
            continue;
        }
        bool failure = m == kStepFailure;
        for (int d = 0; d < kDevices; ++d) failure = failure || m == DeviceFailure(d);
        EXPECT_TRUE(failure) << "unexpected: " << m;
        EXPECT_LE(++failuresInASecond[lines[i].second + m], 2) << lines[i].second << " " << m;
    }
    EXPECT_EQ(dumps, 1u);
}

}  // namespace
