// What the service manager hears while the program starts: the wait for MySQL, then "ready" once
// the listeners take connections, naming a listener that could not open.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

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

bool Accepts(std::uint16_t port) {
    platform::SocketHandle s = platform::ConnectWithTimeout("127.0.0.1", port, 2000);
    if (s == platform::kInvalidSocket) return false;
    platform::CloseSocket(s);
    return true;
}

struct ReadyCase {
    const char* name;
    bool webPortTaken;
};

class ServiceReady : public ::testing::TestWithParam<ReadyCase> {
protected:
    testing_support::ServiceInstanceLock instance_;
    TempDir dir_;
};

TEST_P(ServiceReady, ReadyComesAfterTheWaitForMySqlWithTheListenersOpen) {
    std::string why;
    const zoltest::MariaDbServer* server = zoltest::TestMariaDb(&why);
    ASSERT_NE(server, nullptr) << why;
    ServicePorts ports = testing_support::FreeServicePorts();
    platform::SocketHandle holder = platform::kInvalidSocket;
    if (GetParam().webPortTaken) {
        holder = platform::OpenListener("0.0.0.0", 0);
        ASSERT_NE(holder, platform::kInvalidSocket);
        ports.webClient = platform::GetLocalPort(holder);
    }
    ASSERT_TRUE(
        testing_support::CopyProgram(testing_support::BuiltProgram("ZolServer"), dir_.path(), "ZolServer"));
    ASSERT_TRUE(testing_support::WriteFileBytes(
        dir_.File("ZolServer.ini"),
        testing_support::ServiceIniText(server->host, server->port, server->user, server->password, ports)));
    NotifySocket notify(dir_.File("notify"));
    ASSERT_TRUE(notify.bound());

    ProgramRun run;
    ASSERT_TRUE(run.Start(dir_.File("ZolServer"), {},
                          {"ZOLSERVER_SERVICE_MANAGER=1", "NOTIFY_SOCKET=" + notify.path()}));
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
                         ::testing::Values(ReadyCase{"AllListenersOpen", false},
                                           ReadyCase{"WebClientPortTaken", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
