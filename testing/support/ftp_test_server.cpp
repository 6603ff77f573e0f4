/*
 * Runs the Python FTP server as a child process controlled through two pipes. Start spawns it,
 * reads the port and root it prints on stdout, and keeps only the write end of its stdin. Stop
 * closes that end to make the server exit, then reaps it. Start calls Stop first and again after a
 * failed announcement, so an object holds at most one child.
 */
#include "ftp_test_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "program_run.h"

extern char** environ;

namespace testing_support {

namespace {

constexpr int kStopTimeoutMs = 5000;

// Reads stdout of the server up to the "root=" line; the "port=" line comes first.
bool ReadAnnouncement(int fd, int& port, std::string& root) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ProcessWaitMs());
    // A read can end in the middle of the path, so the marker alone is not enough and the text
    // must also end in a newline. Empty text never reaches back(), because the find fails first.
    while (text.find("\nroot=") == std::string::npos || text.back() != '\n') {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buf[256];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        text.append(buf, static_cast<size_t>(n));
    }
    const size_t p = text.find("port=");
    const size_t r = text.find("\nroot=");
    if (p == std::string::npos) return false;
    // For "port=2121\nroot=/tmp/x\n", p is 0 and r is 9: the port is read from offset 5 and the
    // root from offset 15 up to its newline.
    port = std::atoi(text.c_str() + p + 5);
    root = text.substr(r + 6, text.find('\n', r + 6) - (r + 6));
    return port > 0 && !root.empty();
}

}  // namespace

bool FtpTestServer::Start(const std::vector<std::string>& args) {
    Stop();
    int in[2];
    int out[2];
    // Close-on-exec keeps the parent's ends out of the child, while dup2 gives it plain copies as
    // 0 and 1. A child holding the write end of its own stdin would never see end of file.
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);

    const std::string script = std::string(ZOL_SOURCE_DIR) + "/testing/ftpd";
    std::vector<std::string> argvText{"/usr/bin/python3", script};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);

    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    // With the parent's copy closed, a server that dies early shows as end of file on out[0]
    // rather than a wait to the deadline.
    close(out[1]);
    if (rc != 0) {
        pid_ = -1;
        close(in[1]);
        close(out[0]);
        return false;
    }
    stdinFd_ = in[1];
    const bool ok = ReadAnnouncement(out[0], port_, root_);
    close(out[0]);
    if (!ok) Stop();
    return ok;
}

void FtpTestServer::Stop() {
    if (stdinFd_ >= 0) {
        close(stdinFd_);
        stdinFd_ = -1;
    }
    if (pid_ > 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopTimeoutMs);
        int status = 0;
        // waitpid gives 0 while the child still runs. After SIGKILL the blocking call reaps it, so
        // no zombie stays behind.
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid_ = -1;
    }
    port_ = 0;
}

}  // namespace testing_support
