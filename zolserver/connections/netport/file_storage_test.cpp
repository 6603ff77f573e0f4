/*
 * Exercises path checking and file saving against a real temporary directory tree instead of
 * mocks. The fixture builds a drive root holding drive D, plus a directory outside it that links
 * under the root point to, and points the platform environment at that root. Each test then passes
 * Windows paths to the functions and inspects the disk for contents, permissions, leftover names
 * and untouched neighbours. CheckSavePath takes UTF-16, while the saving functions take the system
 * code page, so the plain ASCII paths serve both.
 */
#include "connections/netport/file_storage.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/codepage.h"
#include "platform/environment.h"
#include "temp_dir.h"

namespace {

using testing_support::ReadFileBytes;
using testing_support::WriteFileBytes;

bool IsThere(const std::string& path) {
    struct stat st {};
    // lstat looks at the entry itself, so a dangling link would still count as there.
    return ::lstat(path.c_str(), &st) == 0;
}

// Names starting with '.' other than the two directory entries are kept, so a leftover
// ".zol-….partial" would show. A directory that cannot be opened gives an empty list, and readdir
// promises no order, so callers compare one name or just the count.
std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        ::closedir(d);
    }
    return names;
}

// A drive root with drive D and, beside it, a directory the client must never reach.
class SavePathTest : public ::testing::Test {
protected:
    SavePathTest() : drives_([this](platform::Environment& e) { e.driveRoot = root_; }) {
        ::mkdir(root_.c_str(), 0755);
        ::mkdir((root_ + "D").c_str(), 0755);
        ::mkdir(dir_.File("outside").c_str(), 0755);
        WriteFileBytes(dir_.File("outside/victim.sor"), "untouched");
        ::mkdir((root_ + "D/plain").c_str(), 0755);
        // Longer than the "new" saved over it later: overwriting in place without truncation would
        // leave a tail of this text behind.
        WriteFileBytes(root_ + "D/plain/old.sor", "an older trace, longer than the new");
        WriteFileBytes(root_ + "D/afile", "x");
        EXPECT_EQ(::symlink(dir_.File("outside").c_str(), (root_ + "D/link").c_str()), 0);
        // Here the drive folder itself is the link, while D/link above tests one below a genuine
        // drive.
        EXPECT_EQ(::symlink(dir_.File("outside").c_str(), (root_ + "L").c_str()), 0);
        // A link in the file's own position: its directory opens normally, so only the check of
        // the existing entry in WriteSaveFile can refuse it.
        EXPECT_EQ(::symlink(dir_.File("outside/victim.sor").c_str(), (root_ + "D/plain/victim.sor").c_str()),
                  0);
    }
    bool Save(const std::string& path, const std::string& bytes) {
        return SaveReceivedFile(path, bytes.data(), static_cast<int>(bytes.size()));
    }

    // The order of these members matters: root_ is built from dir_, and the initialiser of drives_
    // reads root_. The trailing '/' of root_ lets paths be formed as root_ + "D".
    testing_support::TempDir dir_;
    std::string root_ = dir_.File("root/");
    platform::ScopedEnvironment drives_;
};

TEST_F(SavePathTest, CheckSavePathAcceptsAPresentDriveAndRefusesWhatCouldLeaveTheRoot) {
    struct {
        std::u16string path;
        bool accepted;
    } const cases[] = {
        {u"D:\\pic\\a.bmp", true},    // missing below a present drive: made when saving
        {u"D:\\a.bmp", true},         // the drive's own folder
        {u"d:\\plain\\a.bmp", true},  // drive letters ignore case
        {u"D:\\plain\\deeper\\more\\a.bmp", true},
        {u"E:\\pic\\a.bmp", false},  // no drive E
        {u"E:\\a.bmp", false},       // a bare drive that is not there
        {u"D:\\..\\a.bmp", false},
        {u"D:\\pic\\..\\..\\a.bmp", false},
        {u"D:\\.\\a.bmp", false},
        {u"D:\\pic\\\\a.bmp", false},  // an empty part
        {u"D:\\a/..\\b.bmp", false},   // '/' is a separator too
        {u"D:/etc\\a.bmp", false},
        {u"D:\\link\\a.bmp", false},  // a link to a directory outside
        {u"D:\\link\\sub\\a.bmp", false},
        {u"L:\\a.bmp", false},         // a drive that is a link
        {u"D:\\afile\\a.bmp", false},  // a file where a directory should be
        {u"\\\\server\\share\\a.bmp", false},
        {u"\\etc\\passwd", false},
        {u"/etc/passwd", false},
        {u"a.bmp", false},
        {u"1:\\a.bmp", false},
        {u"DD:\\a.bmp", false},
        {u"D:\\a/..\\..\\b.bmp", false},
        {u"D:\\pic\\a/../../b.bmp", false},  // a file name that is no plain name
        {u"D:\\pic\\", false},
        {u"D:\\pic\\..", false},
        {u"", false},
    };
    for (const auto& c : cases) {
        // The path is turned into UTF-8 only to label a failing case.
        std::string shown;
        platform::Utf16ToUtf8(c.path, shown);
        EXPECT_EQ(CheckSavePath(c.path), c.accepted) << shown;
    }
    // "D:\pic\a.bmp" was accepted above, so this shows that acceptance did not make the folder.
    EXPECT_FALSE(IsThere(root_ + "D/pic")) << "checking creates nothing";
}

TEST_F(SavePathTest, WithoutADriveRootNothingIsAcceptedOrSaved) {
    // Replaces the fixture's setting within this test only, with an empty drive root.
    platform::ScopedEnvironment none([](platform::Environment& e) { e.driveRoot.clear(); });
    EXPECT_FALSE(CheckSavePath(u"D:\\a.bmp"));
    EXPECT_FALSE(Save("D:\\a.sor", "x"));
}

TEST_F(SavePathTest, ASavedFileIsWrittenWholeWithItsDirectoriesMadeBelowTheDrive) {
    // With this umask, a file opened with mode 0644 would end up 0600 (0644 & ~077), so the mode
    // check below passes only because WriteSaveFile calls fchmod. The old umask is restored before
    // the first assertion, as a failed ASSERT returns at once and would leave it set for later
    // tests.
    const mode_t before = ::umask(077);
    std::string bytes(300000, '\0');
    // Multiplying by 7 runs through all 256 byte values, zero and line ends included, so any text
    // handling or stop at a zero byte would change the result.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    const bool saved = Save("D:\\traces\\2026\\12\\t1.sor", bytes);
    ::umask(before);
    ASSERT_TRUE(saved);
    EXPECT_EQ(ReadFileBytes(root_ + "D/traces/2026/12/t1.sor"), bytes);
    struct stat st {};
    ASSERT_EQ(::stat((root_ + "D/traces/2026/12/t1.sor").c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permission, set-id and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // A single name proves that the partial file was renamed, not copied and left behind.
    EXPECT_EQ(Names(root_ + "D/traces/2026/12"), std::vector<std::string>{"t1.sor"});

    ASSERT_TRUE(Save("D:\\plain\\old.sor", "new"));
    EXPECT_EQ(ReadFileBytes(root_ + "D/plain/old.sor"), "new");
    // A count of zero skips fwrite but still goes through the rename, so an empty file appears.
    ASSERT_TRUE(Save("D:\\empty.sor", ""));
    EXPECT_EQ(ReadFileBytes(root_ + "D/empty.sor"), "");
}

TEST_F(SavePathTest, ASystemCodePagePathNamesItsFoldersInUtf8) {
    std::string gbk;
    // The path is GBK on the way in, and WriteSaveFile converts it to UTF-16 before splitting it.
    // That order matters because the second byte of a GBK character can equal '\'.
    ASSERT_TRUE(platform::Utf8ToGbk("D:\\截图\\屏幕.sor", gbk));
    ASSERT_TRUE(Save(gbk, "trace"));
    EXPECT_EQ(ReadFileBytes(root_ + "D/截图/屏幕.sor"), "trace");
}

TEST_F(SavePathTest, NothingIsWrittenThroughALinkOrOutsideTheRoot) {
    // Covers links at three depths (drive, directory, file name), a missing drive, a file used as
    // a directory, and paths whose last part is empty, "..", or an existing directory.
    const char* refused[] = {
        "D:\\link\\victim.sor",
        "D:\\link\\new\\a.sor",
        "L:\\victim.sor",
        "D:\\plain\\victim.sor",
        "D:\\..\\outside\\a.sor",
        "E:\\a.sor",
        "D:\\afile\\a.sor",
        "D:\\plain\\",
        "D:\\plain\\..",
        "D:\\plain",
        "D:\\",
    };
    for (const char* path : refused) EXPECT_FALSE(Save(path, "overwritten")) << path;
    EXPECT_EQ(ReadFileBytes(dir_.File("outside/victim.sor")), "untouched");
    EXPECT_EQ(Names(dir_.File("outside")), std::vector<std::string>{"victim.sor"});
    EXPECT_FALSE(IsThere(root_ + "E"));
    // Where "D:\..\outside" would land if ".." were followed, since the parent of D is the root.
    EXPECT_FALSE(IsThere(dir_.File("root/outside")));
}

TEST_F(SavePathTest, AWriteThatFailsLeavesTheOlderFileAndNoPartOfTheNewOne) {
    // The callback writes some bytes and then reports failure, so the partial file exists and must
    // be unlinked without reaching the rename.
    EXPECT_FALSE(WriteSaveFile("D:\\plain\\old.sor", [](std::FILE* file) {
        std::fputs("half of it", file);
        return false;
    }));
    EXPECT_EQ(ReadFileBytes(root_ + "D/plain/old.sor"), "an older trace, longer than the new");
    EXPECT_EQ(Names(root_ + "D/plain").size(), 2u) << "old.sor and the link, nothing else";
    // A negative count is turned down before the path is even looked at.
    EXPECT_FALSE(SaveReceivedFile("D:\\plain\\n.sor", "x", -1));
    EXPECT_FALSE(IsThere(root_ + "D/plain/n.sor"));
}

}  // namespace
