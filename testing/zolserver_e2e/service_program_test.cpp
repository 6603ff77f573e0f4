// The built program, run as a child in a directory of its own: the service switches, the start
// with and without the service manager's marker, the stop controls, the single-instance test and
// the status reports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "log_capture.h"
#include "program_run.h"
#include "running_service.h"
#include "temp_dir.h"

namespace {

using testing_support::BuiltProgram;
using testing_support::CopyProgram;
using testing_support::ProgramRun;
using testing_support::ReadFileBytes;
using testing_support::ReadLogMessages;
using testing_support::RunProgram;
using testing_support::ServiceInstanceLock;
using testing_support::TempDir;
using testing_support::WaitForLogMessage;

// Compared as a whole message. Most tests wait for this line before they signal, so the stop
// reaches a service that has logged its start.
const std::string kStarted = "ZolServer 服务启动成功...";
const std::string kClosed = "ZolServer 服务关闭...";
// The same entry that the install test looks for in the unit's Environment line.
const std::string kMarker = "ZOLSERVER_SERVICE_MANAGER=1";

// Each test has its own directory and so begins without a log, which lets a test compare the log
// from its first line to its last.
class ServiceProgramTest : public ::testing::Test {
protected:
    // The program beside its command definitions, as it is installed.
    void SetUp() override {
        ASSERT_TRUE(CopyProgram(BuiltProgram("ZolServer"), dir_.path(), "ZolServer"));
        ASSERT_TRUE(testing_support::CopyShippedDefinitions(dir_.path()));
    }
    std::string Exe() const { return dir_.File("ZolServer"); }
    // Reads the log afresh at each call, so call it after the process has ended; an earlier copy
    // may lack the closing line.
    std::vector<std::string> Log() const { return ReadLogMessages(dir_.path()); }

    // Every run of the program, even an install, is a process of that name that the single-instance
    // test of a running service would count.
    ServiceInstanceLock instance_;
    // Declared after the lock, so it is destroyed first and the lock object outlives the
    // directory.
    TempDir dir_;
};

TEST_F(ServiceProgramTest, WithoutTheMarkerTheStartFailsAndReturnsZero) {
    // The exit status is zero although the start fails, so only the log shows the failure.
    EXPECT_EQ(RunProgram(Exe(), {}, {}), 0);
    EXPECT_EQ(Log(), std::vector<std::string>{"ZolServer 服务启动失败,退出程序..."});
    // A switch with a trailing blank is no switch.
    EXPECT_EQ(RunProgram(Exe(), {"-install "}, {"ZOLSERVER_UNIT_DIR=" + dir_.path()}), 0);
    EXPECT_EQ(Log().back(), "ZolServer 服务启动失败,退出程序...");
    // The unit directory was pointed here, so an accepted install would have left its unit file in
    // this place.
    EXPECT_FALSE(std::filesystem::exists(dir_.File("ZolServer.service")));
}

TEST_F(ServiceProgramTest, StartsWithTheMarkerAndStopsOnSigtermWithExitZero) {
    ASSERT_TRUE(
        testing_support::WriteFileBytes(dir_.File("ZolServer.ini"), "[ServerPort]\r\nPortSTB=6894\r\n"));
    ProgramRun run;
    ASSERT_TRUE(run.Start(Exe(), {}, {kMarker}));
    ASSERT_TRUE(WaitForLogMessage(dir_.path(), kStarted));
    // The start-up thread reads the ini beside the program.
    ASSERT_TRUE(
        WaitForLogMessage(dir_.path(), "读取Zol服务器配置文件中的广电机顶盒设备端口号成功(配置参数:6894)!"));
    ASSERT_TRUE(run.Signal(SIGTERM));
    EXPECT_EQ(run.Wait(), 0);
    std::vector<std::string> log = Log();
    ASSERT_FALSE(log.empty());
    // The start line comes before anything the start-up thread logs, such as the port line above.
    EXPECT_EQ(log.front(), kStarted);
    EXPECT_THAT(log, ::testing::Contains(kClosed));
}

TEST_F(ServiceProgramTest, InterruptStopsItToo) {
    ProgramRun run;
    ASSERT_TRUE(run.Start(Exe(), {}, {kMarker}));
    ASSERT_TRUE(WaitForLogMessage(dir_.path(), kStarted));
    ASSERT_TRUE(run.Signal(SIGINT));
    EXPECT_EQ(run.Wait(), 0);
    EXPECT_THAT(Log(), ::testing::Contains(kClosed));
}

TEST_F(ServiceProgramTest, StopRightAfterTheStartLineIsNotLost) {
    // The stop races with the start-up thread, so one round proves little.
    for (int i = 0; i < 5; ++i) {
        // Without this, the wait below would find the previous round's start line at once and the
        // signal could come before the new process is up. In the first round there is no file, so
        // the result is ignored.
        std::remove(dir_.File("ZolServerLOG.txt").c_str());
        ProgramRun run;
        ASSERT_TRUE(run.Start(Exe(), {}, {kMarker}));
        ASSERT_TRUE(WaitForLogMessage(dir_.path(), kStarted));
        ASSERT_TRUE(run.Signal(SIGTERM));
        ASSERT_EQ(run.Wait(), 0) << i;
        // The start-up thread may still be writing its own lines when the stop ends the
        // process, so the stop line need not be the last one; it must not be lost.
        EXPECT_THAT(Log(), ::testing::Contains(kClosed)) << i;
    }
}

TEST_F(ServiceProgramTest, SecondInstanceIsRefused) {
    TempDir other;
    // A directory of its own keeps the second program's log apart from the first's.
    ASSERT_TRUE(CopyProgram(BuiltProgram("ZolServer"), other.path(), "zolserver"));  // any letter case
    ProgramRun first;
    ASSERT_TRUE(first.Start(Exe(), {}, {kMarker}));
    ASSERT_TRUE(WaitForLogMessage(dir_.path(), kStarted));

    EXPECT_EQ(RunProgram(other.File("zolserver"), {}, {kMarker}), 0);
    EXPECT_EQ(ReadLogMessages(other.path()),
              (std::vector<std::string>{
                  "ZolServer ****ZolServer服务器****已启动或打开进程列表失败,退出程序...", kClosed}));

    // The first instance must still be running and stop normally after the refusal.
    ASSERT_TRUE(first.Signal(SIGTERM));
    EXPECT_EQ(first.Wait(), 0);
}

TEST_F(ServiceProgramTest, ProgramOfAnotherNameNeverPassesTheSingleInstanceTest) {
    ASSERT_TRUE(CopyProgram(BuiltProgram("ZolServer"), dir_.path(), "ZolServer2"));
    // No other instance runs here, so the file name alone causes the refusal. The log line is the
    // same as for a second instance and cannot tell the two cases apart.
    EXPECT_EQ(RunProgram(dir_.File("ZolServer2"), {}, {kMarker}), 0);
    EXPECT_EQ(Log(), (std::vector<std::string>{
                         "ZolServer ****ZolServer服务器****已启动或打开进程列表失败,退出程序...", kClosed}));
}

TEST_F(ServiceProgramTest, ReportsItsStatesToTheNotifySocket) {
    // Datagrams keep their boundaries, so one recv returns one report.
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = dir_.File("notify");
    // Strictly less, so that the zeroed address keeps a terminating null after the path.
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    // Bound before the program starts, so that the first report has a receiver.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    timeval tv{};
    // Whole seconds only: 2500 ms becomes 2 s. The wait must be at least 1000 ms, because a zero
    // timeout makes recv block without limit.
    tv.tv_sec = testing_support::ProcessWaitMs() / 1000;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto next = [fd] {
        char buffer[256];
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string("<none>");
    };

    // Nothing answers on port 1: start-up waits for MySQL, and the service is not ready.
    ASSERT_TRUE(testing_support::WriteFileBytes(
        dir_.File("ZolServer.ini"), "[ServerPort]\r\nPortMySQL=1\r\n[ServerIP]\r\nPD=127.0.0.1\r\n"));
    ProgramRun run;
    ASSERT_TRUE(run.Start(Exe(), {}, {kMarker, "NOTIFY_SOCKET=" + path}));
    EXPECT_EQ(next(), "STATUS=Starting");
    EXPECT_EQ(next(), "STATUS=Starting up");
    EXPECT_EQ(next(), "STATUS=Waiting for MySQL at 127.0.0.1:1");
    ASSERT_TRUE(WaitForLogMessage(dir_.path(), kStarted));
    ASSERT_TRUE(run.Signal(SIGTERM));
    // This is the very next report after the wait for MySQL, which shows that no READY=1 was sent
    // in between.
    EXPECT_EQ(next(), "STOPPING=1\nSTATUS=Stopping");
    EXPECT_EQ(next(), "STATUS=Stopped");
    EXPECT_EQ(run.Wait(), 0);
    ::close(fd);
}

TEST_F(ServiceProgramTest, InstallTwiceThenUninstallTwice) {
    TempDir units;
    const std::vector<std::string> env = {"ZOLSERVER_UNIT_DIR=" + units.path()};
    const std::string unit = units.File("ZolServer.service");

    EXPECT_EQ(RunProgram(Exe(), {"-install"}, env), 0);
    ASSERT_TRUE(std::filesystem::exists(unit));
    std::string text = ReadFileBytes(unit);
    // The closing quote and newline are part of the match, so nothing may follow the path on that
    // line.
    EXPECT_NE(text.find("ExecStart=\"" + Exe() + "\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Environment=ZOLSERVER_SERVICE_MANAGER=1\n"), std::string::npos);
    EXPECT_NE(text.find("WantedBy=multi-user.target\n"), std::string::npos);
    // read_symlink returns the stored target unresolved, so the link must hold the unit's full
    // path.
    EXPECT_EQ(std::filesystem::read_symlink(units.File("multi-user.target.wants/ZolServer.service")), unit);

    // The other prefix and letter case are the same switch. The repeated install must leave the
    // unit file byte for byte as it was.
    EXPECT_EQ(RunProgram(Exe(), {"/INSTALL"}, env), 0);
    EXPECT_EQ(ReadFileBytes(unit), text);
    EXPECT_EQ(RunProgram(Exe(), {"/uninstall"}, env), 0);
    EXPECT_FALSE(std::filesystem::exists(unit));
    // symlink_status looks at the link itself. A plain exists would follow it and, with the unit
    // gone, report a dangling link as absent.
    EXPECT_FALSE(std::filesystem::exists(
        std::filesystem::symlink_status(units.File("multi-user.target.wants/ZolServer.service"))));
    EXPECT_EQ(RunProgram(Exe(), {"-Uninstall"}, env), 0);

    // The four runs append to one log, two lines each, and the second line tells the outcomes
    // apart because every run returns zero.
    EXPECT_EQ(Log(), (std::vector<std::string>{
                         "ZolServer 准备安装服务...",
                         "ZolServer 安装服务成功...",
                         "ZolServer 准备安装服务...",
                         "ZolServer 服务已存在,退出程序...",
                         "ZolServer 准备卸载服务...",
                         "ZolServer 卸载服务成功,退出程序...",
                         "ZolServer 准备卸载服务...",
                         "ZolServer 服务不存在,退出程序...",
                     }));
}

TEST_F(ServiceProgramTest, InstallWithoutAUnitDirectoryCannotOpenTheManager) {
    // This path is never created.
    const std::vector<std::string> env = {"ZOLSERVER_UNIT_DIR=" + dir_.File("missing")};
    EXPECT_EQ(RunProgram(Exe(), {"-install"}, env), 0);
    EXPECT_EQ(RunProgram(Exe(), {"-uninstall"}, env), 0);
    // The two switches differ here: install reports that the manager cannot be opened, while
    // uninstall logs the same line as for a service that is not installed.
    EXPECT_EQ(Log(), (std::vector<std::string>{
                         "ZolServer 准备安装服务...",
                         "ZolServer 打开服务管理句柄失败,退出程序...",
                         "ZolServer 准备卸载服务...",
                         "ZolServer 服务不存在,退出程序...",
                     }));
}

}  // namespace
