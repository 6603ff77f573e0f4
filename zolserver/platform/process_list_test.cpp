#include "platform/process_list.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "platform/clock.h"
#include "platform/program_path.h"

namespace platform {
namespace {

TEST(ProcessListTest, ListsThisProgramByItsFileName) {
    std::vector<std::string> names;
    ASSERT_TRUE(ListProcessImageNames(names));
    std::string self = FileNameOf(ProgramFilePath());
    EXPECT_EQ(self, "platform_tests");
    EXPECT_GE(std::count(names.begin(), names.end(), self), 1);
    for (const std::string& n : names) EXPECT_EQ(n.find('/'), std::string::npos) << n;
}

TEST(ProgramPathTest, SplitsDirectoryAndName) {
    EXPECT_EQ(DirectoryOf("/opt/zol/ZolServer"), "/opt/zol/");
    EXPECT_EQ(FileNameOf("/opt/zol/ZolServer"), "ZolServer");
    EXPECT_EQ(DirectoryOf("ZolServer"), "");
    EXPECT_EQ(FileNameOf("ZolServer"), "ZolServer");
    EXPECT_EQ(ProgramFilePath().front(), '/');
}

TEST(ClockTest, TicksGoOnAndSleepsLastAtLeastTheirTime) {
    std::uint64_t before = GetTickCount64();
    SleepMs(20);
    std::uint64_t after = GetTickCount64();
    EXPECT_GE(after - before, 20u);
    // The 32-bit count is the low half of the same clock: differences survive its wrap.
    EXPECT_GE(GetTickCount() - static_cast<std::uint32_t>(before), 20u);
}

}  // namespace
}  // namespace platform
