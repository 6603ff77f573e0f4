#include "platform/private_profile.h"

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace platform {
namespace {

using testing_support::ReadFileBytes;
using testing_support::TempDir;
using testing_support::WriteFileBytes;

struct ReadCase {
    const char* name;
    std::string file;  // bytes on disk
    std::u16string section;
    std::u16string key;
    bool found;
    std::u16string value;
};

const ReadCase kReads[] = {
    {"plain", "[ServerPort]\nPortSTB=5894\n", u"ServerPort", u"PortSTB", true, u"5894"},
    {"names ignore case", "[serverport]\nportstb=1\n", u"SERVERPORT", u"PortStb", true, u"1"},
    {"blanks around everything", "  [ ServerPort ]  \r\n  PortSTB \t=  58 94 \t\r\n", u"ServerPort",
     u"PortSTB", true, u"58 94"},
    {"double quotes", "[s]\nk=\"  a b  \"\n", u"s", u"k", true, u"  a b  "},
    {"single quotes", "[s]\nk='x'\n", u"s", u"k", true, u"x"},
    {"only one pair of quotes", "[s]\nk=\"\"x\"\"\n", u"s", u"k", true, u"\"x\""},
    {"unmatched quote stays", "[s]\nk=\"x\n", u"s", u"k", true, u"\"x"},
    {"empty value", "[s]\nk=\n", u"s", u"k", true, u""},
    {"key without equals sign", "[s]\nk\n", u"s", u"k", true, u""},
    {"equals sign inside the value", "[s]\nk=a=b\n", u"s", u"k", true, u"a=b"},
    {"first key wins", "[s]\nk=1\nk=2\n", u"s", u"k", true, u"1"},
    {"first section wins", "[s]\nk=1\n[s]\nk=2\n", u"s", u"k", true, u"1"},
    {"key only in another section", "[a]\nk=1\n[b]\nj=2\n", u"b", u"k", false, u""},
    {"key before any section", "k=1\n[s]\n", u"s", u"k", false, u""},
    {"missing section", "[a]\nk=1\n", u"b", u"k", false, u""},
    {"comment line is no key", "[s]\n;k=1\n", u"s", u";k", false, u""},
    {"no line end at the end", "[s]\nk=last", u"s", u"k", true, u"last"},
    {"utf-8", "[s]\nk=\xE4\xB8\xAD\xE6\x96\x87\n", u"s", u"k", true, u"\u4E2D\u6587"},
    {"utf-8 with mark", "\xEF\xBB\xBF[s]\nk=\xE4\xB8\xAD\n", u"s", u"k", true, u"\u4E2D"},
    {"gbk", "[s]\r\nk=\xD6\xD0\xCE\xC4\r\n", u"s", u"k", true, u"\u4E2D\u6587"},
    {"utf-16", std::string("\xFF\xFE[\0s\0]\0\n\0k\0=\0-\x4E\n\0", 18), u"s", u"k", true, u"\u4E2D"},
    {"non-ascii names ignore no case", "[s]\n\xC3\xA9=1\n", u"s", u"\u00C9", false, u""},
};

TEST(PrivateProfileTest, ReadsTheWayTheWindowsFunctionsDo) {
    for (const ReadCase& c : kReads) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string path = dir.File("t.ini");
        ASSERT_TRUE(WriteFileBytes(path, c.file));
        std::u16string value = u"stale";
        EXPECT_EQ(ReadProfileValue(path, c.section, c.key, value), c.found);
        EXPECT_EQ(value, c.value);
    }
}

TEST(PrivateProfileTest, MissingFileReadsAsMissing) {
    TempDir dir;
    std::u16string value;
    EXPECT_FALSE(ReadProfileValue(dir.File("none.ini"), u"s", u"k", value));
    EXPECT_FALSE(ReadProfileValue(dir.File("no/such/dir.ini"), u"s", u"k", value));
    EXPECT_EQ(GetPrivateProfileString(u"s", u"k", u"dflt  ", 10, dir.File("none.ini")), u"dflt");
}

TEST(PrivateProfileTest, BufferCutsValueAndDefault) {
    TempDir dir;
    std::string path = dir.File("t.ini");
    ASSERT_TRUE(WriteFileBytes(path, "[s]\nk=123456789012\nu=\xF0\x9F\x98\x80\xF0\x9F\x98\x80\n"));
    EXPECT_EQ(GetPrivateProfileString(u"s", u"k", u"0", 10, path), u"123456789");
    EXPECT_EQ(GetPrivateProfileString(u"s", u"k", u"0", 13, path), u"123456789012");
    EXPECT_EQ(GetPrivateProfileString(u"s", u"k", u"0", 1, path), u"");
    EXPECT_EQ(GetPrivateProfileString(u"s", u"k", u"0", 0, path), u"");
    EXPECT_EQ(GetPrivateProfileString(u"s", u"x", u"abcdef", 4, path), u"abc");
    // Two surrogate pairs in a buffer of 4: the second pair does not fit and is not split.
    EXPECT_EQ(GetPrivateProfileString(u"s", u"u", u"", 4, path), u"\U0001F600");
}

struct WriteCase {
    const char* name;
    std::string before;
    std::u16string section;
    std::u16string key;
    std::u16string value;
    std::string after;
};

const WriteCase kWrites[] = {
    {"new file", "", u"GISFileChangeInfo", u"ChangeDate", u"0001E240",
     "[GISFileChangeInfo]\r\nChangeDate=0001E240\r\n"},
    {"replace keeps the rest and the key's spelling",
     "; head\r\n[a]\r\nx=1\r\n\r\n[GIS]\r\n  changedate = old\r\nother=2\r\n", u"gis", u"ChangeDate", u"new",
     "; head\r\n[a]\r\nx=1\r\n\r\n[GIS]\r\nchangedate=new\r\nother=2\r\n"},
    {"new key goes to the end of its section", "[a]\nx=1\n\n[b]\ny=2\n", u"a", u"z", u"3",
     "[a]\nx=1\nz=3\n\n[b]\ny=2\n"},
    {"new section at the end of a file without final line end", "[a]\nx=1", u"b", u"k", u"v",
     "[a]\nx=1\n[b]\nk=v\n"},
    {"empty value", "[a]\nx=1\n", u"a", u"x", u"", "[a]\nx=\n"},
    {"gbk file stays gbk", "[a]\r\nn=\xD6\xD0\r\n", u"a", u"m", u"\u6587",
     "[a]\r\nn=\xD6\xD0\r\nm=\xCE\xC4\r\n"},
    {"utf-8 file stays utf-8", "\xEF\xBB\xBF[a]\nn=1\n", u"a", u"n", u"\u6587",
     "\xEF\xBB\xBF[a]\nn=\xE6\x96\x87\n"},
};

TEST(PrivateProfileTest, WritesOneLineAndKeepsTheFile) {
    for (const WriteCase& c : kWrites) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string path = dir.File("t.ini");
        if (!c.before.empty()) {
            ASSERT_TRUE(WriteFileBytes(path, c.before));
        }
        ASSERT_TRUE(WritePrivateProfileString(c.section, c.key, c.value, path));
        EXPECT_EQ(ReadFileBytes(path), c.after);
        std::u16string back;
        EXPECT_TRUE(ReadProfileValue(path, c.section, c.key, back));
        EXPECT_EQ(back, c.value);
    }
}

TEST(PrivateProfileTest, RefusesWritesThatWouldChangeOtherKeysOrCannotBeStored) {
    TempDir dir;
    std::string path = dir.File("t.ini");
    const std::string before = "[a]\r\nn=\xD6\xD0\r\n";
    ASSERT_TRUE(WriteFileBytes(path, before));
    EXPECT_FALSE(WritePrivateProfileString(u"a", u"n", u"1\r\nPD=10.0.0.1", path));
    EXPECT_FALSE(WritePrivateProfileString(u"a", u"k=v", u"1", path));
    EXPECT_FALSE(WritePrivateProfileString(u"a]x", u"k", u"1", path));
    EXPECT_FALSE(WritePrivateProfileString(u"a", u"  ", u"1", path));
    EXPECT_FALSE(WritePrivateProfileString(u"a", u"n", u"\U0001F600", path));  // no GBK form
    EXPECT_EQ(ReadFileBytes(path), before);
    EXPECT_FALSE(WritePrivateProfileString(u"a", u"n", u"1", dir.File("missing/t.ini")));
}

}  // namespace
}  // namespace platform
