/*
 * Tests three parts of the program's frame: the switch parser, the install and uninstall
 * functions, and the built program itself. The parser and the install functions are called in the
 * test's own process, the latter with a temporary unit directory and a shell script in place of
 * systemctl, so the result is read from the unit file and the script's call record. The program is
 * forked and executed as a child, and judged by its exit code, its log on standard error and the
 * datagrams it sends to a notify socket. Both fixtures own a temporary directory, so no test sees
 * files left by another.
 */
#include "relay_service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "loopback_test_util.h"

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as an empty string. Tests rely on this: an empty call record
// means that the systemctl script never ran.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct TempDir {
    fs::path path;
    TempDir() {
        // A writable array, not a pointer to a literal, because mkdtemp replaces the six X's in
        // place.
        char name[] = "/tmp/pontrel_svc_XXXXXX";
        path = mkdtemp(name);
    }
    ~TempDir() { fs::remove_all(path); }
};

struct SwitchCase {
    std::vector<std::string> args;
    RelaySwitch expected;
};

TEST(RelaySwitchTest, OnlyAWholeSwitchInAnyCaseCounts) {
    const SwitchCase cases[] = {
        {{}, RelaySwitch::Run},
        {{"-install"}, RelaySwitch::Install},
        {{"-INSTALL"}, RelaySwitch::Install},
        {{"/Install"}, RelaySwitch::Install},
        {{"-uninstall"}, RelaySwitch::Uninstall},
        {{"/UnInstall"}, RelaySwitch::Uninstall},
        {{"-install "}, RelaySwitch::Run},
        {{"-install", "x"}, RelaySwitch::Run},
        {{"install"}, RelaySwitch::Run},
        {{"-instal"}, RelaySwitch::Run},
    };
    for (const auto& c : cases) {
        // The program name takes place 0, so the case without arguments is called with argc 1. No
        // null pointer follows the last argument: the parser has to stop at argc.
        std::vector<char*> argv{const_cast<char*>("Pontrel")};
        for (const auto& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
        EXPECT_EQ(ParseRelaySwitch(static_cast<int>(argv.size()), argv.data()), c.expected)
            << (c.args.empty() ? "(none)" : c.args[0]);
    }
}

class ServiceInstall : public ::testing::Test {
protected:
    void SetUp() override {
        paths.unitDir = dir.path.string();
        // A stand-in for systemctl that records how it was called.
        paths.systemctl = (dir.path / "systemctl").string();
        // The temporary stream is closed at the end of the statement, so the script is complete on
        // disk before it runs. Each call appends its arguments as one line, which makes the record
        // show both the commands and their order.
        std::ofstream(paths.systemctl)
            << "#!/bin/sh\necho \"$@\" >> " << (dir.path / "calls").string() << "\n";
        // A file made by ofstream has no execute permission, and without it the script could not
        // be started.
        fs::permissions(paths.systemctl, fs::perms::owner_all);
        // The blank needs the quotes around the path in the unit, and the percent sign needs
        // doubling, since systemd reads a single one as the start of a specifier.
        paths.program = "/opt/relay 100%/Pontrel";
    }
    std::string Calls() { return ReadFile(dir.path / "calls"); }
    fs::path Unit() { return dir.path / "Pontrel.service"; }
    TempDir dir;
    RelayServicePaths paths;
};

// Ties the unit to what the program expects at run time: the environment line is the marker that
// the service tests below set by hand, and Type=notify makes systemd wait for the READY=1 report
// they look for.
TEST_F(ServiceInstall, WritesAndEnablesAUnitThatMarksTheServiceStart) {
    ASSERT_EQ(InstallRelayService(paths), 1);
    std::string unit = ReadFile(Unit());
    EXPECT_NE(unit.find("ExecStart=\"/opt/relay 100%%/Pontrel\"\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("Environment=PONTREL_SERVICE=1\n"), std::string::npos);
    EXPECT_NE(unit.find("Type=notify\n"), std::string::npos);
    EXPECT_EQ(Calls(), "daemon-reload\nenable Pontrel.service\n");
}

struct ProgramPathCase {
    // Becomes the last part of the test's name, where GoogleTest accepts only letters, digits and
    // underscores.
    const char* name;
    std::string program;
    std::string execStart;  // empty: the install is refused
};

class ServiceInstallPaths : public ServiceInstall, public ::testing::WithParamInterface<ProgramPathCase> {};

// The unit is a text that systemd interprets: a path must reach ExecStart as it is, or not at all.
TEST_P(ServiceInstallPaths, TheProgramPathReachesExecStartUnchangedOrTheInstallIsRefused) {
    const ProgramPathCase& c = GetParam();
    paths.program = c.program;
    // A refusal has to come before any effect: no unit file is left and systemctl is not called
    // even once.
    if (c.execStart.empty()) {
        EXPECT_EQ(InstallRelayService(paths), 0);
        EXPECT_FALSE(fs::exists(Unit()));
        EXPECT_EQ(Calls(), "");
        return;
    }
    ASSERT_EQ(InstallRelayService(paths), 1);
    std::string unit = ReadFile(Unit());
    // The line ends on both sides make this a match of the whole line, so neither a longer path
    // nor another key ending in the same text passes.
    EXPECT_NE(unit.find("\nExecStart=" + c.execStart + "\n"), std::string::npos) << unit;
}

// In the quotes of ExecStart, a dollar sign is doubled and a quote or backslash gets a backslash
// before it: a"b\c becomes a\"b\\c. A line end has no such form here; written as it is, it would
// begin a second directive, as the ExecStartPre text in that case shows.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServiceInstallPaths,
    ::testing::Values(ProgramPathCase{"dollar", "/opt/$HOME/Pontrel", "\"/opt/$$HOME/Pontrel\""},
                      ProgramPathCase{"quote_and_backslash", "/opt/a\"b\\c/Pontrel",
                                      "\"/opt/a\\\"b\\\\c/Pontrel\""},
                      ProgramPathCase{"line_end", "/opt/relay\nExecStartPre=/bin/sh -c evil", ""},
                      ProgramPathCase{"tab", "/opt/relay\t/Pontrel", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServiceInstall, InstallingAgainChangesNothing) {
    // The text is no valid unit, so a rewrite would show. The file's presence alone counts as
    // registered.
    std::ofstream(Unit()) << "kept\n";
    EXPECT_EQ(InstallRelayService(paths), 1);
    EXPECT_EQ(ReadFile(Unit()), "kept\n");
    EXPECT_EQ(Calls(), "");
}

TEST_F(ServiceInstall, UninstallStopsDisablesAndRemovesTheUnit) {
    ASSERT_EQ(InstallRelayService(paths), 1);
    // Drops the lines of the install, so that the next comparison sees the calls of the uninstall
    // alone.
    fs::remove(dir.path / "calls");
    EXPECT_EQ(UninstallRelayService(paths), 1);
    EXPECT_FALSE(fs::exists(Unit()));
    EXPECT_EQ(Calls(), "stop Pontrel.service\ndisable Pontrel.service\ndaemon-reload\n");
    fs::remove(dir.path / "calls");
    // With the unit gone, a second uninstall still succeeds, and does so without calling
    // systemctl.
    EXPECT_EQ(UninstallRelayService(paths), 1);
    EXPECT_EQ(Calls(), "");
}

TEST_F(ServiceInstall, AMissingUnitDirectoryFails) {
    paths.unitDir = (dir.path / "none").string();
    EXPECT_EQ(InstallRelayService(paths), 0);
}

TEST_F(ServiceInstall, AnEnableThatFailsLeavesNoUnit) {
    // Writing over the script keeps its execute permission. Only enable fails and daemon-reload
    // succeeds, so the install gets as far as its last call and must still leave no unit.
    std::ofstream(paths.systemctl) << "#!/bin/sh\n[ \"$1\" = enable ] && exit 1\nexit 0\n";
    EXPECT_EQ(InstallRelayService(paths), 0);
    EXPECT_FALSE(fs::exists(Unit()));
}

// The built program, run from a directory of its own with its own Pontrel.ini.
class Program : public ::testing::Test {
protected:
    void SetUp() override {
        fs::copy_file(fs::path(PONTREL_BINARY_DIR) / "Pontrel", dir.path / "Pontrel");
        log = dir.path / "stderr";
    }
    // The child is killed and reaped before the members are destroyed, so it no longer runs when
    // its directory is removed. After a successful Wait the pid is -1 and nothing is signalled.
    void TearDown() override {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    void WriteIni(uint16_t port) {
        std::ofstream(dir.path / "Pontrel.ini") << "[Pontrel]\nPort=" << port << "\n";
    }
    // The child gets only the variables listed here, not the test's own environment, so a service
    // marker or notify socket around the test run cannot change the outcome. Its standard error
    // goes to the log file.
    void Start(const std::vector<std::string>& env) {
        pid = ::fork();
        if (pid == 0) {
            int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 2);
            std::vector<std::string> all = env;
            all.push_back("PONTREL_LOG_STDERR=1");
            if (const char* options = getenv("ASAN_OPTIONS"))
                all.push_back(std::string("ASAN_OPTIONS=") + options);
            // These pointers lead into the strings of the other vector, so they are taken after
            // its last push_back; a later growth could move the strings.
            std::vector<char*> envp;
            for (auto& e : all) envp.push_back(e.data());
            envp.push_back(nullptr);
            std::string program = (dir.path / "Pontrel").string();
            char* argv[] = {program.data(), nullptr};
            // Run from elsewhere: the ini is found beside the program, not in the current directory.
            if (::chdir("/") != 0) _exit(126);
            ::execve(program.c_str(), argv, envp.data());
            // _exit keeps a child that could not start the program from going on as a second copy
            // of the test run. 126 and 127 tell a failed chdir from a failed exec.
            _exit(127);
        }
    }
    // The exit code, or -1 when the program did not end in time.
    int Wait(int timeoutMs = loopback::kWaitMs) {
        int status = 0;
        // WNOHANG makes each look return at once, and the look that reaps the child also fills in
        // the status. After a time-out the pid stays set, so TearDown still ends the child.
        bool ended = loopback::WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, timeoutMs);
        if (!ended) return -1;
        pid = -1;
        // A death by signal cannot pass for an exit code of 0 or 1: SIGSEGV, 11, gives 139.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    bool Listening(uint16_t port) {
        return loopback::WaitFor([&] {
            int fd = loopback::Connect(port);
            if (fd < 0) return false;
            ::close(fd);
            return true;
        });
    }
    // A port held for the program until the test ends.
    uint16_t HeldPort() {
        // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
        // return one.
        EXPECT_NE(held.port(), 0);
        return held.port();
    }
    std::string Log() { return ReadFile(log); }
    // True when the lines appear in the log in this order.
    bool InOrder(const std::vector<std::string>& lines) {
        std::string text = Log();
        size_t at = 0;
        for (const auto& line : lines) {
            // Each search begins behind the previous match. Other text may stand between the
            // lines, but one occurrence cannot serve for two of them.
            at = text.find(line, at);
            if (at == std::string::npos) return false;
            at += line.size();
        }
        return true;
    }

    TempDir dir;
    fs::path log;
    pid_t pid = -1;
    loopback::HeldPort held;
};

TEST_F(Program, WithoutTheServiceManagerItRunsInItsOwnProcessUntilStopped) {
    uint16_t port = HeldPort();
    WriteIni(port);
    Start({});
    // Waiting for the port comes before the signal: a SIGTERM that arrived before the program
    // handles it would end the process, and Wait would give 143.
    ASSERT_TRUE(Listening(port));
    ::kill(pid, SIGTERM);
    EXPECT_EQ(Wait(), 0);
    EXPECT_NE(Log().find("Pontrel: StartServiceCtrlDispatcher FAILED with error code 1063!\n"),
              std::string::npos);
}

TEST_F(Program, APortInUseEndsItWithAFailureAfterTheLogLine) {
    uint16_t port = 0;
    // This listener stays open until the program has ended, so the program cannot get the port.
    int holder = loopback::Listen(port);
    WriteIni(port);
    Start({});
    EXPECT_EQ(Wait(), 1);
    EXPECT_TRUE(InOrder(
        {"StartServiceCtrlDispatcher FAILED with error code 1063!",
         "Service start Failed！ Please make sure the port[" + std::to_string(port) + "] is not inuse!"}))
        << Log();
    ::close(holder);
}

// A stand-in for systemd's notify socket.
struct NotifySocket {
    int fd = -1;
    std::string path;
    explicit NotifySocket(const fs::path& where) : path((where / "notify").string()) {
        // Datagrams keep their borders, so one receive yields exactly one report.
        fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ~NotifySocket() { ::close(fd); }
    // Gives "(none)" on a time-out, an error or an empty datagram. With a wait of 0 it takes only
    // what has already arrived.
    std::string Next(int waitMs = loopback::kWaitMs) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, waitMs) != 1) return "(none)";
        char buffer[256];
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "(none)";
    }
};

TEST_F(Program, AsAServiceItReportsReadyAndStoppingAndLogsStartAndStop) {
    uint16_t port = HeldPort();
    WriteIni(port);
    // Bound before the program starts, so that its first report finds a receiver.
    NotifySocket notify(dir.path);
    Start({"PONTREL_SERVICE=1", "NOTIFY_SOCKET=" + notify.path});
    EXPECT_EQ(notify.Next(), "STATUS=Starting");
    // Ready is told only when the listener takes connections.
    EXPECT_EQ(notify.Next(), "READY=1\nSTATUS=Listening on port " + std::to_string(port));
    ASSERT_TRUE(Listening(port));
    ::kill(pid, SIGTERM);
    EXPECT_EQ(notify.Next(), "STOPPING=1");
    EXPECT_EQ(Wait(), 0);
    EXPECT_TRUE(InOrder({"Service started.", "Service stopped."})) << Log();
    EXPECT_EQ(Log().find("StartServiceCtrlDispatcher"), std::string::npos);
}

TEST_F(Program, AsAServiceAPortInUseStillPassesThroughStartedAndStopped) {
    uint16_t port = 0;
    int holder = loopback::Listen(port);
    WriteIni(port);
    NotifySocket notify(dir.path);
    Start({"PONTREL_SERVICE=1", "NOTIFY_SOCKET=" + notify.path});
    EXPECT_EQ(Wait(), 1);
    // The service manager never hears "ready", so it counts the start as failed. The program has
    // ended: every report it made is in the socket.
    std::vector<std::string> reports;
    for (std::string r = notify.Next(0); r != "(none)"; r = notify.Next(0)) reports.push_back(r);
    // Equality also rules out STOPPING=1, although the log does say that the service stopped.
    EXPECT_EQ(reports, std::vector<std::string>{"STATUS=Starting"}) << Log();
    EXPECT_TRUE(InOrder(
        {"Service started.",
         "Service start Failed！ Please make sure the port[" + std::to_string(port) + "] is not inuse!",
         "Service stopped."}))
        << Log();
    ::close(holder);
}

}  // namespace
