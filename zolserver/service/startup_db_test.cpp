/*
 * Runs the whole start-up sequence against a real MariaDB server and checks what it leaves in the
 * log, the database, the memory tables and the ports. A relay stands between the two: its port
 * refuses connections at first, so the start has to wait, and once opened it passes bytes both
 * ways to the real server. The test prepares rows, settings and one occupied port, runs the
 * sequence on a second thread, opens the relay, joins that thread and only then examines the
 * results.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "connections/device_type_config.h"
#include "connections/listeners.h"
#include "core/config.h"
#include "core/main_thread.h"
#include "core/run_lock.h"
#include "log_capture.h"
#include "loopback_pair.h"
#include "platform/socket.h"
#include "program_directory.h"
#include "program_run.h"
#include "service/startup.h"
#include "temp_dir.h"
#include "test_mariadb.h"

namespace {

// A loopback port that refuses connections until Open (held meanwhile, so that nobody else takes
// it); then it relays each one to the server, until the object goes.
class LateServer {
public:
    explicit LateServer(unsigned serverPort) : serverPort_(serverPort) {}
    ~LateServer() {
        // The order matters: the accepting thread ends first, so that relayed_ and pumps_ no
        // longer grow. The shutdowns then wake pumps blocked in a receive, and the descriptors are
        // closed only after the joins, so no pump can use a number that has been given out again.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        platform::CloseSocket(listener_);
        // Its relays end with it: the connections they carry are cut, and no thread of the test
        // outlives it.
        for (int fd : relayed_) ::shutdown(fd, SHUT_RDWR);
        for (std::thread& pump : pumps_) pump.join();
        for (int fd : relayed_) ::close(fd);
    }
    std::uint16_t port() const { return held_.port(); }
    bool Open() {
        listener_ = platform::OpenListener("127.0.0.1", held_.port());
        if (listener_ == platform::kInvalidSocket) return false;
        thread_ = std::thread([this] { Run(); });
        return true;
    }

private:
    static void Pump(int from, int to) {
        char buffer[16384];
        for (;;) {
            long n = platform::ReceiveSome(from, buffer, sizeof buffer);
            // End of stream and a receive error both end this direction. The half close after the
            // loop passes the end on, while the pump of the opposite direction can still deliver
            // what remains.
            if (n <= 0 || platform::SendAll(to, buffer, static_cast<std::size_t>(n)) < 0) break;
        }
        ::shutdown(to, SHUT_WR);
    }
    void Run() {
        while (!stop_) {
            // The wait must also return when no client comes, or stop_ would not be read again and
            // the destructor's join would hang.
            if (platform::WaitSocketEvent(listener_, true, 20).event != platform::SocketEvent::kAccept)
                continue;
            int client = platform::AcceptConnection(listener_, nullptr);
            if (client < 0) continue;
            // Recorded before the server is tried, so the destructor closes the client's
            // descriptor even when that connection fails.
            relayed_.push_back(client);
            int server =
                platform::ConnectWithTimeout("127.0.0.1", static_cast<std::uint16_t>(serverPort_), 5000);
            if (server < 0) {
                ::shutdown(client, SHUT_RDWR);
                continue;
            }
            relayed_.push_back(server);
            // One thread for each direction, because each blocks in its own receive.
            pumps_.emplace_back(Pump, client, server);
            pumps_.emplace_back(Pump, server, client);
        }
    }

    unsigned serverPort_;
    testing_support::HeldPort held_;
    platform::SocketHandle listener_ = platform::kInvalidSocket;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    // Written by the accepting thread only, read once it has ended.
    std::vector<int> relayed_;
    std::vector<std::thread> pumps_;
};

void CopyFile(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
}

// Compares whole messages, so an expected line must be complete, with its port number already
// filled in.
std::size_t Count(const std::vector<std::string>& log, const std::string& line) {
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), line));
}

TEST(StartupSequence, WaitsForMySqlThenMarksDevicesOfflineLoadsTypesAndOpensTheListeners) {
    // A start marks every device of zol offline: not while another test's service has its devices online.
    testing_support::ServiceInstanceLock instance;
    // The start takes the database's lock for as long as its process runs: this one lets it go at
    // the case's end, so that the next service's start finds it free.
    struct RunLockReleased {
        // Runs on an early return from a failed assertion too, and before instance is destroyed,
        // since locals go in reverse order.
        ~RunLockReleased() { ReleaseRunLock(); }
    } released;
    std::string why;
    const zoltest::MariaDbServer* server = zoltest::TestMariaDb(&why);
    ASSERT_NE(server, nullptr) << why;
    MYSQL* admin = zoltest::ConnectTestAdmin();
    ASSERT_NE(admin, nullptr);
    const std::string serial = "ZTSTART" + std::to_string(getpid());
    // The process id keeps runs apart: 123456 gives 900000 + 33456 = 933456, and the result stays
    // within 900000 to 989999.
    const std::string typeId = std::to_string(900000 + getpid() % 90000);
    ASSERT_TRUE(
        zoltest::RunSql(admin, "INSERT INTO zol.dev_list(`sz_sn`,`status`) VALUES ('" + serial + "',1)"));
    ASSERT_TRUE(zoltest::RunSql(
        admin, "INSERT INTO kt090.card_type(`Id`,`name`,`czFunction`) VALUES ('" + typeId + "','zt','Zt')"));

    testing_support::TempDir dir;
    // Without command definitions the sequence returns kFailed before it ever tries MySQL.
    CopyFile(ZOL_SOURCE_DIR "/config/ZolServer_scpi_prj.ini", dir.File("ZolServer_scpi_prj.ini"));
    CopyFile(ZOL_SOURCE_DIR "/config/ZolServer_scpi_cmd.ini", dir.File("ZolServer_scpi_cmd.ini"));
    LateServer mysql(server->port);
    ASSERT_NE(mysql.port(), 0);
    // The system picks a free port, and this socket occupies it to the end of the test, so the
    // fourth listener cannot open.
    platform::SocketHandle taken = platform::OpenListener("0.0.0.0", 0);
    const std::uint16_t takenPort = platform::GetLocalPort(taken);
    // Held until the listeners have them.
    const testing_support::HeldPort web, device, kt310;
    ASSERT_TRUE(web.ok() && device.ok() && kt310.ok());
    const std::uint16_t webPort = web.port(), devicePort = device.port(), kt310Port = kt310.port();
    std::ofstream(dir.File("ZolServer.ini"))
        << "[ServerPort]\r\nPortZolWebClient=" << webPort << "\r\nPortZolNetDevice=" << devicePort
        << "\r\nPortKT310=" << kt310Port << "\r\nPortSTB=" << takenPort << "\r\nPortMySQL=" << mysql.port()
        << "\r\n[ServerIP]\r\nPD=" << server->host << "\r\nUserNameMySQL=" << server->user
        << "\r\nPassWordMySQL=" << server->password << "\r\n";
    testing_support::ProgramDirectory programDirectory(dir.path());
    platform::EnsureThreadQueue();
    // The sequence posts its completion message to this id, so this thread plays the main loop and
    // needs its queue beforehand.
    g_mainThreadId = platform::CurrentThreadId();

    StartupOutcome outcome = StartupOutcome::kStarted;
    // Calls the sequence itself, not StartupThreadProc, which would go on retrying the occupied
    // port and not return. The retry pause is 5 ms instead of the service's second.
    std::thread startup([&] { outcome = RunStartupSequence({std::chrono::milliseconds(5), 0}); });
    ASSERT_TRUE(testing_support::WaitForLogMessage(dir.path(), "连接MySQL数据库失败!"));
    // Leaves time for up to about 20 retries at 5 ms, yet the failure line is expected only once
    // below.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(g_listenerEndpoints[0], nullptr) << "no listener before MySQL answers";
    ASSERT_TRUE(mysql.Open());
    startup.join();

    const std::vector<std::string> log = testing_support::ReadLogMessages(dir.path());
    EXPECT_EQ(outcome, StartupOutcome::kStartedWithProblems);
    EXPECT_EQ(Count(log, "连接MySQL数据库失败!"), 1u);
    EXPECT_EQ(Count(log, "重新连接MySQL数据库成功!"), 1u);
    EXPECT_EQ(Count(log, "ZolServer 严重错误! 本地广电机顶盒设备端网络端口(" + std::to_string(takenPort) +
                             ")监听失败..."),
              1u);
    // The closed port alone already gives kStartedWithProblems, so the outcome would hide these
    // other failures; their lines are checked one by one.
    for (const char* absent :
         {"ZolServer 网络命令解析类初始化失败...", "ZolServer 清空数据库设备在线标志位异常失败...",
          "ZolServer 获取数据库设备类型异常失败...", "ZolServer 严重错误! 初始化消息线程机制异常失败...",
          "ZolServer 初始化数据库表结构数据信息失败..."}) {
        EXPECT_EQ(Count(log, absent), 0u) << absent;
    }
    EXPECT_EQ(Count(log,
                    "ZolServer "
                    "服务器程序在进行启动初始化操作中出现异常情况可能导致服务器工作不能正常进行("
                    "具体异常情况请查阅前面所列日志内容)..."),
              1u);

    // The row was inserted with status 1, so 0 shows that the start reset it.
    EXPECT_EQ(zoltest::QueryColumn(admin, "SELECT `status` FROM zol.dev_list WHERE `sz_sn`='" + serial + "'"),
              std::vector<std::string>{"0"});
    {
        platform::CriticalSectionLock hold(g_deviceTypeConfigLock);
        // The inserted row holds "zt" and "Zt"; the loaded name is expected in capitals.
        EXPECT_NE(std::find(g_cardTypes.names.begin(), g_cardTypes.names.end(), u"ZT"),
                  g_cardTypes.names.end());
    }
    platform::ThreadMessage message;
    // The message was posted before the start-up thread was joined, so it is already waiting here.
    ASSERT_TRUE(platform::GetThreadMessage(message));
    EXPECT_EQ(message.message, WM_ZOL_STARTUP_COMPLETE);

    // The occupied fourth port is left out: a connection there would reach the test's own socket
    // and prove nothing.
    for (std::uint16_t port : {webPort, devicePort, kt310Port}) {
        platform::SocketHandle client = platform::ConnectWithTimeout("127.0.0.1", port, 5000);
        EXPECT_NE(client, platform::kInvalidSocket) << port;
        platform::CloseSocket(client);
    }
    zoltest::RunSql(admin, "DELETE FROM zol.dev_list WHERE `sz_sn`='" + serial + "'");
    zoltest::RunSql(admin, "DELETE FROM kt090.card_type WHERE `Id`='" + typeId + "'");
    mysql_close(admin);
    platform::CloseSocket(taken);
}

}  // namespace
