#include "own_mariadb.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "program_run.h"

namespace testing_support {

namespace {

const std::string kLauncher = std::string(ZOL_SOURCE_DIR) + "/testing/mariadb";

pid_t ReadPid(const std::string& path) {
    std::ifstream in(path);
    long pid = -1;
    in >> pid;
    return in ? static_cast<pid_t>(pid) : -1;
}

// Runs the launcher to its end, however long a first start takes; its lines go to a file of `dir`.
// The arguments are the test's own paths and numbers.
int RunLauncher(const std::string& dir, const std::vector<std::string>& args) {
    std::string command = "'" + kLauncher + "'";
    for (const std::string& a : args) command += " '" + a + "'";
    command += " >>'" + dir + "/launcher.log' 2>&1";
    return std::system(command.c_str());
}

}  // namespace

OwnMariaDb::~OwnMariaDb() {
    if (paused_) Resume();
    RunLauncher(dir_, {"stop", dir_});
}

bool OwnMariaDb::Launch(const std::vector<std::string>& options, std::string* why) {
    std::vector<std::string> args = {"start", dir_};
    args.insert(args.end(), options.begin(), options.end());
    std::filesystem::create_directories(dir_);
    if (RunLauncher(dir_, args) != 0) {
        *why = "testing/mariadb start " + dir_ + " failed (see launcher.log there)";
        return false;
    }
    pid_ = ReadPid(dir_ + "/mariadbd.pid");
    if (pid_ <= 0) {
        *why = "testing/mariadb left no pid file in " + dir_;
        return false;
    }
    server_ = zoltest::MariaDbServer{};
    if (!zoltest::ReadMariaDbEnvFile(dir_ + "/env", server_, *why)) return false;
    if (server_.port != port_.port()) {
        *why = "the server runs on port " + std::to_string(server_.port) + ", not on its held port " +
               std::to_string(port_.port());
        return false;
    }
    return true;
}

bool OwnMariaDb::Start(std::string* why) {
    if (!port_.ok()) {
        *why = "cannot hold a port for the server";
        return false;
    }
    return Launch({"--fresh", "--port", std::to_string(port_.port())}, why);
}

bool OwnMariaDb::Restart(std::string* why) { return Launch({"--port", std::to_string(port_.port())}, why); }

bool OwnMariaDb::Pause() {
    if (pid_ <= 0 || kill(pid_, SIGSTOP) != 0) return false;
    paused_ = true;
    return true;
}

bool OwnMariaDb::Resume() {
    if (pid_ <= 0 || kill(pid_, SIGCONT) != 0) return false;
    paused_ = false;
    return true;
}

bool OwnMariaDb::Kill() {
    if (pid_ <= 0 || kill(pid_, SIGKILL) != 0) return false;
    paused_ = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ProcessWaitMs());
    while (!ProcessEnded(pid_)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    return true;
}

MYSQL* OwnMariaDb::ConnectAdmin(const std::string& database) const {
    return zoltest::ConnectAdmin(server_, database);
}

bool OwnMariaDb::Run(const std::string& sql, std::string* error) const {
    MYSQL* admin = ConnectAdmin("zol");
    if (admin == nullptr) {
        if (error != nullptr) *error = "no connection";
        return false;
    }
    const bool ok = zoltest::RunSql(admin, sql, error);
    mysql_close(admin);
    return ok;
}

std::vector<std::string> OwnMariaDb::Column(const std::string& sql) const {
    MYSQL* admin = ConnectAdmin("zol");
    if (admin == nullptr) return {};
    std::vector<std::string> rows = zoltest::QueryColumn(admin, sql);
    mysql_close(admin);
    return rows;
}

}  // namespace testing_support
