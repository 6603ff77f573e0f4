// The test helpers' own checks: what they read of other processes holds while those end.
#include "program_run.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "temp_dir.h"

namespace {

// A process that is not the test's child, as a daemon the tests start is not: another parent
// reaps it the moment it ends, so its /proc entry can go between the open and the read of its stat.
class Grandchild {
public:
    Grandchild() {
        int pipe[2];
        if (::pipe(pipe) != 0) return;
        reaper_ = ::fork();
        if (reaper_ == 0) {
            const pid_t child = ::fork();
            if (child == 0) {
                for (;;) ::pause();
            }
            ssize_t written = ::write(pipe[1], &child, sizeof child);
            ::waitpid(child, nullptr, 0);
            ::_exit(written == sizeof child ? 0 : 1);
        }
        if (::read(pipe[0], &pid_, sizeof pid_) != sizeof pid_) pid_ = -1;
        ::close(pipe[0]);
        ::close(pipe[1]);
    }
    ~Grandchild() {
        // Once killed, its number may be another process's.
        if (pid_ > 0 && !killed_) ::kill(pid_, SIGKILL);
        if (reaper_ > 0) ::waitpid(reaper_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }
    bool Kill() {
        killed_ = ::kill(pid_, SIGKILL) == 0;
        return killed_;
    }

private:
    pid_t reaper_ = -1;
    pid_t pid_ = -1;
    bool killed_ = false;
};

TEST(ProcessEnded, AProcessThatIsReapedWhileItsStatIsReadHasEnded) {
    // One kill in a few makes the read of the stat fail with ESRCH; two hundred meet it for sure.
    for (int i = 0; i < 200; ++i) {
        Grandchild process;
        ASSERT_GT(process.pid(), 0);
        EXPECT_FALSE(testing_support::ProcessEnded(process.pid()));
        ASSERT_TRUE(process.Kill());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        bool ended = false;
        while (!ended && std::chrono::steady_clock::now() < deadline)
            ended = testing_support::ProcessEnded(process.pid());
        ASSERT_TRUE(ended) << i;
    }
}

// A service started again in its directory finds the last one's program file there, and that
// process may still be ending: the copy must not need to open the running file for writing.
TEST(CopyProgram, ReplacesAProgramThatIsStillRunning) {
    testing_support::TempDir dir;
    ASSERT_TRUE(testing_support::CopyProgram("/bin/sleep", dir.path(), "runner"));
    testing_support::ProgramRun running;
    ASSERT_TRUE(running.Start(dir.File("runner"), {"30"}, {}));
    // Once it has executed the file, an open for writing fails with ETXTBSY.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const std::string exeLink = "/proc/" + std::to_string(running.pid()) + "/exe";
    for (std::error_code ec; std::chrono::steady_clock::now() < deadline;)
        if (std::filesystem::read_symlink(exeLink, ec) == dir.File("runner")) break;
    ASSERT_FALSE(std::ofstream(dir.File("runner"), std::ios::binary | std::ios::app).is_open());
    ASSERT_TRUE(testing_support::CopyProgram("/bin/true", dir.path(), "runner"));
    std::ifstream copied(dir.File("runner"), std::ios::binary), original("/bin/true", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copied), {}),
              std::string(std::istreambuf_iterator<char>(original), {}));
    EXPECT_EQ(testing_support::RunProgram(dir.File("runner"), {}, {}), 0);
    running.Signal(SIGKILL);
    running.Wait();
}

}  // namespace
