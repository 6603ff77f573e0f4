// The KT150 requests against copies of their zol tables in the test MariaDB: the project file
// built from a project's rows, and the stored histories read back row by row.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dataservice/device_request_service.h"
#include "history/device_ftp_client.h"
#include "history/kt150_history_files.h"
#include "kt150_db_fixture.h"
#include "le_bytes.h"
#include "platform/environment.h"
#include "program_directory.h"
#include "temp_dir.h"

namespace {

using testing_support::LeBytes;

// Runs the requests through ExecuteDeviceRequest against one database that the whole suite shares.
// Each test starts from emptied tables and cleared transfer globals, under a fixed clock and a
// temporary program directory.
class Kt150Requests : public ::testing::Test {
protected:
    static void SetUpTestSuite() { db_ = new testing_support::Kt150Db; }
    static void TearDownTestSuite() {
        delete db_;
        db_ = nullptr;
    }
    // Some tests also call this between their cases, to empty the tables and globals again. With
    // the globals cleared, a value found in them later was put there by the request under test.
    void SetUp() override {
        ASSERT_TRUE(db_->ok());
        ASSERT_TRUE(db_->Clear());
        g_ftpFileName.clear();
        g_ftpRemoteDir.clear();
        g_kt150ProjectBlock.fill(0);
    }
    static bool Run(const std::string& sql) { return db_->Run(sql); }
    static std::vector<std::string> Rows(const std::string& sql) { return db_->Rows(sql); }
    static std::string One(const std::string& sql) { return db_->One(sql); }
    // Project 7 with settings row 70; `values` are value1 to value10, quoted already.
    static bool Project(const std::string& values, const std::string& types = "(7,1),(7,6)") {
        // The three inserts form the chain that the request follows: the types of project 7, its
        // row pointing to data row 70, and that row with item 100. They use fixed ids, so the
        // tables must be emptied before a second call.
        return Run("INSERT INTO autotest_type(autotest_id,type_id) VALUES " + types) &&
               Run("INSERT INTO autotest(id,name,data_id) VALUES (7,'p',70)") &&
               Run("INSERT INTO "
                   "autotest_data(id,parentid,item,value1,value2,value3,value4,value5,value6,value7,"
                   "value8,value9,value10) VALUES (70,0,100," +
                   values + ")");
    }
    // Built from the whole array and not as a C string, since the block is full of zero bytes.
    static std::string Block() { return std::string(g_kt150ProjectBlock.begin(), g_kt150ProjectBlock.end()); }

    static testing_support::Kt150Db* db_;
    // Declared before programDirectory, whose initializer uses its path.
    testing_support::TempDir dir;
    testing_support::ProgramDirectory programDirectory{dir.path()};
    // 2024-03-05 06:07:08 in the server's local time zone.
    platform::ScopedEnvironment clock{[](platform::Environment& e) {
        e.wallClock = [] {
            // tm counts years from 1900 and months from 0, so 124 and 2 mean March 2024. The -1
            // lets mktime work out daylight saving time. The request turns the result back into
            // local time, so the expected digits do not depend on the machine's zone.
            std::tm t{};
            t.tm_year = 124, t.tm_mon = 2, t.tm_mday = 5, t.tm_hour = 6, t.tm_min = 7, t.tm_sec = 8,
            t.tm_isdst = -1;
            return static_cast<std::int64_t>(mktime(&t));
        };
    }};
};

testing_support::Kt150Db* Kt150Requests::db_ = nullptr;

// Compares the whole block, so a stray byte between the fields fails as well as a wrong field.
TEST_F(Kt150Requests, ProjectFileHasItsLayout) {
    ASSERT_TRUE(Project("'site1','3','-2','70000','5','260','7','10201','9x','12'"));
    ASSERT_EQ(ExecuteDeviceRequest(0, 7), TxnResult::kDone);
    LeBytes expected(1650);
    expected.Bytes(0, {'V', '1', '.', '0', '0'}).Bytes(10, {'K', 'T', '1', '5', '0'});
    expected.Bytes(30, {'P', 'e', 'l', 'm', 'o', 'r', 'a'}).U8(151, 'l');
    // The default types 1 and 6 give bits 2 and 7.
    expected.I32(161, 20240305).I32(165, 60708).U8(300, 4 + 128);
    // 260 does not fit its byte and is expected as 4, while -2 and 70000 need the four-byte
    // fields.
    expected.U8(304, 3).I32(305, -2).I32(309, 70000).U8(313, 5).U8(314, 260 & 0xFF).U8(315, 7);
    // The x in '9x' still takes a place, as a 0.
    expected.Bytes(400, {1, 0, 2, 0, 1}).Bytes(900, {9, 0}).Bytes(1400, {1, 2});
    EXPECT_EQ(Block(), expected.str());
    EXPECT_EQ(g_ftpFileName, u"site1.prj");
    EXPECT_EQ(g_ftpRemoteDir, u"//autotest//autotest-d//");
}

// Covers both ends of the range 1 to 11, the numbers just outside it, a negative one and a text
// that is no number; all but the first two fall back to the directory with the letter a.
TEST_F(Kt150Requests, SlotPicksTheProjectDirectory) {
    const struct {
        const char* slot;
        const char16_t* dir;
    } cases[] = {{"1", u"//autotest//autotest-b//"}, {"11", u"//autotest//autotest-l//"},
                 {"0", u"//autotest//autotest-a//"}, {"12", u"//autotest//autotest-a//"},
                 {"x", u"//autotest//autotest-a//"}, {"-1", u"//autotest//autotest-a//"}};
    for (const auto& c : cases) {
        // Project 7 is inserted anew for each case, so the rows of the case before have to go
        // first.
        SetUp();
        ASSERT_TRUE(Project(std::string("'n','") + c.slot + "','0','0','0','0','0','','',''"));
        ASSERT_EQ(ExecuteDeviceRequest(0, 7), TxnResult::kDone) << c.slot;
        EXPECT_EQ(g_ftpRemoteDir, c.dir) << c.slot;
    }
}

TEST_F(Kt150Requests, LongDigitTextFillsItsAreaOnly) {
    std::string digits;
    // 300 digits are more than the 250 an area holds, and their repeating pattern shows a shifted
    // byte as well as a missing one.
    for (int i = 0; i < 300; ++i) digits += static_cast<char>('0' + i % 10);
    ASSERT_TRUE(Project("'n','0','0','0','0','0','0','" + digits + "','测1',''"));
    ASSERT_EQ(ExecuteDeviceRequest(0, 7), TxnResult::kDone);
    const std::string block = Block();
    for (int i = 0; i < 250; ++i) ASSERT_EQ(block[400 + i], static_cast<char>(i % 10)) << i;
    // Bytes 650 to 899 lie between the end of the first area and the start of the second; an
    // overlong text must not run into them.
    EXPECT_EQ(block.substr(650, 250), std::string(250, '\0'));
    // A character that is no digit is one byte 0, whatever its UTF-8 length.
    EXPECT_EQ(block.substr(900, 3), std::string("\0\1\0", 3));
}

// Each case breaks one thing and leaves the rest valid, so the refusal can come only from that
// one.
TEST_F(Kt150Requests, ProjectRefusals) {
    const struct {
        const char* what;
        const char* types;
        const char* name;
        bool settings;
    } cases[] = {{"no test type", "(8,1)", "n", true},
                 {"no settings row", "(7,1)", "n", false},
                 {"name climbs out", "(7,1)", "../x", true},
                 {"name with a slash", "(7,1)", "a/b", true},
                 {"name with a backslash", "(7,1)", "a\\\\b", true}};
    for (const auto& c : cases) {
        SetUp();
        ASSERT_TRUE(Project(std::string("'") + c.name + "','0','0','0','0','0','0','','',''", c.types))
            << c.what;
        if (!c.settings) {
            // The row stays and only its item number changes, which shows that the settings are
            // looked up by item and not by id alone.
            ASSERT_TRUE(Run("UPDATE autotest_data SET item=101"));
        }
        EXPECT_EQ(ExecuteDeviceRequest(0, 7), TxnResult::kFailed) << c.what;
        // The name is still empty as SetUp left it: a refused request fills nothing.
        EXPECT_EQ(g_ftpFileName, u"") << c.what;
    }
}

// Two records: the first has a different value in nearly every field, so that swapped columns
// show; the second sets only two fields, so its other values show what an untouched field is
// stored as.
void FillQam() {
    ResetKt150HistoryImage(kKt150HistoryQam);
    Kt150QamHistory& h = g_kt150QamHistory;
    h.count = 2;
    h.info.date = 20240102;
    h.info.time = 30405;
    Kt150QamRecord& r = h.records[0];
    r.i8At0 = -5, r.u8At1 = 200, r.flagsAt2 = 0xC0, r.u8At3 = 3, r.i32At4 = -40000, r.i32At8 = 8,
    r.i32At12 = 12;
    r.i16At16 = -16, r.i16At18 = 18, r.textAt20[0] = 'Q', r.textAt20[1] = '6', r.i32At24 = 24, r.u8At28 = 28;
    // The value 40 must not turn up in the stored row: for QAM the last two columns come from
    // offsets 44 and 48.
    r.i32At36 = 36, r.i32At40 = 40, r.i32At44 = 44, r.i32At48 = 48;
    h.records[1].flagsAt2 = 0x80;
    h.records[1].i8At0 = 1;
}

// Follows the links from the history row to the head row to the record rows, using the ids that
// the database gave.
TEST_F(Kt150Requests, QamHistoryIsStoredLinkedAndInOrder) {
    FillQam();
    ASSERT_EQ(ExecuteDeviceRequest(2, 31), TxnResult::kDone);
    const std::string history = One("SELECT CONCAT_WS('|',id,test_datetime,autotest_id,dev_id) FROM history");
    // The id is not known beforehand, so it is cut off at the first bar and compared apart from
    // the rest.
    const std::string hid = history.substr(0, history.find('|'));
    EXPECT_EQ(history.substr(history.find('|')), "|2024-01-02 03:04:05|31|2");
    const std::string head = One("SELECT CONCAT_WS('|',id,parentid,item) FROM history_data WHERE item=400");
    const std::string headId = head.substr(0, head.find('|'));
    EXPECT_EQ(head.substr(head.find('|')), "|" + hid + "|400");
    const std::vector<std::string> rows = Rows(
        "SELECT CONCAT_WS('|',parentid,item,value1,value2,value3,value4,value5,value6,value7,value8,value9,"
        "value10,value11,value12,value13,value14,value15,value16) FROM history_data WHERE item=600 ORDER BY "
        "id");
    ASSERT_EQ(rows.size(), 2u);
    // The flags 0xC0 show as 1|1 after the 200, and 36 is followed by 44, with no 40 between them.
    EXPECT_EQ(rows[0], headId + "|600|-5|200|1|1|3|-40000|8|12|-16|18|Q6|24|28|36|44|48");
    // CONCAT_WS leaves out a NULL but keeps an empty string, so the two bars side by side prove
    // that an empty text is stored as an empty string.
    EXPECT_EQ(rows[1], headId + "|600|1|0|1|0|0|0|0|0|0|0||0|0|0|0|0");
}

// Both kinds are read from the same global buffer, and their last two values come from offsets 40
// and 44, where QAM uses 44 and 48. Both runs use record number 5, so only dev_id tells the two
// histories apart.
TEST_F(Kt150Requests, LevelAndTiltTakeTheirOwnLastValues) {
    for (int kind : {4, 6}) {
        ResetKt150HistoryImage(kind);
        g_kt150TiltLevelHistory.count = 1;
        g_kt150TiltLevelHistory.records[0].i32At40 = 40;
        g_kt150TiltLevelHistory.records[0].i32At44 = 44;
        ASSERT_EQ(ExecuteDeviceRequest(kind, 5), TxnResult::kDone) << kind;
    }
    EXPECT_EQ(
        Rows("SELECT CONCAT_WS('|',h.dev_id,d.value15,d.value16) FROM history h JOIN history_data head ON "
             "head.parentid=h.id JOIN history_data d ON d.parentid=head.id AND d.item=500 ORDER BY h.id"),
        (std::vector<std::string>{"4|40|44", "6|40|44"}));
}

// Fills the buffer to its last point, so the loop's upper bound is covered too.
TEST_F(Kt150Requests, SpectrumHeadAndPoints) {
    ResetKt150HistoryImage(kKt150HistorySpectrum);
    Kt150SpectrumHistory& h = g_kt150SpectrumHistory;
    h.count = kKt150SpectrumPoints;
    h.header.i32At300 = -300, h.header.u8At320 = 20, h.header.i32At337 = 337;
    // Level, index and negated index differ per point, which shows order and columns at once:
    // point 0 is -10 and point 300 is 300 * 0.25 - 10 = 65.
    for (int i = 0; i < kKt150SpectrumPoints; ++i) h.points[i] = {RoundKt150Level(i * 0.25f - 10), i, -i};
    ASSERT_EQ(ExecuteDeviceRequest(5, 9), TxnResult::kDone);
    // value2 was never set and reads 0, while value18 is NULL because the head row names only
    // seventeen value columns.
    EXPECT_EQ(
        One("SELECT CONCAT_WS('|',value1,value2,value6,value17,value18 IS NULL) FROM history_data WHERE "
            "item=700"),
        "-300|0|20|337|1");
    const std::vector<std::string> points =
        Rows("SELECT CONCAT_WS('|',value1,value2,value3) FROM history_data WHERE item=800 ORDER BY id");
    ASSERT_EQ(points.size(), 301u);
    EXPECT_EQ(points[0], "-10.000000|0|0");
    EXPECT_EQ(points[300], "65.000000|300|-300");
    EXPECT_EQ(One("SELECT COUNT(*) FROM history_data d JOIN history_data head ON d.parentid=head.id AND "
                  "head.item=700 WHERE d.item=800"),
              "301");
}

// The three data rows are one head and two records; a second store would have made them six.
TEST_F(Kt150Requests, RepeatWritesNothing) {
    FillQam();
    ASSERT_EQ(ExecuteDeviceRequest(2, 31), TxnResult::kDone);
    ASSERT_EQ(ExecuteDeviceRequest(2, 31), TxnResult::kDone);
    EXPECT_EQ(One("SELECT COUNT(*) FROM history"), "1");
    EXPECT_EQ(One("SELECT COUNT(*) FROM history_data"), "3");
    // Another kind with the same record number is a history of its own.
    ResetKt150HistoryImage(kKt150HistoryLevel);
    // This buffer was only reset and given no records, yet its history row is counted below.
    ASSERT_EQ(ExecuteDeviceRequest(6, 31), TxnResult::kDone);
    EXPECT_EQ(One("SELECT COUNT(*) FROM history"), "2");
}

TEST_F(Kt150Requests, CmAndLimitHaveNothingToStore) {
    for (int kind : {1, 3}) EXPECT_EQ(ExecuteDeviceRequest(kind, 4), TxnResult::kDone) << kind;
    // The two counts are joined as text, so "00" means that both tables are empty.
    EXPECT_EQ(One("SELECT COUNT(*) FROM history") + One("SELECT COUNT(*) FROM history_data"), "00");
}

// Covers a failure after the first inserts and one before them; both must leave no rows.
TEST_F(Kt150Requests, FailureHalfwayLeavesNothing) {
    FillQam();
    // A record text that is no GBK cannot be stored: the rows written before it go again.
    g_kt150QamHistory.records[1].textAt20[0] = static_cast<uint8_t>(0x81);
    // In GBK 0x81 opens a two-byte character and 0x20 cannot close one. The bad text is in the
    // second record, so the history row, the head row and the first record's conversion have all
    // succeeded by then.
    g_kt150QamHistory.records[1].textAt20[1] = static_cast<uint8_t>(0x20);
    EXPECT_EQ(ExecuteDeviceRequest(2, 31), TxnResult::kFailed);
    EXPECT_EQ(One("SELECT COUNT(*) FROM history") + One("SELECT COUNT(*) FROM history_data"), "00");
    // A table whose columns are not the expected ones fails before anything is written.
    ASSERT_TRUE(Run("ALTER TABLE history ADD COLUMN extra INT"));
    // An empty text converts, so the extra column is the only cause of failure left.
    g_kt150QamHistory.records[1].textAt20[0] = 0;
    EXPECT_EQ(ExecuteDeviceRequest(2, 31), TxnResult::kFailed);
    // Clear is relied on for rows only; the suite shares this table, so its columns are put back
    // here.
    ASSERT_TRUE(Run("ALTER TABLE history DROP COLUMN extra"));
    EXPECT_EQ(One("SELECT COUNT(*) FROM history_data"), "0");
}

}  // namespace
