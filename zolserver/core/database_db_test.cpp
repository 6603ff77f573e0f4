#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/database.h"
#include "core/db_connections.h"
#include "platform/codepage.h"
#include "test_mariadb.h"

namespace {

using zoltest::QueryColumn;

// A loopback port that refuses connections: bound, never listening.
class RefusingPort {
public:
    RefusingPort() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
            port_ = ntohs(addr.sin_port);
        }
    }
    ~RefusingPort() {
        if (fd_ >= 0) close(fd_);
    }
    unsigned port() const { return port_; }

private:
    int fd_ = -1;
    unsigned port_ = 0;
};

// The connection under test, opened the way the service opens its own: account from
// g_mySqlConnectInfo, utf8, a database of the test's own selected.
class DatabaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        server_ = zoltest::TestMariaDb(&why);
        ASSERT_NE(server_, nullptr) << why;
        ASSERT_TRUE(scratch_.ok());
        g_mySqlConnectInfo = MySqlConnectInfo{};
        g_mySqlConnectInfo.host = server_->host.c_str();
        g_mySqlConnectInfo.user = server_->user.c_str();
        g_mySqlConnectInfo.password = server_->password.c_str();
        g_mySqlConnectInfo.port = server_->port;
        ASSERT_TRUE(ReconnectDatabase(db_, scratch_.name().c_str()));
    }

    MYSQL* admin() const { return scratch_.conn(); }
    // A table whose rows get their id from the server, and the pieces of an insert into it.
    SqlPartsInfo IdTable() const {
        Admin("CREATE TABLE `t` (`id` INT AUTO_INCREMENT PRIMARY KEY, `v` INT)");
        return {.table = "`t`", .values = "'1'", .insertColumns = "`v`"};
    }
    void Admin(const std::string& sql) const {
        std::string error;
        ASSERT_TRUE(scratch_.Run(sql, &error)) << error << "\n" << sql;
    }

    // The first row of a select without a table, through the layer's own template.
    std::vector<std::string> Row(const char* columns) {
        SqlPartsInfo parts;
        parts.columns = columns;
        parts.table = "DUAL";
        std::vector<std::string> out;
        ResultSet result = db_.SelectColumns(parts);
        if (!result) return out;
        if (MYSQL_ROW row = db_.FetchRow(result)) {
            for (unsigned i = 0; i < result.ColumnCount(); ++i) out.emplace_back(row[i] ? row[i] : "NULL");
        }
        db_.FreeResult(result);
        return out;
    }

    unsigned long long SessionId() {
        std::vector<std::string> row = Row("CONNECTION_ID()");
        return row.empty() ? 0 : std::stoull(row[0]);
    }

    // Statements this session has sent to the server so far (the question itself counts).
    long long Questions() {
        std::vector<std::string> v = QueryColumnOn(db_.handle,
                                                   "SELECT VARIABLE_VALUE FROM "
                                                   "information_schema.SESSION_STATUS WHERE "
                                                   "VARIABLE_NAME='QUESTIONS'");
        return v.empty() ? -1 : std::stoll(v[0]);
    }

    static std::vector<std::string> QueryColumnOn(MYSQL* m, const std::string& sql) {
        return QueryColumn(m, sql);
    }

    void Kill(unsigned long long id) { Admin("KILL " + std::to_string(id)); }

    // The server ends a session once it has read the client's close; wait for that, bounded.
    bool SessionEnds(unsigned long long id, int tries = 500) {
        const std::string probe =
            "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID=" + std::to_string(id);
        for (int i = 0; i < tries; ++i) {
            if (QueryColumn(admin(), probe) == std::vector<std::string>{"0"}) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    const zoltest::MariaDbServer* server_ = nullptr;
    zoltest::ScratchDatabase scratch_{"zt_db"};
    CDatabase db_;
};

TEST_F(DatabaseTest, TemplatesRunAgainstTheServer) {
    Admin("CREATE TABLE `t` (`id` INT AUTO_INCREMENT PRIMARY KEY, `name` VARCHAR(40), `n` INT)");
    SqlPartsInfo parts;
    parts.table = "`t`";
    parts.values = "NULL,'a','1'";
    EXPECT_TRUE(db_.InsertValues(parts));
    parts.insertColumns = "`name`,`n`";
    parts.values = "'b','2'";
    EXPECT_TRUE(db_.InsertColumnsValues(parts));
    parts.values = "('c','3'),('c','3'),('d','4')";
    EXPECT_TRUE(db_.InsertRows(parts));
    parts.setList = "`n`='30'";
    parts.where = "`name`='c'";
    EXPECT_TRUE(db_.UpdateWhere(parts));
    parts.where = "`name`='d'";
    EXPECT_TRUE(db_.DeleteWhere(parts));
    parts.where = "`name`='nobody'";
    EXPECT_TRUE(db_.DeleteWhere(parts)) << "a delete that matches no row still succeeds";

    EXPECT_EQ(QueryColumn(admin(), "SELECT CONCAT(`name`,':',`n`) FROM `t` ORDER BY `id`"),
              (std::vector<std::string>{"a:1", "b:2", "c:30", "c:30"}));

    // distinctrow folds the two equal rows.
    parts.columns = "`name`,`n`";
    parts.where = "`n`>1";
    ResultSet result = db_.SelectColumnsWhere(parts);
    ASSERT_TRUE(result);
    EXPECT_EQ(result.RowCount(), 2u);
    MYSQL_ROW row = db_.FetchRow(result);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(db_.currentRow, row);
    db_.FreeResult(result);

    result = db_.SelectAllWhere(parts);
    ASSERT_TRUE(result);
    EXPECT_EQ(result.ColumnCount(), 3u);
    db_.FreeResult(result);

    result = db_.SelectColumns(parts);
    ASSERT_TRUE(result);
    EXPECT_EQ(result.RowCount(), 3u);
    db_.FreeResult(result);

    parts.table = "`t2`";
    parts.createDefinition = "(`x` INT) ENGINE=InnoDB";
    EXPECT_TRUE(db_.CreateTableIfNotExists(parts));
    EXPECT_TRUE(db_.CreateTableIfNotExists(parts)) << "an existing table is no failure";

    SqlPartsInfo show;
    show.columns = "t%";
    show.database = scratch_.name().c_str();
    result = db_.ShowTablesLike(show);
    ASSERT_TRUE(result);
    EXPECT_EQ(result.RowCount(), 2u);
    db_.FreeResult(result);
    show.columns = scratch_.name().c_str();
    result = db_.ShowDatabasesLike(show);
    ASSERT_TRUE(result);
    EXPECT_EQ(result.RowCount(), 1u);
    db_.FreeResult(result);
    show.table = "`t`";
    result = db_.DescribeTable(show);
    ASSERT_TRUE(result);
    EXPECT_EQ(result.RowCount(), 3u);
    db_.FreeResult(result);
}

// A result set has one owner: moving hands its rows on and leaves the source empty; a released or
// replaced one is freed (the leak check of the sanitizer build sees any that is not).
TEST_F(DatabaseTest, AResultSetOwnsItsRowsAndMovesThem) {
    Admin("CREATE TABLE `t` (`id` INT PRIMARY KEY, `name` VARCHAR(20))");
    Admin("INSERT INTO `t` VALUES (1,'a'),(2,NULL),(3,'ccc')");
    SqlPartsInfo parts;
    parts.columns = "`id`,`name`";
    parts.table = "`t`";
    ResultSet result = db_.SelectColumns(parts);
    ASSERT_TRUE(result);
    EXPECT_EQ(result.RowCount(), 3u);
    EXPECT_EQ(result.ColumnCount(), 2u);
    EXPECT_EQ(result.Lengths(), nullptr) << "no row fetched yet";

    ResultSet moved(std::move(result));
    EXPECT_FALSE(result);
    EXPECT_EQ(result.Next(), nullptr);
    EXPECT_EQ(result.RowCount(), 0u);
    std::vector<std::string> rows;
    while (MYSQL_ROW row = moved.Next()) {
        const unsigned long* lengths = moved.Lengths();
        ASSERT_NE(lengths, nullptr);
        rows.push_back(std::string(row[0], lengths[0]) + "|" +
                       (row[1] ? std::string(row[1], lengths[1]) : "NULL"));
    }
    EXPECT_EQ(rows, (std::vector<std::string>{"1|a", "2|NULL", "3|ccc"}));

    parts.where = "`id`=3";
    moved = db_.SelectColumnsWhere(parts);  // the first result set is freed here
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved.RowCount(), 1u);
    moved.Release();
    EXPECT_FALSE(moved);
    moved.Release();
    EXPECT_EQ(moved.Next(), nullptr);
    EXPECT_EQ(moved.ColumnCount(), 0u);
}

TEST_F(DatabaseTest, FailedStatementsAreReportedAsFailures) {
    SqlPartsInfo parts;
    parts.table = "`no_such_table`";
    parts.where = "1";
    parts.columns = "*";
    parts.values = "1";
    parts.setList = "`a`=1";
    EXPECT_FALSE(db_.SelectAllWhere(parts));
    EXPECT_FALSE(db_.SelectColumns(parts));
    EXPECT_FALSE(db_.InsertValues(parts));
    EXPECT_FALSE(db_.UpdateWhere(parts));
    EXPECT_FALSE(db_.DeleteWhere(parts));
    parts.database = "zt_no_such_database";
    EXPECT_FALSE(db_.SelectDb(parts));
    // The connection is still usable after refusals.
    EXPECT_EQ(Row("DATABASE()"), std::vector<std::string>{scratch_.name()});
}

TEST_F(DatabaseTest, AMissingPieceIsRefusedBeforeAnythingIsSent) {
    const long long before = Questions();
    SqlPartsInfo parts;
    parts.table = "`t`";  // no where
    EXPECT_FALSE(db_.SelectAllWhere(parts));
    EXPECT_FALSE(db_.DeleteWhere(parts));
    EXPECT_FALSE(db_.InsertColumnsValues(parts));
    EXPECT_EQ(Questions(), before + 1);
}

// A statement of the largest size runs; one byte more is refused and nothing is sent. Cut to its
// buffer, the refused one would have read "... `id`=2" and deleted a row it never named.
TEST_F(DatabaseTest, StatementsOverTheirBufferAreRefusedNotCut) {
    Admin("CREATE TABLE `t` (`id` INT PRIMARY KEY, `v` MEDIUMTEXT)");
    Admin("INSERT INTO `t` VALUES (1,'a'),(2,'b')");
    const std::string head = "delete from `t` where ";
    const auto whereOfLength = [&](std::size_t statementLength, const char* idCondition) {
        const std::string tail = std::string("' and ") + idCondition;
        return "`v`<>'" + std::string(statementLength - head.size() - 6 - tail.size(), 'x') + tail;
    };
    const std::size_t largest = CDatabase::kStatementBufferSize - 1;

    const std::string tooLong = whereOfLength(largest + 1, "`id`=22");
    ASSERT_EQ(head.size() + tooLong.size(), largest + 1);
    SqlPartsInfo parts;
    parts.table = "`t`";
    parts.where = tooLong.c_str();
    long long before = Questions();
    EXPECT_FALSE(db_.DeleteWhere(parts));
    EXPECT_EQ(Questions(), before + 1) << "the refused statement reached the server";
    EXPECT_EQ(QueryColumn(admin(), "SELECT COUNT(*) FROM `t`"), std::vector<std::string>{"2"});

    const std::string fits = whereOfLength(largest, "`id`=2");
    ASSERT_EQ(head.size() + fits.size(), largest);
    parts.where = fits.c_str();
    before = Questions();
    EXPECT_TRUE(db_.DeleteWhere(parts));
    EXPECT_EQ(Questions(), before + 2);
    EXPECT_EQ(QueryColumn(admin(), "SELECT `id` FROM `t`"), std::vector<std::string>{"1"});
}

// Rows given by value update the rows their key names and nothing else; the count of rows found
// tells a row that is not there (or no longer) from one whose values did not change.
TEST_F(DatabaseTest, UpdateFromRowsUpdatesTheNamedRowsAndSaysHowManyItFound) {
    Admin("CREATE TABLE `u` (`id` BIGINT PRIMARY KEY, `a` TINYINT UNSIGNED, `b` TINYINT UNSIGNED)");
    Admin("INSERT INTO `u` VALUES (1,10,11),(2,20,21),(3,30,31)");
    struct Case {
        const char* rows;
        std::uint64_t found;
        std::vector<std::string> after;
    };
    const Case cases[] = {
        {"(1,12,13),(3,32,33)", 2, {"1:12:13", "2:20:21", "3:32:33"}},
        // Unchanged values are found all the same.
        {"(1,12,13),(2,20,21)", 2, {"1:12:13", "2:20:21", "3:32:33"}},
        // A key with no row is not found, and makes none.
        {"(2,22,23),(9,90,91)", 1, {"1:12:13", "2:22:23", "3:32:33"}},
    };
    const auto partsOf = [](const char* rows) {
        SqlPartsInfo parts;
        parts.table = "`u`";
        parts.insertColumns = "`id`,`a`,`b`";
        parts.values = rows;
        parts.where = "`t`.`id`=`x`.`id`";
        parts.setList = "`t`.`a`=`x`.`a`,`t`.`b`=`x`.`b`";
        return parts;
    };
    for (const Case& c : cases) {
        std::uint64_t found = 99;
        ASSERT_TRUE(db_.UpdateFromRows(partsOf(c.rows), found)) << c.rows;
        EXPECT_EQ(found, c.found) << c.rows;
        EXPECT_EQ(QueryColumn(admin(), "SELECT CONCAT_WS(':',`id`,`a`,`b`) FROM `u` ORDER BY `id`"), c.after)
            << c.rows;
    }
    // A value the column cannot hold fails the statement, and nothing of it is kept.
    std::uint64_t found = 0;
    EXPECT_FALSE(db_.UpdateFromRows(partsOf("(1,1,1),(2,999,2)"), found));
    EXPECT_EQ(QueryColumn(admin(), "SELECT CONCAT_WS(':',`id`,`a`,`b`) FROM `u` ORDER BY `id`"),
              (std::vector<std::string>{"1:12:13", "2:22:23", "3:32:33"}));
}

TEST_F(DatabaseTest, InsertRowsTakesStatementsUpToItsLargeBuffer) {
    Admin("CREATE TABLE `big` (`v` MEDIUMTEXT)");
    const std::string head = "insert into `big`(`v`) values ";
    for (std::size_t length :
         {std::size_t{2000}, CDatabase::kInsertRowsBufferSize - 1, CDatabase::kInsertRowsBufferSize}) {
        const std::string values = "('" + std::string(length - head.size() - 4, 'r') + "')";
        ASSERT_EQ(head.size() + values.size(), length);
        SqlPartsInfo parts;
        parts.table = "`big`";
        parts.insertColumns = "`v`";
        parts.values = values.c_str();
        EXPECT_EQ(db_.InsertRows(parts), length < CDatabase::kInsertRowsBufferSize) << length;
    }
    EXPECT_EQ(
        QueryColumn(admin(), "SELECT LENGTH(`v`) FROM `big` ORDER BY 1"),
        (std::vector<std::string>{std::to_string(2000 - head.size() - 4),
                                  std::to_string(CDatabase::kInsertRowsBufferSize - 1 - head.size() - 4)}));
    // The ordinary members keep to 1024 bytes.
    const std::string values = "'" + std::string(1100, 'r') + "'";
    SqlPartsInfo parts;
    parts.table = "`big`";
    parts.insertColumns = "`v`";
    parts.values = values.c_str();
    EXPECT_FALSE(db_.InsertColumnsValues(parts));
    EXPECT_FALSE(db_.InsertValues(parts));
}

// Device text as it arrives: GBK, with a quote, a backslash and characters whose second byte is
// 0x5C. It goes in through the escaping helpers and reads back byte for byte, with and without
// backslash escapes on the session.
TEST_F(DatabaseTest, DeviceTextWithQuotesBackslashesAndGbkTrailBytesRoundTrips) {
    Admin("CREATE TABLE `t` (`id` INT PRIMARY KEY, `note` VARCHAR(200)) CHARACTER SET utf8mb3");
    // 乗 = 81 5C, 圽 = 88 5C, 塡 = 89 5C in GBK; then a lone quote after a trail-byte character.
    const std::string gbkTexts[] = {
        "O'Brien \\ \x81\x5c\x88\x5c' or '1'='1", "\x89\x5c'", "\x81\x5c\\'; DROP TABLE `t`; -- ",
        "\xd6\xd0\xce\xc4",  // 中文
    };
    const char* modes[] = {"STRICT_ALL_TABLES", "STRICT_ALL_TABLES,NO_BACKSLASH_ESCAPES"};
    int id = 0;
    for (const char* mode : modes) {
        ASSERT_EQ(mysql_query(db_.handle, (std::string("SET SESSION sql_mode='") + mode + "'").c_str()), 0);
        for (const std::string& gbk : gbkTexts) {
            ++id;
            std::string quoted;
            ASSERT_TRUE(db_.QuoteDeviceText(gbk, quoted));
            const std::string values = std::to_string(id) + "," + quoted;
            SqlPartsInfo parts;
            parts.table = "`t`";
            parts.insertColumns = "`id`,`note`";
            parts.values = values.c_str();
            ASSERT_TRUE(db_.InsertColumnsValues(parts)) << mode << " " << mysql_error(db_.handle);

            // Read it back, finding the row by the same text in a WHERE.
            std::string escaped;
            ASSERT_TRUE(db_.EscapeDeviceText(gbk, escaped));
            const std::string where = "`id`>" + std::to_string(id - 1) + " and `note`='" + escaped + "'";
            parts.columns = "`id`,`note`";
            parts.where = where.c_str();
            ResultSet result = db_.SelectColumnsWhere(parts);
            ASSERT_TRUE(result) << mode;
            EXPECT_EQ(result.RowCount(), 1u) << mode;
            if (MYSQL_ROW row = db_.FetchRow(result)) {
                const unsigned long* lengths = result.Lengths();
                EXPECT_EQ(std::string(row[0]), std::to_string(id));
                std::string back;
                EXPECT_TRUE(platform::Utf8ToGbk(std::string_view(row[1], lengths[1]), back));
                EXPECT_EQ(back, gbk) << mode;
            }
            db_.FreeResult(result);
        }
    }
    EXPECT_EQ(QueryColumn(admin(), "SELECT COUNT(*) FROM `t`"),
              std::vector<std::string>{std::to_string(std::size(gbkTexts) * std::size(modes))});
}

TEST_F(DatabaseTest, TextsThatCannotEnterAStatementSafelyAreRefused) {
    const std::string_view texts[] = {"\x81", "ab\xff", std::string_view("nul\0' or '1'='1", 15)};
    for (const char* mode : {"STRICT_ALL_TABLES", "STRICT_ALL_TABLES,NO_BACKSLASH_ESCAPES"}) {
        ASSERT_EQ(mysql_query(db_.handle, (std::string("SET SESSION sql_mode='") + mode + "'").c_str()), 0);
        for (std::string_view text : texts) {
            std::string out = "old";
            EXPECT_FALSE(db_.QuoteDeviceText(text, out)) << mode;
            EXPECT_EQ(out, "");
            EXPECT_FALSE(db_.EscapeDeviceText(text, out)) << mode;
        }
        std::string out;
        EXPECT_FALSE(db_.EscapeText(texts[2], out)) << mode;
        EXPECT_FALSE(db_.QuoteText(texts[2], out)) << mode;
    }
}

TEST_F(DatabaseTest, ExistingTablesAreQuotedAndNothingElse) {
    Admin("CREATE TABLE `chan_a1` (`x` INT)");
    Admin("CREATE TABLE `chanXa1` (`x` INT)");
    Admin("CREATE TABLE `we``ird` (`x` INT)");
    const struct {
        const char* name;
        bool found;
        const char* quoted;
    } cases[] = {
        {"chan_a1", true, "`chan_a1`"},
        {"chanXa1", true, "`chanXa1`"},
        {"we`ird", true, "`we``ird`"},
        {"CHAN_A1", false, ""},
        {"chan%", false, ""},
        {"chan_a", false, ""},
        {"chan_a1 ", false, ""},
        {"chan_a1`; DROP TABLE `chanXa1", false, ""},
        {"chan_a1' or '1'='1", false, ""},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        std::string quoted = "old";
        EXPECT_EQ(db_.QuoteExistingTable(scratch_.name().c_str(), c.name, quoted), c.found) << c.name;
        EXPECT_EQ(quoted, c.quoted) << c.name;
    }
    // Another database's table is not this one's.
    std::string quoted;
    EXPECT_FALSE(db_.QuoteExistingTable("zt_no_such_database", "chan_a1", quoted));

    // The quoted name serves as the table piece.
    ASSERT_TRUE(db_.QuoteExistingTable(scratch_.name().c_str(), "we`ird", quoted));
    SqlPartsInfo parts;
    parts.table = quoted.c_str();
    parts.insertColumns = "`x`";
    parts.values = "'5'";
    EXPECT_TRUE(db_.InsertColumnsValues(parts));
    EXPECT_EQ(QueryColumn(admin(), "SELECT `x` FROM `we``ird`"), std::vector<std::string>{"5"});
    EXPECT_EQ(QueryColumn(admin(), "SELECT COUNT(*) FROM `chanXa1`"), std::vector<std::string>{"0"});
}

TEST_F(DatabaseTest, ConnectAgainAndDestructionCloseTheirSession) {
    const unsigned long long first = SessionId();
    ASSERT_NE(first, 0u);
    ASSERT_TRUE(db_.Connect(g_mySqlConnectInfo));
    const unsigned long long second = SessionId();
    EXPECT_NE(second, first);
    EXPECT_TRUE(SessionEnds(first));
    EXPECT_FALSE(SessionEnds(second, 1)) << "the new session stays";

    unsigned long long scoped = 0;
    {
        CDatabase other;
        ASSERT_TRUE(other.Connect(g_mySqlConnectInfo));
        scoped = mysql_thread_id(other.handle);
    }
    EXPECT_TRUE(SessionEnds(scoped));
}

// A session killed from another one: the library re-opens it on the next statement, and the new
// session has the database and the character set of the old one.
TEST_F(DatabaseTest, KilledSessionComesBackWithItsDatabaseAndCharacterSet) {
    const unsigned long long first = SessionId();
    Kill(first);
    const std::vector<std::string> row =
        Row("CONNECTION_ID(),DATABASE(),@@character_set_client,@@character_set_connection,"
            "@@character_set_results");
    ASSERT_EQ(row.size(), 5u);
    EXPECT_NE(row[0], std::to_string(first));
    EXPECT_EQ(row[1], scratch_.name());
    EXPECT_EQ(row[2], "utf8mb3");
    EXPECT_EQ(row[3], "utf8mb3");
    EXPECT_EQ(row[4], "utf8mb3");
}

TEST_F(DatabaseTest, ReconnectAfterAKillGivesAFreshSessionWithDatabaseAndCharacterSet) {
    const unsigned long long first = SessionId();
    Kill(first);
    ASSERT_TRUE(ReconnectDatabase(db_, scratch_.name().c_str()));
    const std::vector<std::string> row =
        Row("CONNECTION_ID(),DATABASE(),@@character_set_client,@@character_set_results");
    ASSERT_EQ(row.size(), 4u);
    EXPECT_NE(row[0], std::to_string(first));
    EXPECT_EQ(row[1], scratch_.name());
    EXPECT_EQ(row[2], "utf8mb3");
    EXPECT_EQ(row[3], "utf8mb3");
}

// The id of the last insert belongs to the session that made it: after the library re-opened the
// connection the server would answer 0, which must not pass for an id.
TEST_F(DatabaseTest, LastInsertIdIsRefusedFromAnotherSession) {
    const SqlPartsInfo parts = IdTable();
    ASSERT_TRUE(db_.InsertColumnsValues(parts));
    ASSERT_TRUE(db_.InsertColumnsValues(parts));
    ResultSet result = db_.SelectLastInsertId();
    ASSERT_TRUE(result);
    MYSQL_ROW row = db_.FetchRow(result);
    ASSERT_NE(row, nullptr);
    EXPECT_STREQ(row[0], "2");
    db_.FreeResult(result);

    ASSERT_TRUE(db_.InsertColumnsValues(parts));
    Kill(SessionId());
    EXPECT_FALSE(db_.SelectLastInsertId());
    // A new insert on the new session gives a valid id again.
    ASSERT_TRUE(db_.InsertColumnsValues(parts));
    result = db_.SelectLastInsertId();
    ASSERT_TRUE(result);
    row = db_.FetchRow(result);
    EXPECT_STREQ(row[0], "4");
    db_.FreeResult(result);
}

// The id of an insert is read from the insert's own answer, and only right after it.
TEST_F(DatabaseTest, InsertedIdIsThatOfTheInsertJustBefore) {
    const SqlPartsInfo parts = IdTable();
    std::uint64_t id = 0;
    EXPECT_FALSE(db_.InsertedId(id)) << "no statement yet";
    ASSERT_TRUE(db_.InsertColumnsValues(parts));
    ASSERT_TRUE(db_.InsertedId(id));
    EXPECT_EQ(id, 1u);
    ASSERT_TRUE(db_.InsertColumnsValues(parts));
    ASSERT_TRUE(db_.InsertedId(id));
    EXPECT_EQ(id, 2u);
    // The server's own view agrees.
    EXPECT_EQ(Row("LAST_INSERT_ID()"), std::vector<std::string>{"2"});

    struct Case {
        const char* what;
        std::function<void()> statement;
    };
    const Case between[] = {
        {"a select", [&] { db_.SelectAllWhere({.table = "`t`", .where = "1"}); }},
        {"an update", [&] { db_.UpdateWhere({.table = "`t`", .where = "0", .setList = "`v`=2"}); }},
        {"a failed insert",
         [&] { db_.InsertColumnsValues({.table = "`missing`", .values = "'1'", .insertColumns = "`v`"}); }},
        {"a refused insert", [&] { db_.InsertColumnsValues({.table = "`t`", .insertColumns = "`v`"}); }},
        {"a database selection", [&] { db_.SelectDb({.database = scratch_.name().c_str()}); }},
    };
    for (const Case& c : between) {
        ASSERT_TRUE(db_.InsertColumnsValues(parts));
        c.statement();
        EXPECT_FALSE(db_.InsertedId(id)) << c.what;
    }
    db_.Close();
    EXPECT_FALSE(db_.InsertedId(id)) << "no handle";
}

TEST_F(DatabaseTest, ReconnectWhileTheServerIsUnreachableFailsAndStatementsFailAfterIt) {
    RefusingPort refusing;
    ASSERT_NE(refusing.port(), 0u);
    g_mySqlConnectInfo.port = refusing.port();
    EXPECT_FALSE(ReconnectDatabase(db_, scratch_.name().c_str()));
    EXPECT_EQ(Row("1"), std::vector<std::string>{});
    SqlPartsInfo parts;
    parts.table = "`t`";
    parts.where = "1";
    EXPECT_FALSE(db_.DeleteWhere(parts));
    std::string escaped;
    EXPECT_TRUE(db_.EscapeText("a'b", escaped)) << "an unconnected handle still escapes";

    g_mySqlConnectInfo.port = server_->port;
    ASSERT_TRUE(ReconnectDatabase(db_, scratch_.name().c_str()));
    EXPECT_EQ(Row("DATABASE()"), std::vector<std::string>{scratch_.name()});
}

}  // namespace
