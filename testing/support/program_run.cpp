#include "program_run.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "log_capture.h"
#include "temp_dir.h"

extern char** environ;

namespace testing_support {

int ProcessWaitMs() {
    const char* v = std::getenv("ZOL_TEST_WAIT_MS");
    int ms = v != nullptr ? std::atoi(v) : 0;
    return ms > 0 ? ms : 30000;
}

std::string BuiltProgram(const std::string& name) { return std::string(ZOL_BINARY_DIR) + "/" + name; }

bool CopyProgram(const std::string& program, const std::string& dir, const std::string& asName) {
    // Written beside and renamed over: a program started from this directory before may still be
    // ending, and a file that a process executes cannot be opened for writing (ETXTBSY).
    const std::string beside = dir + "." + asName + ".copy";
    std::error_code ec;
    std::filesystem::copy_file(program, beside, std::filesystem::copy_options::overwrite_existing, ec);
    if (!ec)
        std::filesystem::permissions(beside, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    if (!ec) std::filesystem::rename(beside, dir + asName, ec);
    if (ec) std::filesystem::remove(beside, ec);
    return !ec;
}

ProgramRun::~ProgramRun() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

bool ProgramRun::Start(const std::string& exe, const std::vector<std::string>& args,
                       const std::vector<std::string>& env) {
    std::vector<std::string> argStore{exe};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<std::string> envStore;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "ZOLSERVER_", 10) == 0 || std::strncmp(*e, "NOTIFY_SOCKET=", 14) == 0) continue;
        envStore.emplace_back(*e);
    }
    envStore.insert(envStore.end(), env.begin(), env.end());
    std::vector<char*> argv, envp;
    for (std::string& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    // The child starts with no signal blocked, whatever the test's threads did.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    int rc = posix_spawn(&pid_, exe.c_str(), nullptr, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    if (rc != 0) pid_ = -1;
    return rc == 0;
}

bool ProgramRun::Signal(int sig) { return pid_ > 0 && ::kill(pid_, sig) == 0; }

int ProgramRun::Wait() {
    if (pid_ <= 0) return -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ProcessWaitMs());
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
            return -1;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool ProcessEnded(pid_t pid) {
    std::string stat;
    // A stat that cannot be read is that of a process that has gone.
    if (!ReadProcFile("/proc/" + std::to_string(pid) + "/stat", stat) || stat.empty()) return true;
    const std::size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

bool ReadProcFile(const std::string& path, std::string& text) {
    text.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return true;
}

int RunProgram(const std::string& exe, const std::vector<std::string>& args,
               const std::vector<std::string>& env) {
    ProgramRun run;
    if (!run.Start(exe, args, env)) return -1;
    return run.Wait();
}

bool WithinProcessWait(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ProcessWaitMs());
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool WaitForLogMessage(const std::string& dir, const std::string& message) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ProcessWaitMs());
    while (std::chrono::steady_clock::now() < deadline) {
        std::vector<std::string> log = ReadLogMessages(dir);
        if (std::find(log.begin(), log.end(), message) != log.end()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

ServiceInstanceLock::ServiceInstanceLock() {
    fd_ = ::open("/tmp/zolserver-tests-service-instance.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
}

ServiceInstanceLock::~ServiceInstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace testing_support
