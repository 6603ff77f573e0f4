/*
 * Lays out a program directory, runs the service in it as a child process and follows it through
 * its log. Launch does the preparation for both ways of running: Start then polls the log until
 * the start-up is decided, while RunToItsEnd waits for the process to end. The directory and the
 * held ports stay with the object across restarts, but the definitions, the ini and the program
 * copy are written anew each time. DeviceClient is independent of that and needs only a port to
 * connect to.
 */
#include "running_service.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "loopback_pair.h"
#include "platform/codepage.h"
#include "platform/socket.h"
#include "test_mariadb.h"

namespace testing_support {

namespace {

// Start compares these texts with whole log messages, so they must match the program's wording to
// the last character.
constexpr const char* kStartupDone = "ZolServer 服务器程序启动初始化操作正常，服务器可以开始正常工作...";
constexpr const char* kStartupDoneWithProblems =
    "ZolServer 服务器程序在进行启动初始化操作中出现异常情况可能导致服务器工作不能正常进行("
    "具体异常情况请查阅前面所列日志内容)...";
// Lines after which the program does not go on.
constexpr const char* kEndLines[] = {
    "ZolServer 服务启动失败,退出程序...",
    "ZolServer ****ZolServer服务器****已启动或打开进程列表失败,退出程序...",
    "ZolServer 服务关闭...",
};

}  // namespace

// The braces follow the field order of ServicePorts, and ports_ is declared after the four held
// ports, so it reads them once they are constructed.
HeldServicePorts::HeldServicePorts()
    : ports_{webClient_.port(), netDevice_.port(), kt310_.port(), stb_.port()} {}

bool CopyShippedDefinitions(const std::string& dir) {
    for (const char* name : {"ZolServer_scpi_prj.ini", "ZolServer_scpi_cmd.ini"}) {
        // The name is appended as it is, so `dir` must end with a slash.
        if (!WriteFileBytes(dir + name, ReadFileBytes(std::string(ZOL_SOURCE_DIR) + "/config/" + name)))
            return false;
    }
    return true;
}

std::string ServiceIniText(const std::string& mysqlHost, unsigned mysqlPort, const std::string& user,
                           const std::string& password, const ServicePorts& p,
                           const std::string& serverIpKeys, const std::string& serverPortLines,
                           const std::string& gisSourceLines) {
    // The added lines are put in unchanged, so each must bring its own CR LF, or the next key or
    // section header would run into it. QV is 1 only when there are GIS source lines, and their
    // section then follows it.
    return "[ServerPort]\r\n" + serverPortLines + "PortZolWebClient=" + std::to_string(p.webClient) +
           "\r\nPortZolNetDevice=" + std::to_string(p.netDevice) +
           "\r\nPortKT310=" + std::to_string(p.kt310) + "\r\nPortSTB=" + std::to_string(p.stb) +
           "\r\nPortMySQL=" + std::to_string(mysqlPort) + "\r\n[ServerIP]\r\nPD=" + mysqlHost +
           "\r\nUserNameMySQL=" + user + "\r\nPassWordMySQL=" + password + "\r\n" + serverIpKeys +
           "[Customization]\r\nQV=" +
           (gisSourceLines.empty() ? "0\r\n" : "1\r\n[OracleDataBase]\r\n" + gisSourceLines);
}

namespace {

bool Contains(const std::vector<std::string>& log, const std::string& line) {
    return std::find(log.begin(), log.end(), line) != log.end();
}

}  // namespace

RunningService::~RunningService() {
    // Stopping first lets the log shown below include the shutdown, and the child is dealt with
    // before its directory is removed.
    Stop();
    // A case that failed beside the service shows what it logged: its directory goes with it.
    if (::testing::Test::HasFailure()) ShowLogEnd();
}

void RunningService::ShowLogEnd(int lines) const {
    if (dir_.path().empty()) return;
    const std::string text = platform::GbkToUtf8Lossy(ReadFileBytes(dir_.File("ZolServerLOG.txt")));
    std::size_t from = text.size();
    // Steps back one newline more than `lines`, because the last line has a newline of its own.
    // With lines = 1 and "a\nb\n", `from` goes from 4 to 3 to 1, which leaves "\nb\n". Reaching 0
    // ends the loop before `from - 1` could wrap around.
    for (int counted = 0; counted <= lines && from != 0; ++counted) {
        const std::size_t end = text.rfind('\n', from - 1);
        from = end == std::string::npos ? 0 : end;
    }
    std::fprintf(stderr, "-- the end of the service's log:\n%s\n", text.substr(from).c_str());
}

// Writes to *why without a check, so callers must pass a valid pointer.
bool RunningService::Launch(std::string* why, const std::string& serverPortLines) {
    const zoltest::MariaDbServer* server = database_ ? &*database_ : zoltest::TestMariaDb(why);
    if (server == nullptr) return false;
    // Chosen once only, which is what keeps the ports the same after a stop or a kill.
    if (!held_) held_.emplace();
    if (!held_->ok()) {
        *why = "cannot hold four ports for the service";
        return false;
    }
    ports_ = held_->ports();
    // A log left from the run before would still hold its start-up line, and Start would take the
    // new program for ready at once.
    std::remove(dir_.File("ZolServerLOG.txt").c_str());
    if (!CopyProgram(BuiltProgram("ZolServer"), dir_.path(), programName_) ||
        !WriteFileBytes(dir_.File("ZolServer.ini"),
                        ServiceIniText(server->host, server->port, server->user, server->password, ports_,
                                       serverIpKeys_, serverPortLines, gisSourceLines_))) {
        *why = "cannot prepare the program directory " + dir_.path();
        return false;
    }
    if (!CopyShippedDefinitions(dir_.path())) {
        *why = "cannot copy the command definition files into " + dir_.path();
        return false;
    }
    // A copy, so that the variable added here does not pile up in environment_ with each start.
    std::vector<std::string> environment = environment_;
    environment.push_back("ZOLSERVER_SERVICE_MANAGER=1");
    if (!run_.Start(dir_.File(programName_), {}, environment)) {
        *why = "cannot start " + dir_.File(programName_);
        return false;
    }
    return true;
}

int RunningService::RunToItsEnd(std::string* why) {
    std::string ignored;
    if (!Launch(why != nullptr ? why : &ignored, std::string())) return -2;
    return run_.Wait();
}

bool RunningService::Start(std::string* why) { return Start(why, std::string()); }

// Each round looks first for a finished start-up, then for a line that ends the program, and last
// at the process and the deadline, so a reason found in the log wins over the general one.
// `serverPortLines` hold for this start alone, as the ini is rewritten each time.
bool RunningService::Start(std::string* why, const std::string& serverPortLines) {
    std::string ignored;
    if (why == nullptr) why = &ignored;
    if (!Launch(why, serverPortLines)) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ProcessWaitMs());
    for (;;) {
        const std::vector<std::string> log = Log();
        // A start-up with problems also counts as started, unless one of the log's lines reports a
        // failed listener.
        if (Contains(log, kStartupDone) || Contains(log, kStartupDoneWithProblems)) {
            // The ports are held for it: a listener that failed is the service's fault.
            for (const std::string& line : log) {
                if (line.find("监听失败...") != std::string::npos) {
                    *why = line;
                    Stop();
                    return false;
                }
            }
            return true;
        }
        for (const char* end : kEndLines) {
            if (Contains(log, end)) {
                *why = std::string("the program ended at start: ") + end;
                Stop();
                return false;
            }
        }
        if (ProcessEnded(run_.pid()) || std::chrono::steady_clock::now() > deadline) {
            *why = log.empty() ? "the program wrote no log"
                               : "the start-up did not end; last line: " + log.back();
            Stop();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool RunningService::Stop() {
    if (run_.pid() <= 0) return true;
    run_.Signal(SIGTERM);
    // A program that SIGTERM itself ends gives 128 + 15 = 143, and one that outlasts the wait
    // gives -1; both count as a failed stop.
    return run_.Wait() == 0;
}

bool RunningService::Kill() {
    if (run_.pid() <= 0) return false;
    run_.Signal(SIGKILL);
    // Expects 128 + 9 = 137; a program that had already ended by itself gives its own exit code,
    // and so false.
    return run_.Wait() == 128 + SIGKILL;
}

std::vector<std::string> RunningService::Log() const { return ReadLogMessages(dir_.path()); }

bool RunningService::Logged(const std::string& part) const {
    for (const std::string& m : Log()) {
        if (m.find(part) != std::string::npos) return true;
    }
    return false;
}

bool DeviceClient::Connect(std::uint16_t port) {
    // Drops an earlier connection, so one client can connect again.
    Close();
    fd_ = platform::ConnectWithTimeout("127.0.0.1", port, ProcessWaitMs());
    return fd_ >= 0;
}

bool DeviceClient::Write(const std::string& bytes) { return fd_ >= 0 && WriteAllBytes(fd_, bytes); }

std::string DeviceClient::Read(std::size_t count) {
    return fd_ >= 0 ? ReadBytes(fd_, count, ProcessWaitMs()) : std::string();
}

std::string DeviceClient::Ask(const std::string& line, std::size_t answerBytes) {
    // Sets a failed write apart from an answer that never came, which reads as an empty string.
    if (!Write(line + "\r\n")) return "<not sent>";
    return Read(answerBytes);
}

bool DeviceClient::BytesWaiting() {
    pollfd p{fd_, POLLIN, 0};
    // poll also returns 1 for an error or a hang-up alone, hence the look at POLLIN.
    return fd_ >= 0 && ::poll(&p, 1, ProcessWaitMs()) == 1 && (p.revents & POLLIN) != 0;
}

bool DeviceClient::ClosedByService() { return ClosedByPeer(fd_, ProcessWaitMs()); }

void DeviceClient::Close() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second Close, such as the destructor's, do nothing instead of closing a number that
    // may since belong to another descriptor.
    fd_ = -1;
}

}  // namespace testing_support
