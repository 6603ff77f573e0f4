// What the service manager hears while the program starts: the wait for MySQL, then "ready" once
// the listeners take connections, naming a listener that could not open until it does; and a
// failed start when the program knows no command.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "log_capture.h"
#include "platform/socket.h"
#include "program_run.h"
#include "running_service.h"
#include "temp_dir.h"
#include "test_mariadb.h"

namespace {

using testing_support::ProgramRun;
using testing_support::ServicePorts;
using testing_support::TempDir;

// A stand-in for systemd's notify socket.
class NotifySocket {
public:
    explicit NotifySocket(const std::string& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        bound_ = path.size() < sizeof addr.sun_path &&
                 ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~NotifySocket() { ::close(fd_); }
    bool bound() const { return bound_; }
    const std::string& path() const { return path_; }
    // The next report, or "(none)" when none came within the wait.
    std::string Next() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, testing_support::ProcessWaitMs()) != 1) return "(none)";
        char buffer[512];
        ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "(none)";
    }

private:
    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
};

// The built program in `dir` beside the shipped definitions and an ini that points it at the test
// MariaDB and `ports`.
::testing::AssertionResult PrepareProgram(const TempDir& dir, const ServicePorts& ports) {
    std::string why;
    const zoltest::MariaDbServer* server = zoltest::TestMariaDb(&why);
    if (server == nullptr) return ::testing::AssertionFailure() << why;
    if (!testing_support::CopyProgram(testing_support::BuiltProgram("ZolServer"), dir.path(), "ZolServer") ||
        !testing_support::CopyShippedDefinitions(dir.path()) ||
        !testing_support::WriteFileBytes(
            dir.File("ZolServer.ini"),
            testing_support::ServiceIniText(server->host, server->port, server->user, server->password,
                                            ports)))
        return ::testing::AssertionFailure() << "cannot prepare " << dir.path();
    return ::testing::AssertionSuccess();
}

bool Accepts(std::uint16_t port) {
    platform::SocketHandle s = platform::ConnectWithTimeout("127.0.0.1", port, 2000);
    if (s == platform::kInvalidSocket) return false;
    platform::CloseSocket(s);
    return true;
}

std::size_t LoggedTimes(const std::string& dir, const std::string& line) {
    std::size_t n = 0;
    for (const std::string& m : testing_support::ReadLogMessages(dir)) n += m == line ? 1 : 0;
    return n;
}

struct ReadyCase {
    const char* name;
    bool webPortTaken;        // by another program, which lets it go after "ready"
    bool netDeviceOnWebPort;  // the two settings name one port
};

// A program of its own directory, started as the service manager starts it, one at a time.
class ServiceManagerRun {
protected:
    // Starts the program with the manager's variables; the manager's socket is `notify`'s.
    bool Start(ProgramRun& run, const NotifySocket& notify) {
        return run.Start(dir_.File("ZolServer"), {},
                         {"ZOLSERVER_SERVICE_MANAGER=1", "NOTIFY_SOCKET=" + notify.path()});
    }

    testing_support::ServiceInstanceLock instance_;
    TempDir dir_;
};

template <typename Case>
class UnderServiceManager : public ::testing::TestWithParam<Case>, protected ServiceManagerRun {};

class ServiceReady : public UnderServiceManager<ReadyCase> {};

TEST_P(ServiceReady, ReadyComesAfterTheWaitForMySqlWithTheListenersOpen) {
    std::string why;
    const zoltest::MariaDbServer* server = zoltest::TestMariaDb(&why);
    ASSERT_NE(server, nullptr) << why;
    // Held until the program has them; the program that takes the Web port listens beside the
    // hold, so that the port is still held once it lets go.
    const testing_support::HeldServicePorts held;
    ASSERT_TRUE(held.ok());
    ServicePorts ports = held.ports();
    platform::SocketHandle holder = platform::kInvalidSocket;
    if (GetParam().webPortTaken) {
        holder = platform::OpenListener("0.0.0.0", ports.webClient);
        ASSERT_NE(holder, platform::kInvalidSocket);
    }
    if (GetParam().netDeviceOnWebPort) ports.netDevice = ports.webClient;
    ASSERT_TRUE(PrepareProgram(dir_, ports));
    NotifySocket notify(dir_.File("notify"));
    ASSERT_TRUE(notify.bound());

    ProgramRun run;
    ASSERT_TRUE(Start(run, notify));
    EXPECT_EQ(notify.Next(), "STATUS=Starting");
    EXPECT_EQ(notify.Next(), "STATUS=Starting up");
    EXPECT_EQ(notify.Next(),
              "STATUS=Waiting for MySQL at " + server->host + ":" + std::to_string(server->port));
    const std::string ready = notify.Next();
    // Every listener that opened takes connections by the time the manager hears "ready".
    for (std::uint16_t port : {ports.netDevice, ports.kt310, ports.stb}) EXPECT_TRUE(Accepts(port)) << port;
    if (GetParam().webPortTaken) {
        EXPECT_EQ(ready, "READY=1\nSTATUS=Listening, but not on port " + std::to_string(ports.webClient) +
                             " (see ZolServerLOG.txt)");
        // Tried again every second: once the port is free the listener opens, says so once, and
        // the status names no port any more.
        platform::CloseSocket(holder);
        holder = platform::kInvalidSocket;
        EXPECT_EQ(notify.Next(), "STATUS=Listening");
        EXPECT_TRUE(Accepts(ports.webClient));
        EXPECT_EQ(LoggedTimes(dir_.path(), "ZolServer 本地客户端网络端口(" + std::to_string(ports.webClient) +
                                               ")重新监听成功..."),
                  1u);
    } else if (GetParam().netDeviceOnWebPort) {
        // The second of the two stays closed for as long as the first holds the port.
        EXPECT_EQ(ready, "READY=1\nSTATUS=Listening, but not on port " + std::to_string(ports.netDevice) +
                             " (see ZolServerLOG.txt)");
        EXPECT_TRUE(Accepts(ports.webClient));
    } else {
        EXPECT_EQ(ready, "READY=1\nSTATUS=Listening");
        EXPECT_TRUE(Accepts(ports.webClient));
    }
    ASSERT_TRUE(run.Signal(SIGTERM));
    EXPECT_EQ(notify.Next(), "STOPPING=1\nSTATUS=Stopping");
    EXPECT_EQ(run.Wait(), 0);
    if (holder != platform::kInvalidSocket) platform::CloseSocket(holder);
}

INSTANTIATE_TEST_SUITE_P(Cases, ServiceReady,
                         ::testing::Values(ReadyCase{"AllListenersOpen", false, false},
                                           ReadyCase{"WebClientPortTaken", true, false},
                                           ReadyCase{"PortGivenTwice", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A program that knows no command serves nothing: without a usable definition file the start
// fails before it waits for MySQL or listens. Its closing line says so, the service manager hears
// no "ready" but the failure, and the process ends with a failure status (so that the unit's
// Restart=on-failure and a monitor see it).
struct DefinitionCase {
    const char* name;
    const char* definitions;  // the definition file's text; null: no such file
};

class FailedStart : public UnderServiceManager<DefinitionCase> {};

TEST_P(FailedStart, WithoutCommandDefinitionsTheStartFailsAndSaysSo) {
    const testing_support::HeldServicePorts held;
    ASSERT_TRUE(held.ok());
    const ServicePorts& ports = held.ports();
    ASSERT_TRUE(PrepareProgram(dir_, ports));
    if (GetParam().definitions != nullptr) {
        ASSERT_TRUE(
            testing_support::WriteFileBytes(dir_.File("ZolServer_scpi_cmd.ini"), GetParam().definitions));
    } else {
        ASSERT_EQ(std::remove(dir_.File("ZolServer_scpi_cmd.ini").c_str()), 0);
    }
    NotifySocket notify(dir_.File("notify"));
    ASSERT_TRUE(notify.bound());

    ProgramRun run;
    ASSERT_TRUE(Start(run, notify));
    EXPECT_EQ(notify.Next(), "STATUS=Starting");
    EXPECT_EQ(notify.Next(), "STATUS=Starting up");
    EXPECT_EQ(notify.Next(), "STATUS=Start failed: no command definitions (see ZolServerLOG.txt)");
    EXPECT_EQ(notify.Next(), "STATUS=Stopped");
    EXPECT_EQ(run.Wait(), 1);
    const std::vector<std::string> log = testing_support::ReadLogMessages(dir_.path());
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[log.size() - 3], "ZolServer 网络命令解析类初始化失败...");
    EXPECT_EQ(
        log[log.size() - 2],
        "ZolServer 服务器程序启动初始化失败(网络命令定义文件ZolServer_scpi_prj.ini或ZolServer_scpi_cmd.ini"
        "缺失、为空或没有可用的命令定义),服务器不能工作,退出程序...");
    EXPECT_EQ(log.back(), "ZolServer 服务关闭...");
    for (const std::string& line : log) EXPECT_EQ(line.find("启动初始化操作正常"), std::string::npos) << line;
    EXPECT_FALSE(Accepts(ports.webClient));
}

INSTANTIATE_TEST_SUITE_P(Cases, FailedStart,
                         ::testing::Values(DefinitionCase{"EmptyDefinitionFile", ""},
                                           DefinitionCase{
                                               "GarbageDefinitionFile",
                                               "\x7f\x01garbage, not a definition\r\n\xff\xfe\r\n"},
                                           DefinitionCase{"NoDefinitionFile", nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

// The database is in use by another running service (here a client holds the lock that service
// would hold): the manager hears a failed start that names the holder as the server reports it,
// never "ready", and the process ends with a failure status.
class HeldDatabase : public ::testing::Test, protected ServiceManagerRun {};

TEST_F(HeldDatabase, TheManagerHearsAFailedStartNamingTheHolderAndNoReady) {
    std::string why;
    const zoltest::MariaDbServer* server = zoltest::TestMariaDb(&why);
    ASSERT_NE(server, nullptr) << why;
    MYSQL* holder = zoltest::ConnectTestAdmin("zol");
    ASSERT_NE(holder, nullptr);
    ASSERT_EQ(zoltest::QueryColumn(holder, "SELECT GET_LOCK('ZolServer:kt090,zol,site,ds_data,stb',0)"),
              std::vector<std::string>{"1"});
    const std::string session = std::to_string(mysql_thread_id(holder));
    const std::vector<std::string> host =
        zoltest::QueryColumn(holder, "SELECT HOST FROM information_schema.PROCESSLIST WHERE ID=" + session);
    ASSERT_EQ(host.size(), 1u);
    const testing_support::HeldServicePorts held;
    ASSERT_TRUE(held.ok());
    ASSERT_TRUE(PrepareProgram(dir_, held.ports()));
    NotifySocket notify(dir_.File("notify"));
    ASSERT_TRUE(notify.bound());

    ProgramRun run;
    ASSERT_TRUE(Start(run, notify));
    // Every report up to the end, in order: a "ready" among them would be one too many.
    std::vector<std::string> reports;
    for (std::string r = notify.Next(); r != "(none)"; r = notify.Next()) {
        reports.push_back(r);
        if (r == "STATUS=Stopped") break;
    }
    EXPECT_EQ(reports, (std::vector<std::string>{
                           "STATUS=Starting", "STATUS=Starting up",
                           "STATUS=Waiting for MySQL at " + server->host + ":" + std::to_string(server->port),
                           "STATUS=Start failed: the database is in use by another running ZolServer (host " +
                               host[0] + ", session " + session + ")",
                           "STATUS=Stopped"}));
    EXPECT_EQ(run.Wait(), 1);
    const std::vector<std::string> log = testing_support::ReadLogMessages(dir_.path());
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2], "ZolServer 数据库正由另一个运行中的ZolServer服务使用(主机" + host[0] +
                                       ",数据库会话" + session +
                                       "),一个数据库只供一个服务使用,启动失败,退出程序...");
    EXPECT_EQ(log.back(), "ZolServer 服务关闭...");
    EXPECT_EQ(zoltest::QueryColumn(holder, "SELECT IS_USED_LOCK('ZolServer:kt090,zol,site,ds_data,stb')"),
              std::vector<std::string>{session})
        << "the holder keeps its lock";
    mysql_close(holder);
}

}  // namespace
