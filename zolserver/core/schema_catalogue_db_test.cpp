#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "core/database.h"
#include "core/schema_catalogue.h"
#include "test_mariadb.h"
#include "test_names.h"

namespace {

using zoltest::QueryColumn;
using zoltest::ScratchDatabase;

// The service's account record pointed at the test server, as start-up fills it from the ini.
bool PointServiceAtTestServer(std::string* why) {
    const zoltest::MariaDbServer* s = zoltest::TestMariaDb(why);
    if (s == nullptr) return false;
    g_mySqlConnectInfo.host = s->host.c_str();
    g_mySqlConnectInfo.user = s->user.c_str();
    g_mySqlConnectInfo.password = s->password.c_str();
    g_mySqlConnectInfo.port = s->port;
    return true;
}

// A service connection: connect, utf8, its database selected, as start-up opens one.
bool Open(CDatabase& db, const std::string& database) {
    SqlPartsInfo parts;
    parts.database = database.c_str();
    return db.Connect(g_mySqlConnectInfo) && db.SetCharsetUtf8() && db.SelectDb(parts);
}

// The server-side session of a connection: it changes when the connection is re-established.
std::string SessionId(CDatabase& db) {
    const std::vector<std::string> id = QueryColumn(db.handle, "SELECT CONNECTION_ID()");
    return id.empty() ? std::string() : id.front();
}

std::string CurrentDatabase(CDatabase& db) {
    const std::vector<std::string> name = QueryColumn(db.handle, "SELECT DATABASE()");
    return name.empty() ? std::string() : name.front();
}

class SchemaCheck : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        ASSERT_TRUE(PointServiceAtTestServer(&why)) << why;
        ASSERT_TRUE(InitSchemaCatalogue());
    }
};

TEST_F(SchemaCheck, EveryCatalogueTablePassesOnTheShippedSchema) {
    ASSERT_EQ(SchemaCatalogue.Entries().size(), 56u);
    std::size_t checked = 0;
    for (const char* database : {"kt090", "zol", "site", "stb"}) {
        CDatabase db;
        ASSERT_TRUE(Open(db, database)) << database;
        const std::string session = SessionId(db);
        for (const SchemaTableEntry& e : SchemaCatalogue.Entries()) {
            if (e.database != database) continue;
            EXPECT_TRUE(CheckTableSchema(e.table.c_str(), db, e.database.c_str(), e.columns))
                << e.database << "." << e.table;
            ++checked;
        }
        // A passing check never touches the connection.
        EXPECT_EQ(SessionId(db), session) << database;
    }
    EXPECT_EQ(checked, 56u);
}

// Mutations of one table in a database of its own, checked against a catalogue list.
struct MutationCase {
    const char* what;
    // Statements run in the scratch database; the table checked is `table`.
    const char* ddl;
    const char* database;  // the catalogue entry whose list is expected
    const char* entry;
    const char* table;  // the name handed to the check
    bool passes;
    bool reestablishes;
};

const MutationCase kMutations[] = {
    {"exact copy", "CREATE TABLE card_type LIKE kt090.card_type", "kt090", "card_type", "card_type", true,
     false},
    {"extra trailing column",
     "CREATE TABLE card_type LIKE kt090.card_type; ALTER TABLE card_type ADD `extra` INT", "kt090",
     "card_type", "card_type", false, false},
    {"last column missing", "CREATE TABLE card_type LIKE kt090.card_type; ALTER TABLE card_type DROP `level`",
     "kt090", "card_type", "card_type", false, false},
    {"two columns swapped",
     "CREATE TABLE card_type LIKE kt090.card_type; ALTER TABLE card_type MODIFY `name` VARCHAR(64) AFTER "
     "`nPortNum`",
     "kt090", "card_type", "card_type", false, false},
    {"column renamed in case (Id to id)",
     "CREATE TABLE card_type LIKE kt090.card_type; ALTER TABLE card_type CHANGE `Id` `id` VARCHAR(20) NOT "
     "NULL",
     "kt090", "card_type", "card_type", false, false},
    {"lower-case id where dev_list has it", "CREATE TABLE dev_list LIKE zol.dev_list", "zol", "dev_list",
     "dev_list", true, false},
    {"table missing", "CREATE TABLE other (a INT)", "kt090", "card_type", "card_type", false, true},
    // '_' is a wildcard of LIKE: a look-alike must neither stand in for the table...
    {"only a look-alike table", "CREATE TABLE devalist LIKE zol.dev_list", "zol", "dev_list", "dev_list",
     false, true},
    // ...nor, sorting after it in SHOW TABLES, make the real one fail.
    {"look-alike beside the table", "CREATE TABLE dev_list LIKE zol.dev_list; CREATE TABLE devalist (a INT)",
     "zol", "dev_list", "dev_list", true, false},
    {"wide table complete", "CREATE TABLE histdata_310_spec LIKE zol.histdata_310_spec", "zol",
     "histdata_310_spec", "histdata_310_spec", true, false},
    {"wide table without data673",
     "CREATE TABLE histdata_310_spec LIKE zol.histdata_310_spec; ALTER TABLE histdata_310_spec DROP "
     "`data673`",
     "zol", "histdata_310_spec", "histdata_310_spec", false, false},
    {"wide table with data674",
     "CREATE TABLE histdata_310_spec LIKE zol.histdata_310_spec; ALTER TABLE histdata_310_spec ADD `data674` "
     "FLOAT",
     "zol", "histdata_310_spec", "histdata_310_spec", false, false},
    {"name with a slash compared exactly",
     "CREATE TABLE histdata_310_tilt LIKE zol.histdata_310_tilt; ALTER TABLE histdata_310_tilt CHANGE "
     "`level/power` "
     "`level_power` VARCHAR(255)",
     "zol", "histdata_310_tilt", "histdata_310_tilt", false, false},
};

void PrintTo(const MutationCase& c, std::ostream* os) { *os << c.what; }

class SchemaMutation : public SchemaCheck, public ::testing::WithParamInterface<MutationCase> {};

TEST_P(SchemaMutation, FailsOrPassesAsItShould) {
    const MutationCase& c = GetParam();
    ScratchDatabase scratch;
    ASSERT_TRUE(scratch.ok());
    std::string error;
    ASSERT_TRUE(scratch.Run(c.ddl, &error)) << error;

    CDatabase db;
    ASSERT_TRUE(Open(db, scratch.name()));
    const std::string session = SessionId(db);
    const SchemaColumnList& expected = SchemaCatalogue.Columns(c.database, c.entry);
    ASSERT_FALSE(expected.empty());

    EXPECT_EQ(CheckTableSchema(c.table, db, scratch.name().c_str(), expected), c.passes);
    EXPECT_EQ(SessionId(db) != session, c.reestablishes);
    // Re-established or not, the connection is on its database again.
    EXPECT_EQ(CurrentDatabase(db), scratch.name());
}

INSTANTIATE_TEST_SUITE_P(Cases, SchemaMutation, ::testing::ValuesIn(kMutations),
                         [](const ::testing::TestParamInfo<MutationCase>& info) {
                             return zoltest::TestNameFromText(info.param.what);
                         });

// One open connection checks a table, another session alters it, the same connection checks
// again: the second check sees the change although nothing made the connection's statements fail.
struct AlterCase {
    const char* what;
    const char* alter;
};

void PrintTo(const AlterCase& c, std::ostream* os) { *os << c.what; }

const AlterCase kAlters[] = {
    {"column renamed", "ALTER TABLE card_type RENAME COLUMN `czDevType` TO `czDeviceType`"},
    {"column renamed in letter case", "ALTER TABLE card_type RENAME COLUMN `level` TO `Level`"},
    {"column dropped", "ALTER TABLE card_type DROP COLUMN `nPortNum`"},
    {"column added last", "ALTER TABLE card_type ADD COLUMN `extra` INT NULL"},
    {"column added first", "ALTER TABLE card_type ADD COLUMN `extra` INT NULL FIRST"},
    {"column moved", "ALTER TABLE card_type MODIFY COLUMN `level` INT NULL AFTER `Id`"},
    {"column dropped and one of its name added last",
     "ALTER TABLE card_type DROP COLUMN `name`; ALTER TABLE card_type ADD COLUMN `name` VARCHAR(64) NULL"},
};

// A copy of kt090.card_type in a database of its own, and a service connection on it.
class CardTypeCopy : public SchemaCheck {
protected:
    void SetUp() override {
        SchemaCheck::SetUp();
        ASSERT_TRUE(scratch_.ok());
        ASSERT_TRUE(scratch_.Run("CREATE TABLE card_type LIKE kt090.card_type"));
        ASSERT_TRUE(Open(db_, scratch_.name()));
    }
    bool Check(const std::string& database) {
        return CheckTableSchema("card_type", db_, database.c_str(),
                                SchemaCatalogue.Columns("kt090", "card_type"));
    }
    bool Check() { return Check(scratch_.name()); }

    ScratchDatabase scratch_;
    CDatabase db_;
};

class SchemaAlteredBetweenChecks : public CardTypeCopy, public ::testing::WithParamInterface<AlterCase> {};

TEST_P(SchemaAlteredBetweenChecks, TheNextCheckFails) {
    const std::string session = SessionId(db_);
    ASSERT_TRUE(Check());
    // The connection's own statements on the table go on working.
    ASSERT_TRUE(
        db_.InsertColumnsValues({.table = "card_type", .values = "'1','a'", .insertColumns = "`Id`,`name`"}));

    std::string error;
    ASSERT_TRUE(scratch_.Run(GetParam().alter, &error)) << error;
    EXPECT_FALSE(Check());
    EXPECT_EQ(SessionId(db_), session);
}

INSTANTIATE_TEST_SUITE_P(Cases, SchemaAlteredBetweenChecks, ::testing::ValuesIn(kAlters),
                         [](const ::testing::TestParamInfo<AlterCase>& info) {
                             return zoltest::TestNameFromText(info.param.what);
                         });

TEST_F(CardTypeCopy, TableAlteredBackPassesAgain) {
    ASSERT_TRUE(scratch_.Run("ALTER TABLE card_type ADD COLUMN `extra` INT NULL"));
    EXPECT_FALSE(Check());
    ASSERT_TRUE(scratch_.Run("ALTER TABLE card_type DROP COLUMN `extra`"));
    EXPECT_TRUE(Check());
}

TEST_F(CardTypeCopy, TableOnlyInTheCurrentDatabaseFails) { EXPECT_FALSE(Check("stb")); }

TEST_F(SchemaCheck, TableRenamedInLetterCaseFails) {
    ScratchDatabase scratch;
    ASSERT_TRUE(scratch.ok());
    ASSERT_TRUE(scratch.Run("CREATE TABLE Card_type LIKE kt090.card_type"));
    CDatabase db;
    ASSERT_TRUE(Open(db, scratch.name()));
    EXPECT_FALSE(CheckTableSchema("card_type", db, scratch.name().c_str(),
                                  SchemaCatalogue.Columns("kt090", "card_type")));
    EXPECT_EQ(CurrentDatabase(db), scratch.name());
}

TEST_F(SchemaCheck, MissingDatabaseFailsAndReestablishesTheConnection) {
    CDatabase db;
    ASSERT_TRUE(Open(db, "kt090"));
    const std::string session = SessionId(db);
    // A name that differs from kt090 only where LIKE would have matched any character.
    EXPECT_FALSE(CheckTableSchema("card_type", db, "kt_90", SchemaCatalogue.Columns("kt090", "card_type")));
    EXPECT_NE(SessionId(db), session);
    // The re-established connection selects the database named in the call, which does not exist.
    EXPECT_EQ(CurrentDatabase(db), "");
}

TEST_F(SchemaCheck, DatabaseNamedInOtherLetterCaseFails) {
    CDatabase db;
    ASSERT_TRUE(Open(db, "kt090"));
    EXPECT_FALSE(CheckTableSchema("card_type", db, "KT090", SchemaCatalogue.Columns("kt090", "card_type")));
}

TEST_F(SchemaCheck, ConnectionWithoutHandleIsEstablishedByTheFailedCheck) {
    CDatabase db;
    ASSERT_EQ(db.handle, nullptr);
    EXPECT_FALSE(CheckTableSchema("card_type", db, "kt090", SchemaCatalogue.Columns("kt090", "card_type")));
    ASSERT_NE(db.handle, nullptr);
    EXPECT_EQ(CurrentDatabase(db), "kt090");
    // The next check on the now open connection passes.
    EXPECT_TRUE(CheckTableSchema("card_type", db, "kt090", SchemaCatalogue.Columns("kt090", "card_type")));
}

// What the callers log depends on why the check failed: a table that is not as expected, or a
// table that could not be read at all.
TEST_F(SchemaCheck, TheOutcomeTellsAMismatchFromAFailedConnection) {
    CDatabase db;
    ASSERT_TRUE(Open(db, "kt090"));
    const SchemaColumnList& cardType = SchemaCatalogue.Columns("kt090", "card_type");
    EXPECT_EQ(CheckTableSchemaOutcome("card_type", db, "kt090", cardType), TableCheck::kPassed);
    EXPECT_EQ(CheckTableSchemaOutcome("card_type", db, "kt090", SchemaCatalogue.Columns("kt090", "user")),
              TableCheck::kMismatch);
    EXPECT_EQ(CheckTableSchemaOutcome("no_such_table", db, "kt090", cardType), TableCheck::kMismatch);
    EXPECT_EQ(CheckTableSchemaOutcome("card_type", db, "kt_90", cardType), TableCheck::kMismatch)
        << "a database that is not there";

    // The server cannot be reached: no statement runs, and the re-established connection fails.
    const unsigned port = g_mySqlConnectInfo.port;
    db.Close();
    g_mySqlConnectInfo.port = 1;
    EXPECT_EQ(CheckTableSchemaOutcome("card_type", db, "kt090", cardType), TableCheck::kConnectionFailed);
    EXPECT_EQ(CheckTableSchemaOutcome("card_type", db, "kt090", cardType), TableCheck::kConnectionFailed)
        << "a handle whose connect failed";
    g_mySqlConnectInfo.port = port;
}

TEST_F(SchemaCheck, ConnectionKilledFromOutsideIsBackForTheNextCheck) {
    CDatabase db;
    ASSERT_TRUE(Open(db, "stb"));
    const std::string session = SessionId(db);
    MYSQL* admin = zoltest::ConnectTestAdmin();
    ASSERT_NE(admin, nullptr);
    EXPECT_TRUE(zoltest::RunSql(admin, "KILL " + session));
    mysql_close(admin);
    // The library's own reconnect brings it back with its database, so the check still passes.
    EXPECT_TRUE(CheckTableSchema("alarm_stb", db, "stb", SchemaCatalogue.Columns("stb", "alarm_stb")));
    EXPECT_EQ(CurrentDatabase(db), "stb");
}

TEST_F(SchemaCheck, HostileNamesReachNoStatement) {
    CDatabase db;
    ASSERT_TRUE(Open(db, "stb"));
    const SchemaColumnList& expected = SchemaCatalogue.Columns("stb", "alarm_stb");
    // Quotes, backticks and wildcards stay inside the names they are part of.
    for (const char* table :
         {"alarm_stb' OR '1'='1", "alarm_stb`; DROP TABLE alarm_stb; --", "alarm%", "alarm\\_stb"}) {
        EXPECT_FALSE(CheckTableSchema(table, db, "stb", expected)) << table;
    }
    EXPECT_FALSE(CheckTableSchema("alarm_stb", db, "stb' OR '1'='1", expected));
    EXPECT_FALSE(CheckTableSchema("alarm_stb", db, "%", expected));
    EXPECT_FALSE(CheckTableSchema("", db, "stb", expected));
    EXPECT_FALSE(CheckTableSchema(nullptr, db, "stb", expected));
    EXPECT_FALSE(CheckTableSchema("alarm_stb", db, nullptr, expected));
    // Nothing was dropped, and the connection still checks the real table.
    ASSERT_TRUE(Open(db, "stb"));
    EXPECT_TRUE(CheckTableSchema("alarm_stb", db, "stb", expected));
}

}  // namespace
