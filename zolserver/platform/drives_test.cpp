/*
 * Builds a small drive root in a temporary directory, with links that point out of it, and checks
 * that the opens reach what lies inside and refuse the rest. The fixture installs that root as the
 * environment's drive root while a test runs. Where creation through a link is refused, the tests
 * also look outside the root to see that nothing was made there. The mapping from path text to
 * parts is tested without a file system.
 */
#include "platform/drives.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "temp_dir.h"

namespace {

using testing_support::WriteFileBytes;

// Stops at the end of the file and at an error alike, so a failed read shows up as missing text.
std::string Read(int fd) {
    std::string bytes;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<std::size_t>(n));
    return bytes;
}

// A drive root with drive D, and beside it a directory that nothing below the root may reach.
class ConfinedOpen : public ::testing::Test {
protected:
    ConfinedOpen() : drives_([this](platform::Environment& e) { e.driveRoot = root_; }) {
        ::mkdir(root_.c_str(), 0755);
        ::mkdir((root_ + "D").c_str(), 0755);
        ::mkdir((root_ + "D/a").c_str(), 0755);
        WriteFileBytes(root_ + "D/a/f", "inside");
        ::mkdir(dir_.File("outside").c_str(), 0755);
        WriteFileBytes(dir_.File("outside/secret"), "outside");
        // The targets of these links under outside exist, so an open that fails does so because of
        // the link and not because of a missing file.
        EXPECT_EQ(::symlink(dir_.File("outside").c_str(), (root_ + "D/lnk").c_str()), 0);
        EXPECT_EQ(::symlink(dir_.File("outside/secret").c_str(), (root_ + "D/a/flink").c_str()), 0);
        // Counted from D/a, the three steps up pass D and the root and end in the directory that
        // holds outside.
        EXPECT_EQ(::symlink("../../../outside", (root_ + "D/a/up").c_str()), 0);
        // The kernel resolves this one to the process's root directory, so following it would open
        // up the whole file system.
        EXPECT_EQ(::symlink("/proc/self/root", (root_ + "D/magic").c_str()), 0);
        ::mkfifo((root_ + "D/a/fifo").c_str(), 0644);
    }

    // The order matters: root_ is built from dir_, and drives_ reads root_ through the captured
    // this, so each must come after what it uses.
    testing_support::TempDir dir_;
    std::string root_ = dir_.File("root/");
    platform::ScopedEnvironment drives_;
};

TEST_F(ConfinedOpen, ARegularFileBelowTheRootIsReadAndNothingElse) {
    const platform::FileDescriptor file = platform::OpenDriveFileForReading({"D", "a", "f"});
    ASSERT_TRUE(file.Valid());
    EXPECT_EQ(Read(file.Get()), "inside");
    const std::vector<std::vector<std::string>> refused = {
        {"D", "lnk", "secret"},      // a link to a directory outside
        {"D", "a", "flink"},         // a link under the name
        {"D", "a", "up", "secret"},  // a relative link that climbs out
        {"D", "magic", "etc", "passwd"},
        {"D", "..", "..", "outside", "secret"},  // parts that are no plain names
        {"D", "a/../../..", "outside"},
        {"D", "a", "fifo"},  // no regular file (and the open does not wait for a writer)
        {"D", "a"},          // a directory
        {"D", "a", "none"},
        {"E", "f"},
        {},
    };
    for (const auto& parts : refused) {
        std::string shown;
        for (const auto& p : parts) shown += p + "|";
        EXPECT_FALSE(platform::OpenDriveFileForReading(parts).Valid()) << shown;
    }
}

TEST_F(ConfinedOpen, OpenBeneathFollowsNoLinkOnTheWay) {
    const platform::FileDescriptor root(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(root.Valid());
    const platform::FileDescriptor inside(platform::OpenBeneath(root.Get(), {"D", "a", "f"}, O_RDONLY));
    EXPECT_TRUE(inside.Valid());
    EXPECT_LT(platform::OpenBeneath(root.Get(), {"D", "lnk", "secret"}, O_RDONLY), 0);
    EXPECT_LT(platform::OpenBeneath(root.Get(), {"D", "a", "flink"}, O_RDONLY), 0);
    // Cleared first, so that EINVAL can only come from this call; it shows that the part was
    // refused by name, before the kernel was asked.
    errno = 0;
    EXPECT_LT(platform::OpenBeneath(root.Get(), {"D", "..", "root"}, O_RDONLY | O_DIRECTORY), 0);
    EXPECT_EQ(errno, EINVAL);
    // Made below the root, never through a link.
    const platform::FileDescriptor made(
        platform::OpenBeneath(root.Get(), {"D", "a", "new"}, O_WRONLY | O_CREAT | O_EXCL, 0600));
    EXPECT_TRUE(made.Valid());
    EXPECT_LT(platform::OpenBeneath(root.Get(), {"D", "lnk", "new"}, O_WRONLY | O_CREAT | O_EXCL, 0600), 0);
    // A file here would mean that the create had gone through the link.
    struct stat st {};
    EXPECT_NE(::stat(dir_.File("outside/new").c_str(), &st), 0);
}

TEST_F(ConfinedOpen, ADirectoryIsMadeOnlyBelowAPresentDriveAndNotThroughALink) {
    platform::FileDescriptor directory;
    EXPECT_EQ(platform::OpenDriveDirectory({"D", "a"}, false, directory), platform::DriveDirectory::kFound);
    EXPECT_EQ(platform::OpenDriveDirectory({"E", "a"}, true, directory),
              platform::DriveDirectory::kDriveMissing);
    // Asked without make first, as the next call makes both directories.
    EXPECT_EQ(platform::OpenDriveDirectory({"D", "b", "c"}, false, directory),
              platform::DriveDirectory::kBelowDriveMissing);
    EXPECT_EQ(platform::OpenDriveDirectory({"D", "b", "c"}, true, directory),
              platform::DriveDirectory::kFound);
    struct stat st {};
    EXPECT_EQ(::stat((root_ + "D/b/c").c_str(), &st), 0);
    // The link fails the first open with an error other than ENOENT, so the walk that makes
    // directories never starts.
    EXPECT_EQ(platform::OpenDriveDirectory({"D", "lnk", "x"}, true, directory),
              platform::DriveDirectory::kRefused);
    EXPECT_NE(::stat(dir_.File("outside/x").c_str(), &st), 0);
}

TEST(MapDrivePath, AClientPathBecomesItsPartsBelowTheRoot) {
    std::vector<std::string> parts;
    ASSERT_TRUE(platform::MapDrivePath(u"d:\\pic\\截图.bmp", parts));
    EXPECT_EQ(parts, (std::vector<std::string>{"D", "pic", "截图.bmp"}));
    // No folder C is needed: the mapping looks at the text alone.
    ASSERT_TRUE(platform::MapDrivePath(u"C:", parts));
    EXPECT_EQ(parts, std::vector<std::string>{"C"});
    // Half of a surrogate pair has no UTF-8 form, so the strict conversion refuses it.
    const std::u16string loneSurrogate = std::u16string(u"D:\\a") + char16_t{0xD800};
    for (const std::u16string& path :
         {std::u16string(u"D:\\"), std::u16string(u"D:\\a\\\\b"), std::u16string(u"D:/a"),
          std::u16string(u"1:\\a"), std::u16string(u"DD:\\a"), std::u16string(u"D:\\..\\a"),
          std::u16string(u"D:\\a/b"), std::u16string(u"D:\\a\tb"), std::u16string(u"\\\\server\\share"),
          loneSurrogate}) {
        EXPECT_FALSE(platform::MapDrivePath(path, parts)) << std::string(path.begin(), path.end());
    }
}

}  // namespace
