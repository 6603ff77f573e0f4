#include "service/service_host.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "program_directory.h"
#include "program_run.h"
#include "temp_dir.h"

namespace {

using testing_support::TempDir;
using testing_support::WaitForLogMessage;

TEST(ServiceHostTest, CommandSwitchIsTheWholeRestOfTheCommandLine) {
    struct Case {
        std::vector<std::string> args;
        CommandSwitch expected;
    };
    const Case cases[] = {
        {{"-install"}, CommandSwitch::Install},
        {{"/install"}, CommandSwitch::Install},
        {{"-INSTALL"}, CommandSwitch::Install},
        {{"/Install"}, CommandSwitch::Install},
        {{"  -install"}, CommandSwitch::Install},
        {{"", "-install"}, CommandSwitch::Install},
        {{"-uninstall"}, CommandSwitch::Uninstall},
        {{"/UnInstall"}, CommandSwitch::Uninstall},
        {{"-install "}, CommandSwitch::Run},
        {{"-install", "x"}, CommandSwitch::Run},
        {{"-install", ""}, CommandSwitch::Run},
        {{"install"}, CommandSwitch::Run},
        {{"--install"}, CommandSwitch::Run},
        {{"-ınstall"}, CommandSwitch::Run},  // only A-Z fold
        {{}, CommandSwitch::Run},
    };
    for (const Case& c : cases) {
        std::vector<std::string> store{"ZolServer"};
        store.insert(store.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        for (std::string& s : store) argv.push_back(s.data());
        argv.push_back(nullptr);
        EXPECT_EQ(ParseCommandSwitch(static_cast<int>(store.size()), argv.data()), c.expected)
            << (c.args.empty() ? std::string("(none)") : c.args[0]);
    }
}

// The main loop, in this process: unknown messages are dropped with their payloads, and WM_QUIT
// ends the loop.
TEST(MainLoopTest, DropsUntakenMessagesAndEndsOnQuit) {
    TempDir dir;
    testing_support::ProgramDirectory programDirectory(dir.path());
    // An earlier test in this process may have left its own thread id here.
    g_mainThreadId.store(0);
    std::thread loop(RunMainMessageLoop);
    while (g_mainThreadId.load() == 0) std::this_thread::yield();
    platform::ThreadId main = g_mainThreadId.load();
    EXPECT_EQ(platform::LastReportedServiceState(),
              platform::SERVICE_STOPPED);  // no handle: nothing reported
    for (std::uint32_t m = platform::WM_USER + 100; m <= platform::WM_USER + 117; ++m) {
        EXPECT_TRUE(platform::PostThreadMessage(main, m, 1, 2, std::string(64, 'p')));
    }
    EXPECT_TRUE(platform::PostThreadMessage(main, platform::WM_QUIT, 0, 0));
    loop.join();
    // The start-up thread runs on its own; let it finish reading the (missing) ini.
    ASSERT_TRUE(WaitForLogMessage(
        dir.path(),
        "读取Zol服务器配置文件中的GIS文件MD5校验码信息失败,按00000000000000000000000000000000处理!"));
    EXPECT_EQ(g_moduleDir, dir.path());
    // The start-up thread goes on (it waits for a MySQL without limit) and cannot be stopped: this
    // process ends as the program does, without destroying the objects that thread still uses.
    std::atexit([] {
        std::fflush(nullptr);
        std::_Exit(::testing::UnitTest::GetInstance()->Passed() ? 0 : 1);
    });
}

}  // namespace
