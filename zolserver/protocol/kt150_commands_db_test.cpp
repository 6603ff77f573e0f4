// The KT150 commands of a Web client end to end in the process: a scripted instrument control
// port and the FTP server of testing/ftpd on loopback, the requests against copies of their zol
// tables in the test MariaDB, and the ping result as the main thread receives it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "connections/ping_thread.h"
#include "core/main_thread.h"
#include "dataservice/device_request_service.h"
#include "device_ftp_fixture.h"
#include "fake_kt150.h"
#include "history/device_ftp_client.h"
#include "kt150_db_fixture.h"
#include "le_bytes.h"
#include "log_capture.h"
#include "platform/environment.h"
#include "platform/thread_queue.h"
#include "protocol/kt150_commands.h"
#include "protocol_harness.h"
#include "temp_dir.h"

namespace {

using testing_support::FakeKt150;
using testing_support::Kt150Answer;
using testing_support::Kt150PortSetting;
using testing_support::LeBytes;
using testing_support::ProtocolHarness;

constexpr const char* kOk = "#15err:0\r\n";
constexpr const char* kErr = "#16err:-4\r\n";

// A history file of `records` records after `header` bytes, record i's value at offset 4 being
// 1000 + i.
std::string RecordFile(std::size_t header, std::size_t recordLength, int records) {
    LeBytes f(header + recordLength * records);
    f.I32(161, 20250607).I32(165, 80910);
    for (int i = 0; i < records; ++i) f.I32(header + recordLength * i + 4, 1000 + i);
    return f.str();
}

// An instrument whose control port answers every step of a plan upload.
std::map<std::string, Kt150Answer> PlanScript() {
    return {{"SYSTem:COMMunicate:ECHO?\r\n", Kt150Answer{{"OFF"}}},
            {"SYSTem:COMMunicate:ECHO ON\r\n", Kt150Answer{{"SYSTem:COMMunicate:ECHO ON\r\n"}}},
            {"Get:FTP:PLAN:TRUE\r\n", Kt150Answer{{"Get:FTP:PLAN:TRUE\r\n"}}},
            {"Get:FTP:PLAN:REFRESH\r\n", Kt150Answer{{"Get:FTP:PLAN:REFRESH\r\n"}}}};
}

// Waits until `path` holds a line that starts with `prefix` (the FTP server's command log).
bool WaitForLogLine(const std::string& path, const std::string& prefix, int timeoutMs = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);) {
            if (line.rfind(prefix, 0) == 0) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

class Kt150Commands : public testing_support::DeviceFtpFixture {
protected:
    static void SetUpTestSuite() { db_ = new testing_support::Kt150Db; }
    static void TearDownTestSuite() {
        delete db_;
        db_ = nullptr;
    }
    void SetUp() override {
        DeviceFtpFixture::SetUp();
        ASSERT_TRUE(db_->ok());
        ASSERT_TRUE(db_->Clear());
        SetDirectDeviceRequest(
            [](int code, int value) { return ExecuteDeviceRequest(code, value) == TxnResult::kDone; });
        std::filesystem::create_directories(scratch_.File("drives/C/plans"));
    }
    void TearDown() override {
        SetDirectDeviceRequest(nullptr);
        DeviceFtpFixture::TearDown();
    }
    static std::string One(const std::string& sql) { return db_->One(sql); }
    static std::string LogText(const ProtocolHarness& web) {
        std::string all;
        for (const std::string& m : web.Log()) all += m + "\n";
        return all;
    }
    bool LocalFilesGone() const {
        for (const auto& entry : std::filesystem::directory_iterator(moduleDir_)) {
            if (entry.path().filename() != "ZolServerLOG.txt") return false;
        }
        return true;
    }

    // A second instrument at 127.0.0.2, on the same FTP port and account, whose FTP server moves
    // `bytesPerSecond` bytes a second on its data connections. The first server's port may be in
    // use at 127.0.0.2 (another test's connection from there): both then move to another.
    bool StartSlowInstrument(testing_support::FtpTestServer& slow, int bytesPerSecond) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (slow.Start({"--address", "127.0.0.2", "--port", std::to_string(server_.port()), "--throttle",
                            std::to_string(bytesPerSecond), "--command-log", scratch_.File("slow.log"),
                            "--user", "user:secret"})) {
                return true;
            }
            if (!MoveServerToAnotherPort()) return false;
        }
        return false;
    }
    static void PutFile(const std::string& path, const std::string& bytes) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        ASSERT_TRUE(testing_support::WriteFileBytes(path, bytes));
    }

    static testing_support::Kt150Db* db_;
    platform::ScopedEnvironment limits{[this](platform::Environment& e) {
        e.kt150.settleMs = 0;
        e.kt150.replyWaitMs = 1000;
        e.driveRoot = scratch_.File("drives");
    }};
};

testing_support::Kt150Db* Kt150Commands::db_ = nullptr;

TEST_F(Kt150Commands, HistoriesAreFetchedStoredAndTheirLocalFilesRemoved) {
    PutRemote("file/file-a/q1.qd", RecordFile(300, 52, 3));
    PutRemote("file/file-b/t1.til", RecordFile(300, 48, 2));
    PutRemote("file/file-c/s1.spe", RecordFile(400, 12 * 301, 1));
    PutRemote("file/file-d/l1.lev", RecordFile(300, 48, 1));
    PutRemote("file/file-e/c1.cm", "any bytes");
    PutRemote("file/file-f/m1.lim", RecordFile(400, 48, 2));
    const struct {
        const char* command;
        const char* dev;
        const char* dataItem;
        const char* rows;
    } cases[] = {
        {"ZOLAnalyzer:HISTory:QAM q1,0,11,127.0.0.1", "2", "600", "3"},
        {"ZOLAnalyzer:HISTory:TILT t1,1,12,127.0.0.1", "4", "500", "2"},
        {"ZOLAnalyzer:HISTory:SPECtrum s1,2,13,127.0.0.1", "5", "800", "301"},
        {"ZOLAnalyzer:HISTory:LEVel l1,3,14,127.0.0.1", "6", "500", "1"},
        {"ZOLAnalyzer:HISTory:CM c1,4,15,127.0.0.1", nullptr, nullptr, nullptr},
        {"ZOLAnalyzer:HISTory:LIMit m1,5,16,127.0.0.1", nullptr, nullptr, nullptr},
    };
    ProtocolHarness web;
    web.interpreter.webClientNumber = 4;
    for (const auto& c : cases) {
        ASSERT_TRUE(web.Feed(std::string(c.command) + "\r\n")) << c.command;
        EXPECT_EQ(web.Sent(), kOk) << c.command;
        EXPECT_TRUE(LocalFilesGone()) << c.command;
        if (c.dev == nullptr) continue;
        const std::string record = std::string(c.command).substr(std::string(c.command).find(',', 0) + 3, 2);
        const std::string hid =
            One("SELECT id FROM history WHERE autotest_id=" + record + " AND dev_id=" + c.dev);
        ASSERT_NE(hid, "<none>") << c.command;
        EXPECT_EQ(One("SELECT test_datetime FROM history WHERE id=" + hid), "2025-06-07 08:09:10");
        EXPECT_EQ(
            One("SELECT COUNT(*) FROM history_data d JOIN history_data head ON d.parentid=head.id WHERE "
                "head.parentid=" +
                hid + " AND d.item=" + c.dataItem),
            c.rows)
            << c.command;
    }
    EXPECT_EQ(One("SELECT COUNT(*) FROM history"), "4");
    EXPECT_EQ(One("SELECT value6 FROM history_data WHERE item=600 ORDER BY id LIMIT 1"), "1000");
    EXPECT_EQ(CountCommandsStartingWith("RETR //file//file-a//q1.qd"), 1);
    EXPECT_EQ(CountCommandsStartingWith("RETR //file//file-c//s1.spe"), 1);
}

TEST_F(Kt150Commands, CorruptOrMissingFileFailsAndLeavesNoLocalFile) {
    PutRemote("file/file-a/bad.lim", std::string(401, 'x'));  // no whole record after the header
    ProtocolHarness web;
    web.interpreter.webClientNumber = 2;
    EXPECT_FALSE(web.Feed("ZOLAnalyzer:HISTory:LIMit bad,0,7,127.0.0.1\r\n"));
    EXPECT_EQ(web.Sent(), kErr);
    EXPECT_TRUE(LocalFilesGone());
    EXPECT_TRUE(
        web.Logged("解析LIMIT历史记录文件信息失败，历史记录文件名(bad)，路径(0)，历史记录数据序号(7)，IP地址("
                   "127.0.0.1)..."));
    ProtocolHarness again;
    again.interpreter.webClientNumber = 2;
    EXPECT_FALSE(again.Feed("ZOLAnalyzer:HISTory:QAM none,0,7,127.0.0.1\r\n"));
    EXPECT_EQ(again.Sent(), kErr);
    EXPECT_TRUE(LocalFilesGone());
    EXPECT_EQ(One("SELECT COUNT(*) FROM history"), "0");
}

TEST_F(Kt150Commands, NamesThatLeaveTheDirectoryAreRefusedBeforeAnyFtp) {
    const char* names[] = {"../x", "/etc/passwd", "a\\\\b", "sub/x", ".."};
    for (const char* name : names) {
        ProtocolHarness web;
        web.interpreter.webClientNumber = 2;
        EXPECT_FALSE(web.Feed(std::string("ZOLAnalyzer:HISTory:QAM ") + name + ",0,7,127.0.0.1\r\n")) << name;
        EXPECT_EQ(web.Sent(), kErr) << name;
        EXPECT_TRUE(web.Logged("历史记录文件名(")) << name;
    }
    EXPECT_EQ(CountCommandsStartingWith("USER"), 0);
}

TEST_F(Kt150Commands, AutotestProjectIsBuiltUploadedAndRemoved) {
    ASSERT_TRUE(db_->Run("INSERT INTO autotest_type(autotest_id,type_id) VALUES (7,2)"));
    ASSERT_TRUE(db_->Run("INSERT INTO autotest(id,name,data_id) VALUES (7,'p',70)"));
    ASSERT_TRUE(db_->Run(
        "INSERT INTO autotest_data(id,parentid,item,value1,value2,value3,value4,value5,value6,value7,"
        "value8,value9,value10) VALUES (70,0,100,'proj','2','1','2','3','4','5','12','34','56')"));
    std::filesystem::create_directories(RemotePath("autotest/autotest-c"));
    ProtocolHarness web;
    web.interpreter.webClientNumber = 2;
    ASSERT_TRUE(web.Feed("ZOLAnalyzer:AUTOtest:UPLoad 7,127.0.0.1\r\n")) << LogText(web);
    EXPECT_EQ(web.Sent(), kOk);
    const std::string uploaded = testing_support::ReadFileBytes(RemotePath("autotest/autotest-c/proj.prj"));
    ASSERT_EQ(uploaded.size(), 1650u);
    EXPECT_EQ(uploaded.substr(0, 5), "V1.00");
    EXPECT_EQ(uploaded[300], 8);
    EXPECT_EQ(uploaded.substr(304, 12),
              LeBytes(12).U8(0, 2).I32(1, 1).I32(5, 2).U8(9, 3).U8(10, 4).U8(11, 5).str());
    EXPECT_EQ(uploaded.substr(400, 3), std::string("\1\2\0", 3));
    EXPECT_TRUE(LocalFilesGone());
    // A project that is not there: nothing is written or sent.
    ASSERT_FALSE(web.Feed("ZOLAnalyzer:AUTOtest:UPLoad 8,127.0.0.1\r\n"));
    EXPECT_EQ(web.Sent(), kErr);
    EXPECT_TRUE(web.Logged("读取数据库相关自动测试数据失败，自动测试数据序号为：8..."));
    EXPECT_EQ(CountCommandsStartingWith("STOR"), 1);
}

TEST_F(Kt150Commands, PlanGoesIntoItsSlotFile) {
    std::ofstream(scratch_.File("drives/C/plans/p1")) << "PLAN";
    const struct {
        const char* slot;
        const char* file;
    } cases[] = {{"3", "user_d.pln"}, {"12", "user_a.pln"}, {"x", "user_a.pln"}, {"11", "user_l.pln"}};
    for (const auto& c : cases) {
        std::filesystem::remove(RemotePath(c.file));
        FakeKt150 device({{"SYSTem:COMMunicate:ECHO?\r\n", Kt150Answer{{"OFF"}}},
                          {"SYSTem:COMMunicate:ECHO ON\r\n", Kt150Answer{{"SYSTem:COMMunicate:ECHO ON\r\n"}}},
                          {"Get:FTP:PLAN:TRUE\r\n", Kt150Answer{{"Get:FTP:PLAN:TRUE\r\n"}}},
                          {"Get:FTP:PLAN:REFRESH\r\n", Kt150Answer{{"Get:FTP:PLAN:REFRESH\r\n"}}}});
        Kt150PortSetting port(device.port());
        ProtocolHarness web;
        web.interpreter.webClientNumber = 2;
        ASSERT_TRUE(
            web.Feed(std::string("ZOLAnalyzer:PLAN:UPLoad C\\plans\\p1,") + c.slot + ",127.0.0.1\r\n"))
            << c.slot;
        EXPECT_EQ(web.Sent(), kOk) << c.slot;
        EXPECT_EQ(testing_support::ReadFileBytes(RemotePath(c.file)), "PLAN") << c.slot;
        EXPECT_EQ(device.Lines(),
                  (std::vector<std::string>{"SYSTem:COMMunicate:ECHO?\r\n", "SYSTem:COMMunicate:ECHO ON\r\n",
                                            "Get:FTP:PLAN:TRUE\r\n", "Get:FTP:PLAN:REFRESH\r\n"}))
            << c.slot;
    }
    EXPECT_EQ(g_deviceFtp, nullptr);
}

TEST_F(Kt150Commands, PlanRefusals) {
    std::ofstream(scratch_.File("drives/C/plans/p1")) << "PLAN";
    FakeKt150 silent({});
    Kt150PortSetting port(silent.port());
    const struct {
        const char* params;
        const char* logged;
    } cases[] = {
        {"C\\plans\\p1.pln,0,127.0.0.1", "频道表加载路径非法，路径名为：C\\plans\\p1.pln..."},
        {"C\\plans\\none,0,127.0.0.1", "频道表加载路径不存在，路径名为：C\\plans\\none..."},
        {"C\\plans/..\\p1,0,127.0.0.1", "频道表加载路径非法"},
        {"C\\plans\\p1,0,127.0.0", "连接FTP服务器的IP地址格式非法，IP地址为：127.0.0..."},
        {"C\\plans\\p1,0,127.0.0.1", "读取KT150设备回显命令异常，IP地址为：127.0.0.1..."},
    };
    for (const auto& c : cases) {
        ProtocolHarness web;
        web.interpreter.webClientNumber = 2;
        EXPECT_FALSE(web.Feed(std::string("ZOLAnalyzer:PLAN:UPLoad ") + c.params + "\r\n")) << c.params;
        EXPECT_EQ(web.Sent(), kErr) << c.params;
        EXPECT_TRUE(web.Logged(c.logged)) << c.params;
    }
    EXPECT_EQ(CountCommandsStartingWith("USER"), 0);
}

TEST_F(Kt150Commands, TwoClientsAtOnceDoNotInterleave) {
    for (int i = 0; i < 4; ++i)
        PutRemote("file/file-a/h" + std::to_string(i) + ".qd", RecordFile(300, 52, 2 + i));
    // The harnesses (and the environment scopes they hold) are made and ended on this thread.
    std::vector<std::unique_ptr<ProtocolHarness>> webs;
    for (int i = 0; i < 4; ++i) {
        webs.push_back(std::make_unique<ProtocolHarness>());
        webs.back()->interpreter.webClientNumber = 10 + i;
    }
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i) {
        clients.emplace_back([&webs, i] {
            webs[i]->Feed("ZOLAnalyzer:HISTory:QAM h" + std::to_string(i) + ",0," + std::to_string(20 + i) +
                          ",127.0.0.1\r\n");
        });
    }
    for (std::thread& t : clients) t.join();
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(webs[i]->Sent(), kOk) << i;
        // Each history holds its own file's records, none of another's.
        const std::string hid = One("SELECT id FROM history WHERE autotest_id=" + std::to_string(20 + i));
        EXPECT_EQ(
            One("SELECT COUNT(*) FROM history_data d JOIN history_data head ON d.parentid=head.id WHERE "
                "head.parentid=" +
                hid + " AND d.item=600"),
            std::to_string(2 + i))
            << i;
    }
    EXPECT_TRUE(LocalFilesGone());
}

TEST_F(Kt150Commands, PingAnswersTheRequesterThroughTheMainThread) {
    if (!testing_support::CanOpenIcmpSocket())
        GTEST_SKIP() << "no ICMP socket: neither the ping group nor CAP_NET_RAW";
    platform::EnsureThreadQueue();
    const platform::ThreadId saved = g_mainThreadId.exchange(platform::CurrentThreadId());
    FakeKt150 device({{"SYSTem:COMMunicate:ECHO OFF\r\n", Kt150Answer{{"OFF"}}},
                      {"*IDN?\r\n", Kt150Answer{{"Pelmora,KT150,1234567800000322,V2\r\n"}}},
                      {"Read:MAC\r\n", Kt150Answer{{"00:0A:0B:0C:0D:0E"}}}});
    Kt150PortSetting port(device.port());
    ProtocolHarness web;
    web.interpreter.webClientNumber = 6;
    ASSERT_TRUE(web.Feed("ZOLAnalyzer:ADDRess 127.0.0.1\r\n"));
    EXPECT_EQ(web.Sent(), kOk);
    platform::ThreadMessage message;
    ASSERT_EQ(platform::GetThreadMessageFor(message, std::chrono::seconds(10)),
              platform::MessageWait::kMessage);
    EXPECT_EQ(message.message, WM_ZOL_PING_RESULT);
    EXPECT_EQ(message.lParam, 6u);
    EXPECT_EQ(message.payload, "1234567800000322,00:0A:0B:0C:0D:0E\r\n");
    // Without an instrument behind the address: "0".
    Kt150PortSetting closed(testing_support::UnusedLoopbackPort());
    ASSERT_TRUE(web.Feed("ZOLAnalyzer:ADDRess 127.0.0.1\r\n"));
    ASSERT_EQ(platform::GetThreadMessageFor(message, std::chrono::seconds(10)),
              platform::MessageWait::kMessage);
    EXPECT_EQ(message.payload, "0\r\n");
    g_mainThreadId = saved;
}

TEST_F(Kt150Commands, PingRefusesABadAddress) {
    ProtocolHarness web;
    web.interpreter.webClientNumber = 2;
    EXPECT_FALSE(web.Feed("ZOLAnalyzer:ADDRess 10.0.0\r\n"));
    EXPECT_EQ(web.Sent(), kErr);
    EXPECT_TRUE(web.Logged("IP地址(10.0.0)格式异常..."));
    EXPECT_FALSE(web.Feed("ZOLAnalyzer:ADDRess 100.100.100.100.100\r\n"));
}

// A plan whose path goes through a link, or is one, is not sent, wherever the link points: the
// file is opened below the drive root without following any.
TEST_F(Kt150Commands, APlanThroughALinkIsNotSent) {
    PutFile(scratch_.File("outside/secret"), "SECRET");
    PutFile(scratch_.File("outside/plans/p1"), "SECRET");
    std::filesystem::create_directory_symlink(scratch_.File("outside"), scratch_.File("drives/C/lnk"));
    std::filesystem::create_symlink(scratch_.File("outside/secret"), scratch_.File("drives/C/plans/flink"));
    std::filesystem::create_directory_symlink(scratch_.File("outside"), scratch_.File("drives/L"));
    std::filesystem::create_directory_symlink(scratch_.File("outside/plans"), scratch_.File("drives/C/deep"));
    FakeKt150 device(PlanScript());
    Kt150PortSetting port(device.port());
    for (const char* path :
         {"C\\lnk\\secret", "C\\plans\\flink", "L\\secret", "C\\deep\\p1", "C\\lnk\\plans\\p1"}) {
        ProtocolHarness web;
        web.interpreter.webClientNumber = 2;
        EXPECT_FALSE(web.Feed(std::string("ZOLAnalyzer:PLAN:UPLoad ") + path + ",0,127.0.0.1\r\n")) << path;
        EXPECT_EQ(web.Sent(), kErr) << path;
        EXPECT_TRUE(web.Logged(std::string("频道表加载路径不存在，路径名为：") + path + "...")) << path;
    }
    EXPECT_EQ(CountCommandsStartingWith("STOR"), 0);
    EXPECT_FALSE(std::filesystem::exists(RemotePath("user_a.pln")));
    EXPECT_TRUE(device.Lines().empty());
}

// The plan's directory is swapped for a link to another directory while the upload waits for the
// instrument: what is sent is the file that was checked, read from the descriptor opened then.
TEST_F(Kt150Commands, APlanDirectorySwappedForALinkAfterTheCheckChangesNothing) {
    std::ofstream(scratch_.File("drives/C/plans/p1")) << "PLAN";
    PutFile(scratch_.File("outside/p1"), "SECRET");
    platform::ScopedEnvironment settle([](platform::Environment& e) { e.kt150.settleMs = 2000; });
    FakeKt150 device(PlanScript());
    Kt150PortSetting port(device.port());
    ProtocolHarness web;
    web.interpreter.webClientNumber = 2;
    std::thread client([&web] { web.Feed("ZOLAnalyzer:PLAN:UPLoad C\\plans\\p1,0,127.0.0.1\r\n"); });
    // The third line asks the instrument to take a plan: the path was checked before it, and the
    // upload comes after the settle time.
    const bool asked = device.WaitForLines(3);
    std::filesystem::rename(scratch_.File("drives/C/plans"), scratch_.File("drives/C/plans-old"));
    std::filesystem::create_directory_symlink(scratch_.File("outside"), scratch_.File("drives/C/plans"));
    client.join();
    ASSERT_TRUE(asked);
    EXPECT_EQ(web.Sent(), kOk);
    EXPECT_EQ(testing_support::ReadFileBytes(RemotePath("user_a.pln")), "PLAN");
}

// An instrument whose FTP server trickles (2 bytes a second, above the stall limit) holds up only
// its own requester: another client's fetch from a healthy instrument is answered while the slow
// transfer still runs.
TEST_F(Kt150Commands, ASlowInstrumentHoldsUpOnlyItsOwnRequester) {
    testing_support::FtpTestServer slow;
    ASSERT_TRUE(StartSlowInstrument(slow, 2));
    PutFile(slow.root() + "/file/file-a/s1.qd", RecordFile(300, 52, 250));  // 13,300 bytes: hours
    PutRemote("file/file-b/h1.qd", RecordFile(300, 52, 2));
    ProtocolHarness slowWeb;
    slowWeb.interpreter.webClientNumber = 20;
    ProtocolHarness healthyWeb;
    healthyWeb.interpreter.webClientNumber = 21;
    std::atomic<bool> slowDone{false};
    std::thread slowClient([&] {
        slowWeb.Feed("ZOLAnalyzer:HISTory:QAM s1,0,40,127.0.0.2\r\n");
        slowDone = true;
    });
    const bool transferring = WaitForLogLine(scratch_.File("slow.log"), "RETR //file//file-a//s1.qd");
    std::promise<void> healthyAnswered;
    std::thread healthyClient([&] {
        healthyWeb.Feed("ZOLAnalyzer:HISTory:QAM h1,1,41,127.0.0.1\r\n");
        healthyAnswered.set_value();
    });
    const bool prompt =
        healthyAnswered.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    const bool slowStillRunning = !slowDone;
    slow.Stop();  // ends the slow transfer
    slowClient.join();
    healthyClient.join();
    ASSERT_TRUE(transferring);
    EXPECT_TRUE(prompt) << "the healthy instrument's request waited for the slow one";
    EXPECT_TRUE(slowStillRunning);
    EXPECT_EQ(healthyWeb.Sent(), kOk);
    EXPECT_EQ(slowWeb.Sent(), kErr);
    EXPECT_EQ(One("SELECT COUNT(*) FROM history WHERE autotest_id=41"), "1");
    EXPECT_EQ(One("SELECT COUNT(*) FROM history WHERE autotest_id=40"), "0");
    EXPECT_TRUE(LocalFilesGone());
}

// Two instruments asked at once for files of the same name: the fetches share the local file's
// name, so they take turns, and each history holds its own instrument's records.
TEST_F(Kt150Commands, TheSameFileNameFromTwoInstrumentsAtOnceTakesTurns) {
    testing_support::FtpTestServer second;
    ASSERT_TRUE(StartSlowInstrument(second, 0));  // no limit: as fast as the first
    PutRemote("file/file-a/same.qd", RecordFile(300, 52, 3));
    PutFile(second.root() + "/file/file-a/same.qd", RecordFile(300, 52, 5));
    std::vector<std::unique_ptr<ProtocolHarness>> webs;
    for (int i = 0; i < 2; ++i) {
        webs.push_back(std::make_unique<ProtocolHarness>());
        webs.back()->interpreter.webClientNumber = 30 + i;
    }
    std::vector<std::thread> clients;
    for (int i = 0; i < 2; ++i) {
        clients.emplace_back([&webs, i] {
            webs[i]->Feed("ZOLAnalyzer:HISTory:QAM same,0," + std::to_string(60 + i) + ",127.0.0." +
                          std::to_string(1 + i) + "\r\n");
        });
    }
    for (std::thread& t : clients) t.join();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(webs[i]->Sent(), kOk) << i;
        const std::string hid = One("SELECT id FROM history WHERE autotest_id=" + std::to_string(60 + i));
        EXPECT_EQ(
            One("SELECT COUNT(*) FROM history_data d JOIN history_data head ON d.parentid=head.id WHERE "
                "head.parentid=" +
                hid + " AND d.item=600"),
            i == 0 ? "3" : "5")
            << i;
    }
    EXPECT_TRUE(LocalFilesGone());
}

// A transfer that goes on past its deadline fails the command and leaves nothing behind.
TEST_F(Kt150Commands, ATransferPastItsDeadlineFails) {
    EXPECT_EQ(platform::Environment{}.deviceFtp.transferTimeoutMs, 30000);
    platform::ScopedEnvironment deadline(
        [](platform::Environment& e) { e.deviceFtp.transferTimeoutMs = 1500; });
    testing_support::FtpTestServer slow;
    ASSERT_TRUE(StartSlowInstrument(slow, 2));
    PutFile(slow.root() + "/file/file-a/s1.qd", RecordFile(300, 52, 250));
    ProtocolHarness web;
    web.interpreter.webClientNumber = 20;
    std::promise<void> answered;
    std::thread client([&] {
        web.Feed("ZOLAnalyzer:HISTory:QAM s1,0,40,127.0.0.2\r\n");
        answered.set_value();
    });
    const bool ended = answered.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    slow.Stop();  // without a deadline the transfer would take hours: end it here
    client.join();
    EXPECT_TRUE(ended) << "the transfer ran on past its deadline";
    EXPECT_EQ(web.Sent(), kErr);
    EXPECT_TRUE(web.Logged("ZolServer 下载QAM(s1)历史记录到本地失败..."));
    EXPECT_TRUE(LocalFilesGone());
}

// A history file far larger than its kind can be (a gibibyte, sparse on the server's side) fails
// as it arrives, without filling the program directory; CM files, which are not read, too.
TEST_F(Kt150Commands, AnOversizeHistoryFailsWithNothingLeft) {
    for (const char* file : {"file/file-a/big.cm", "file/file-a/big.spe", "file/file-a/big.qd"}) {
        PutRemote(file, "");
        std::filesystem::resize_file(RemotePath(file), std::uintmax_t{1} << 30);
    }
    const struct {
        const char* command;
        const char* logged;
    } cases[] = {
        {"ZOLAnalyzer:HISTory:CM big,0,50,127.0.0.1", "ZolServer 下载CM(big)历史记录到本地失败..."},
        {"ZOLAnalyzer:HISTory:SPECtrum big,0,51,127.0.0.1", "ZolServer 下载频谱(big)历史记录到本地失败..."},
        {"ZOLAnalyzer:HISTory:QAM big,0,52,127.0.0.1", "ZolServer 下载QAM(big)历史记录到本地失败..."},
    };
    for (const auto& c : cases) {
        ProtocolHarness web;
        web.interpreter.webClientNumber = 3;
        EXPECT_FALSE(web.Feed(std::string(c.command) + "\r\n")) << c.command;
        EXPECT_EQ(web.Sent(), kErr) << c.command;
        EXPECT_TRUE(web.Logged(c.logged)) << c.command;
        EXPECT_TRUE(LocalFilesGone()) << c.command;
    }
    EXPECT_EQ(One("SELECT COUNT(*) FROM history"), "0");
}

}  // namespace
