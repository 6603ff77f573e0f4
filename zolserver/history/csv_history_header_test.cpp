/*
 * Runs the header and content parsers on small CSV texts and checks the result, the fields and
 * flags left in the connection's tables, the row cursor and the exact log lines. The tables are
 * shared by all tests and outlive each one, so fixtures and tests set the state they depend on.
 * Many tests parse several times and use ClearLog to tell the lines of one parse from those of the
 * next.
 */
#include "history/csv_history_header.h"

#include <gtest/gtest.h>

#include "csv_test_fixture.h"

namespace {

using history_test::CsvLines;
using history_test::CsvParseTest;
using history_test::Strings;
using history_test::ToGbk;
using history_test::U8;

CsvHistoryTables& t = history_test::connectionTables;

// Closes the log of each refused header, after the line with the specific reason if there is one.
constexpr const char* kEmptyHeaderLine =
    "ZolServer(解析KT310历史记录(CSV)数据) 解析文件头内容数据异常为空值...";
constexpr const char* kEmptyContentLine =
    "ZolServer(解析KT310历史记录(CSV)数据) 解析文件内容目录数据异常为空值...";

class CsvHistoryHeaderTest : public CsvParseTest {
protected:
    void SetUp() override {
        CsvParseTest::SetUp();
        // The header parser changes the user ID and level unit only when their rows are present,
        // so values from an earlier test would otherwise show through.
        t.userIds.clear();
        t.csvLevelUnits = 0;
    }
    bool ParseHeader(const std::string& text) {
        // A table that does not parse is reported, but the header parser still runs on it.
        EXPECT_TRUE(table_.Parse(text));
        return ParseCsvHistoryHeader(t, table_);
    }
    std::string Field(CsvHeaderField f) const { return U8(t.csvHeaders[f]); }
};

TEST(ParseVersionNumber, KeepsOnlyTheDigits) {
    EXPECT_EQ(ParseVersionNumber("V1.0.2.0"), 1020);
    // One below the first UTF-8 version.
    EXPECT_EQ(ParseVersionNumber("V1.0.1.9"), 1019);
    EXPECT_EQ(ParseVersionNumber("V2.1"), 21);
    EXPECT_EQ(ParseVersionNumber("VERSION"), 0);
    EXPECT_EQ(ParseVersionNumber(""), 0);
    EXPECT_EQ(ParseVersionNumber("0099"), 99);
    // Too large for an int, so the result stops at the largest one.
    EXPECT_EQ(ParseVersionNumber("9999999999999999999999"), 2147483647);
}

struct VersionCase {
    std::string firstRow;
    int codePage;
    std::string logged;
};

TEST_F(CsvHistoryHeaderTest, VersionInRowOneColumnTwoChoosesTheCodePage) {
    const VersionCase cases[] = {
        {"Version,V1.0.2.0", 65001,
         "ZolServer(解析KT310历史记录(CSV)数据) "
         "解析文件头中的文件版本号为(V1.0.2.0),按UTF8的编码格式处理CSV文件数据..."},
        {"Version,v1.0.1.9", 936,
         "ZolServer(解析KT310历史记录(CSV)数据) "
         "解析文件头中的文件版本号为(V1.0.1.9),按GB2312的编码格式处理CSV文件数据..."},
        {"Version,V2.1", 936,
         "ZolServer(解析KT310历史记录(CSV)数据) "
         "解析文件头中的文件版本号为(V2.1),按GB2312的编码格式处理CSV文件数据..."},
        // Whatever the tag of row 1, its second cell is the version.
        {"Company,V3.0.0.0", 65001,
         "ZolServer(解析KT310历史记录(CSV)数据) "
         "解析文件头中的文件版本号为(V3.0.0.0),按UTF8的编码格式处理CSV文件数据..."},
        {"Version", 936,
         "ZolServer(解析KT310历史记录(CSV)数据) "
         "解析文件头中的文件版本号异常,按GB2312的编码格式处理CSV文件数据..."},
        // Only the first 19 bytes are read: the digits after them do not count.
        {"Version,V00000000000000001020", 936,
         "ZolServer(解析KT310历史记录(CSV)数据) "
         "解析文件头中的文件版本号为(V000000000000000010),按GB2312的编码格式处理CSV文件数据..."},
    };
    for (const VersionCase& c : cases) {
        ClearLog();
        t.csvCodePages = -1;  // neither code page: the parse has to choose one
        EXPECT_TRUE(ParseHeader(CsvLines({c.firstRow, "Serial Num,KT310A", ""}))) << c.firstRow;
        EXPECT_EQ(t.csvCodePages, c.codePage) << c.firstRow;
        // A header that parses logs the version line and nothing else.
        EXPECT_EQ(Log(), Strings{c.logged});
    }
}

TEST_F(CsvHistoryHeaderTest, ReadsTagsBareOrInAngleBracketsInAnyCase) {
    // Bare and bracketed tags in mixed case, and a third column on the Project row that must not
    // reach the value.
    ASSERT_TRUE(ParseHeader(
        CsvLines({"<Version>,V1.0.2.0", "machine type,KT310", "<SERIAL NUM>,SN0001",
                  "Calibration Time,2024-01-01", "<operator name>,Li", "Date,2024-03-05", "<Time>,09:05:00",
                  "Test address,Road 1", "Project,12,ignored", "<TP compensation>,On", "", "[Content]"})));
    EXPECT_EQ(Field(kHeaderVersion), "V1.0.2.0");
    EXPECT_EQ(Field(kHeaderMachineType), "KT310");
    EXPECT_EQ(Field(kHeaderSerialNum), "SN0001");
    EXPECT_EQ(Field(kHeaderCalibrationTime), "2024-01-01");
    EXPECT_EQ(Field(kHeaderOperatorName), "Li");
    EXPECT_EQ(Field(kHeaderDate), "2024-03-05");
    EXPECT_EQ(Field(kHeaderTime), "09:05:00");
    EXPECT_EQ(Field(kHeaderTestAddress), "Road 1");
    EXPECT_EQ(Field(kHeaderProject), "12");
    EXPECT_EQ(Field(kHeaderTpCompensation), "On");
    // A tag that the file does not contain leaves its field empty.
    EXPECT_EQ(Field(kHeaderCompany), "");
    // The row after the empty line.
    EXPECT_EQ(t.csvRowCursors, 12);
}

TEST_F(CsvHistoryHeaderTest, TagWithoutValueStoresAnEmptyTextAndALaterRowWins) {
    // "Project" has no second cell at all, and "Plan" comes twice.
    ASSERT_TRUE(ParseHeader(CsvLines({"Version,V1.0.2.0", "Project", "Plan,A", "Plan,B", ""})));
    EXPECT_EQ(Field(kHeaderProject), "");
    EXPECT_EQ(Field(kHeaderPlan), "B");
}

TEST_F(CsvHistoryHeaderTest, GbkAndUtf8FilesGiveTheSameTexts) {
    const std::string body = CsvLines({"Operator Name,张工", "Company,测试公司", "Level Unit,dBμV", ""});
    // The version row has to come first, as it decides how the Chinese values are read; being
    // ASCII, it reads the same either way.
    ASSERT_TRUE(ParseHeader(ToGbk(CsvLines({"Version,V1.0.1.9"}) + body)));
    EXPECT_EQ(t.csvCodePages, 936);
    EXPECT_EQ(Field(kHeaderOperatorName), "张工");
    EXPECT_EQ(Field(kHeaderCompany), "测试公司");
    // The field keeps the text of the file; the numeric unit is stored separately in
    // csvLevelUnits.
    EXPECT_EQ(Field(kHeaderLevelUnit), "dBμV");

    ASSERT_TRUE(ParseHeader(CsvLines({"Version,V1.0.2.0"}) + body));
    EXPECT_EQ(t.csvCodePages, 65001);
    EXPECT_EQ(Field(kHeaderOperatorName), "张工");
    EXPECT_EQ(Field(kHeaderCompany), "测试公司");
}

TEST_F(CsvHistoryHeaderTest, LevelUnit) {
    // Only dBmV and dBm are recognised, in either case; the other texts, the empty one included,
    // give 0.
    const std::pair<std::string, int> cases[] = {{"dBμV", 0}, {"dBmV", 1}, {"DBMV", 1}, {"dbm", 2},
                                                 {"dB", 0},   {"dBuV", 0}, {"", 0}};
    for (const auto& [value, unit] : cases) {
        // 7 is none of the expected units, so a pass shows that the parser wrote the value.
        t.csvLevelUnits = 7;
        ASSERT_TRUE(ParseHeader(CsvLines({"Version,V1.0.2.0", "Level Unit," + value, ""}))) << value;
        EXPECT_EQ(t.csvLevelUnits, unit) << value;
    }
    // Without a Level Unit row the unit stays as it was.
    t.csvLevelUnits = 2;
    ASSERT_TRUE(ParseHeader(CsvLines({"Version,V1.0.2.0", ""})));
    EXPECT_EQ(t.csvLevelUnits, 2);
}

TEST_F(CsvHistoryHeaderTest, SyncYesRefusesTheUploadAndReadsNoFurtherRow) {
    // Set beforehand to show that even a refused upload clears it.
    t.csvContentFlags[kCsvUploadFailedFlag].store(1);
    EXPECT_FALSE(
        ParseHeader(CsvLines({"Version,V1.0.2.0", "Serial Num,SN9", "Sync,yes", "Level Unit,dBm", ""})));
    // Still the 0 from SetUp: the Level Unit row comes after the refused Sync row and is not
    // reached.
    EXPECT_EQ(t.csvLevelUnits, 0);
    // SN9 was stored from row 2 and emptied again on refusal.
    EXPECT_EQ(Field(kHeaderSerialNum), "");
    // Refused at row 3, so the cursor stands at 4.
    EXPECT_EQ(t.csvRowCursors, 4);
    EXPECT_EQ(t.csvContentFlags[kCsvUploadFailedFlag].load(), 0);
    const Strings log = Log();
    // The version line, the reason and the closing line.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[1],
              "ZolServer(解析KT310历史记录(CSV)数据) "
              "解析文件头内容同步标志位内容为Yes(代表此csv历史记录内容已经同步完成过)"
              "，再次同步操作无法继续进行...");
    EXPECT_EQ(log[2], kEmptyHeaderLine);

    // The same tables take a new upload after a refusal, and a Sync value other than Yes is stored
    // like an ordinary field.
    EXPECT_TRUE(ParseHeader(CsvLines({"Version,V1.0.2.0", "Sync,No", ""})));
    EXPECT_EQ(Field(kHeaderSync), "No");
}

TEST_F(CsvHistoryHeaderTest, UnknownTagFailsAndEmptiesTheHeader) {
    EXPECT_FALSE(ParseHeader(CsvLines({"Version,V1.0.2.0", "Serial Num,SN1", "Colour,red", ""})));
    EXPECT_EQ(Field(kHeaderSerialNum), "");
    // The unknown tag is in row 3, and the cursor goes one past it.
    EXPECT_EQ(t.csvRowCursors, 4);
    Strings log = Log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[1], "ZolServer(解析KT310历史记录(CSV)数据) 解析文件头内容异常失败(失败位置:Colour)...");
    EXPECT_EQ(log[2], kEmptyHeaderLine);

    ClearLog();
    // The row starts with a comma, so its tag is present but empty: a failure with its own
    // message, not the end of the header.
    EXPECT_FALSE(ParseHeader(CsvLines({"Version,V1.0.2.0", ",x", ""})));
    log = Log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[1], "ZolServer(解析KT310历史记录(CSV)数据) 解析文件头内容异常失败(失败位置为空值)...");
}

TEST_F(CsvHistoryHeaderTest, UnknownChineseTagIsLoggedInTheSystemCodePage) {
    // Version 1019 selects GBK, so the tag is decoded from GBK and encoded again for the log.
    EXPECT_FALSE(ParseHeader(ToGbk(CsvLines({"Version,V1.0.1.9", "型号,x", ""}))));
    const Strings log = Log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[1], "ZolServer(解析KT310历史记录(CSV)数据) 解析文件头内容异常失败(失败位置:型号)...");
}

TEST_F(CsvHistoryHeaderTest, EmptyHeaderIsRefusedWithOneLine) {
    // The empty line is row 1, so there is no version cell and the header ends at once; the
    // Version row below it is never read.
    EXPECT_FALSE(ParseHeader(CsvLines({"", "Version,V1.0.2.0"})));
    EXPECT_EQ(Log(), (Strings{"ZolServer(解析KT310历史记录(CSV)数据) "
                              "解析文件头中的文件版本号异常,按GB2312的编码格式处理CSV文件数据...",
                              kEmptyHeaderLine}));
    EXPECT_EQ(t.csvRowCursors, 2);
    // A text without any row is refused as well.
    EXPECT_FALSE(ParseHeader(""));
}

TEST_F(CsvHistoryHeaderTest, HeaderEndsAtALineOfSpacesOrTheEndOfTheTable) {
    // The line of spaces in row 3 ends the header without a failure, so Project in row 4 is not
    // read.
    ASSERT_TRUE(ParseHeader(CsvLines({"Version,V1.0.2.0", "Plan,3", "   ", "Project,9"})));
    EXPECT_EQ(Field(kHeaderPlan), "3");
    EXPECT_EQ(Field(kHeaderProject), "");
    EXPECT_EQ(t.csvRowCursors, 4);

    // The last line has no CR LF: it is not part of the table.
    ASSERT_TRUE(ParseHeader("Version,V1.0.2.0\r\nPlan,4\r\nProject,9"));
    EXPECT_EQ(Field(kHeaderPlan), "4");
    EXPECT_EQ(Field(kHeaderProject), "");
    // The table ends after two rows; the missing row 3 stops the loop, and the cursor is again one
    // past it.
    EXPECT_EQ(t.csvRowCursors, 4);
}

TEST_F(CsvHistoryHeaderTest, OperatorIdReplacesTheConnectionsUserIdWithAWarningWhenTheyDiffer) {
    t.userIds = u"wang";
    ASSERT_TRUE(ParseHeader(CsvLines({"Version,V1.0.2.0", "Operator ID,li", ""})));
    // The warning does not stop the replacement.
    EXPECT_EQ(U8(t.userIds.str()), "li");
    Strings log = Log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1],
              "ZolServer(解析KT310历史记录(CSV)数据) "
              "KT310设备推送CSV历史记录协议中的用户名称ID(wang)与上传的CSV历史记录数据中的用户名称ID(li)"
              "不一致，请注意并确认无误...");

    ClearLog();
    ASSERT_TRUE(ParseHeader(CsvLines({"Version,V1.0.2.0", "Operator ID,li", ""})));
    // The first parse left "li" as the user ID, so the IDs now agree and only the version line is
    // logged.
    EXPECT_EQ(Log().size(), 1u);
    t.userIds.clear();
    ASSERT_TRUE(ParseHeader(CsvLines({"Version,V1.0.2.0", "Operator ID,zhao", ""})));
    // With no user ID to compare against, the one in the file is simply taken over.
    EXPECT_EQ(U8(t.userIds.str()), "zhao");
}

class CsvContentSectionTest : public CsvHistoryHeaderTest {
protected:
    // The header parser does not run here, so the code page is whatever the tables hold. Lists in
    // plain ASCII read the same in either one; a test with GBK names has to set it.
    bool ParseContent(const std::string& text, int startRow) {
        EXPECT_TRUE(table_.Parse(text));
        return ParseCsvContentSection(t, table_, startRow);
    }
    // One digit per section, in the order of the section indexes: the leftmost is Channel Scan,
    // the last Gis Information.
    std::string Flags() const {
        std::string flags;
        for (std::size_t i = 0; i < kCsvSectionCount; ++i) flags += t.csvContentFlags[i].load() ? '1' : '0';
        return flags;
    }
};

TEST_F(CsvContentSectionTest, SetsTheFlagsOfTheListedSections) {
    // Row 3 is the title itself, as the search includes the start row.
    ASSERT_TRUE(ParseContent(CsvLines({"Version,V1.0.2.0", "", "[Content]", "Channel Scan", "tilt",
                                       "CM DOWNSTREAM", "Gis Information", "", "[Channel Scan]"}),
                             3));
    // Indexes 0, 4, 10 and 14 are set; "[Channel Scan]" comes after the empty line and is not part
    // of the list.
    EXPECT_EQ(Flags(), "100010000010001");
    // The title is in row 3, the entries in 4 to 7 and the empty line in 8.
    EXPECT_EQ(t.csvRowCursors, 9);
}

TEST_F(CsvContentSectionTest, EverySectionNameIsKnown) {
    // The title is accepted without brackets too.
    ASSERT_TRUE(
        ParseContent(CsvLines({"Content", "Channel Scan", "Channel Scan Result", "Analog Channel Test",
                               "Digital Channel Test", "Tilt", "Spectrum Setting", "Spectrum", "Limit",
                               "Constellation", "CM Information", "CM Downstream", "CM Upstream",
                               "CM Configure File", "Equalizer Taps", "Gis Information"}),
                     1));
    EXPECT_EQ(Flags(), "111111111111111");
    // Title in row 1, fifteen entries in rows 2 to 16 and the empty line in row 17.
    EXPECT_EQ(t.csvRowCursors, 18);
}

TEST_F(CsvContentSectionTest, TitleIsFoundAfterOtherRowsAndEmptyLines) {
    // Empty lines end the list of entries but not the search for the title.
    ASSERT_TRUE(ParseContent(CsvLines({"x,y", "", "note", "", "[content]", "Limit", ""}), 1));
    EXPECT_EQ(Flags(), "000000010000000");
}

TEST_F(CsvContentSectionTest, RefusedLists) {
    // A missing title or an empty list logs only the closing line; a bad entry logs its own line
    // first. A line of spaces, unlike an empty line, ends the search, so the title after it is not
    // found.
    struct Case {
        const char* what;
        std::string text;
        std::string line;  // logged before the closing line, or empty
    } cases[] = {
        {"no title", CsvLines({"Version,1", "", "Tilt", ""}), ""},
        {"title after a line of spaces", CsvLines({"Version,1", "  ", "[Content]", "Tilt"}), ""},
        {"title without entries", CsvLines({"[Content]", ""}), ""},
        {"unknown entry", CsvLines({"[Content]", "Tilt", "Colour"}),
         "ZolServer(解析KT310历史记录(CSV)数据) 解析文件内容目录异常失败(失败位置:Colour)..."},
        {"empty entry", CsvLines({"[Content]", "Tilt", ",x"}),
         "ZolServer(解析KT310历史记录(CSV)数据) 解析文件内容目录异常失败(失败位置为空值)..."},
        {"bracketed entry", CsvLines({"[Content]", "[Tilt]"}),
         "ZolServer(解析KT310历史记录(CSV)数据) 解析文件内容目录异常失败(失败位置:[Tilt])..."},
    };
    for (const Case& c : cases) {
        ClearLog();
        EXPECT_FALSE(ParseContent(c.text, 1)) << c.what;
        // In the cases where Tilt comes before the bad entry, its flag was set and has to be
        // cleared again.
        EXPECT_EQ(Flags(), "000000000000000") << c.what;
        Strings expected;
        if (!c.line.empty()) expected.push_back(c.line);
        expected.push_back(kEmptyContentLine);
        EXPECT_EQ(Log(), expected) << c.what;
    }
}

TEST_F(CsvContentSectionTest, SpectrumAndSpectrumSettingComeTogether) {
    EXPECT_FALSE(ParseContent(CsvLines({"[Content]", "Spectrum", ""}), 1));
    // The flag of the lone section stays set although the list is refused.
    EXPECT_EQ(Flags(), "000000100000000");
    // The mismatch has its own message, and the closing line does not follow it.
    EXPECT_EQ(Log(),
              Strings{"ZolServer(解析KT310历史记录(CSV)数据) "
                      "解析文件内容目录数据频谱设置数据和频谱内容数据不是同时存在CSV历史记录中异常错误..."});
    // The pair is refused the other way round as well.
    EXPECT_FALSE(ParseContent(CsvLines({"[Content]", "Spectrum Setting", ""}), 1));
    EXPECT_TRUE(ParseContent(CsvLines({"[Content]", "Spectrum Setting", "Spectrum", ""}), 1));
    EXPECT_EQ(Flags(), "000001100000000");
}

TEST_F(CsvContentSectionTest, KeepsTheUploadFailedFlag) {
    // The flag belongs to the upload and not to the list, so clearing the section flags must leave
    // it alone.
    t.csvContentFlags[kCsvUploadFailedFlag].store(1);
    EXPECT_TRUE(ParseContent(CsvLines({"[Content]", "Tilt", ""}), 1));
    EXPECT_EQ(t.csvContentFlags[kCsvUploadFailedFlag].load(), 1);
    // Put back because the next tests use the same tables.
    t.csvContentFlags[kCsvUploadFailedFlag].store(0);
}

TEST_F(CsvContentSectionTest, GbkSectionNamesAreDecodedBeforeTheyAreCompared) {
    // Set by hand, since the content parser takes the code page from the tables.
    t.csvCodePages = 936;
    EXPECT_FALSE(ParseContent(ToGbk(CsvLines({"[Content]", "频谱"})), 1));
    const Strings log = Log();
    ASSERT_EQ(log.size(), 2u);
    // The name appears readable in the message, which shows that the entry was decoded as GBK
    // before it was logged.
    EXPECT_EQ(log[0], "ZolServer(解析KT310历史记录(CSV)数据) 解析文件内容目录异常失败(失败位置:频谱)...");
}

}  // namespace
