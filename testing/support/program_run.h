// Runs a built program as a child process in a directory of its own, and reads its log there.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace testing_support {

// How long a test waits for a child to log a line or to end, in milliseconds: ZOL_TEST_WAIT_MS,
// 30000 by default.
int ProcessWaitMs();

// The path of a program built beside the tests (ZOL_BINARY_DIR).
std::string BuiltProgram(const std::string& name);

// Copies `program` into `dir` as `asName` (executable); the copy's directory is then its program
// directory.
bool CopyProgram(const std::string& program, const std::string& dir, const std::string& asName);

class ProgramRun {
public:
    ProgramRun() = default;
    ~ProgramRun();
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;

    // Starts `exe` with `args`. The environment is the test's without the service variables
    // (ZOLSERVER_*, NOTIFY_SOCKET), plus `env` ("NAME=value").
    bool Start(const std::string& exe, const std::vector<std::string>& args,
               const std::vector<std::string>& env);
    bool Signal(int sig);
    // The exit code, or -1 when the child did not end within the wait (it is then killed), or
    // 128 + signal when a signal ended it.
    int Wait();
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// True when process `pid` is gone, or has ended and waits to be reaped.
bool ProcessEnded(pid_t pid);

// Reads a file of /proc into `text`: false when it cannot be opened or read, as when its process
// ends meanwhile (ENOENT, ESRCH). Read through the system's calls: a stream would throw there.
bool ReadProcFile(const std::string& path, std::string& text);

// Runs `exe` with `args` to its end and returns its exit code as Wait does.
int RunProgram(const std::string& exe, const std::vector<std::string>& args,
               const std::vector<std::string>& env);

// Polls `done` every 20 ms within the wait: true as soon as it holds.
bool WithinProcessWait(const std::function<bool()>& done);

// Waits until the log of `dir` holds `message` (UTF-8, without the time prefix).
bool WaitForLogMessage(const std::string& dir, const std::string& message);

// Held by every test that runs a ZolServer program (even for -install): the single-instance
// test of a running service counts every process of that name on the machine, so such tests
// must not overlap. Held too by a test that runs the start-up in-process, since a start marks
// every device offline. Take it once per test; it is not re-entrant within a process.
class ServiceInstanceLock {
public:
    ServiceInstanceLock();
    ~ServiceInstanceLock();
    ServiceInstanceLock(const ServiceInstanceLock&) = delete;
    ServiceInstanceLock& operator=(const ServiceInstanceLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace testing_support
