/*
 * Pins what a CDatabase does before it has connected: selects give an empty result, statements and
 * escaping return false, and freeing or closing does no harm. The tests need no server, as each
 * starts from a fresh object whose handle is null.
 */
#include "core/database.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

// Every piece filled, so only the missing handle can refuse a statement.
SqlPartsInfo AllParts() {
    SqlPartsInfo parts;
    parts.database = "zol";
    parts.table = "dev_list";
    parts.columns = "`id`";
    parts.where = "`id`=1";
    parts.values = "1";
    parts.setList = "`status`='0'";
    parts.insertColumns = "`id`";
    parts.createDefinition = "(`id` INT)";
    return parts;
}

TEST(CDatabaseWithoutHandle, EverySelectGivesNoResult) {
    CDatabase db;
    const SqlPartsInfo parts = AllParts();
    // The lambdas capture db and parts by reference, so they all run on the same object, one after
    // another.
    const std::function<ResultSet()> selects[] = {
        [&] { return db.SelectAllWhere(parts); },    [&] { return db.SelectColumnsWhere(parts); },
        [&] { return db.SelectColumns(parts); },     [&] { return db.SelectLastInsertId(); },
        [&] { return db.ShowDatabasesLike(parts); }, [&] { return db.ShowTablesLike(parts); },
        [&] { return db.DescribeTable(parts); },
    };
    // EXPECT rather than ASSERT lets the loop go on after a failure; the index, counted from 0 in
    // list order, names the call.
    for (std::size_t i = 0; i < std::size(selects); ++i) EXPECT_FALSE(selects[i]()) << "select #" << i;
    // No select may have opened a connection by itself.
    EXPECT_EQ(db.handle, nullptr);
}

TEST(CDatabaseWithoutHandle, EveryExecFails) {
    CDatabase db;
    const SqlPartsInfo parts = AllParts();
    const std::function<bool()> execs[] = {
        [&] { return db.InsertValues(parts); }, [&] { return db.InsertColumnsValues(parts); },
        [&] { return db.InsertRows(parts); },   [&] { return db.UpdateWhere(parts); },
        [&] { return db.DeleteWhere(parts); },  [&] { return db.CreateTableIfNotExists(parts); },
        [&] { return db.AddColumn(parts); },    [&] { return db.SelectDb(parts); },
        [&] { return db.SetCharsetUtf8(); },
    };
    for (std::size_t i = 0; i < std::size(execs); ++i) EXPECT_FALSE(execs[i]()) << "exec #" << i;
}

TEST(CDatabaseWithoutHandle, EscapingFailsAndResultsAreHarmless) {
    CDatabase db;
    // Starts non-empty so that the check after EscapeText proves a failure clears the old text.
    std::string out = "old";
    EXPECT_FALSE(db.EscapeText("a'b", out));
    EXPECT_EQ(out, "");
    EXPECT_FALSE(db.QuoteText("a'b", out));
    EXPECT_FALSE(db.EscapeDeviceText("a'b", out));
    EXPECT_FALSE(db.QuoteDeviceText("a'b", out));
    EXPECT_FALSE(db.QuoteExistingTable("zol", "dev_list", out));
    // Already empty since EscapeText, so this shows that the failing calls after it wrote nothing.
    EXPECT_EQ(out, "");
    ResultSet none;
    EXPECT_EQ(db.FetchRow(none), nullptr);
    EXPECT_EQ(db.currentRow, nullptr);
    db.FreeResult(none);
    db.Close();
    // The second call shows that closing can be repeated; ReconnectDatabase relies on this,
    // closing before every connect, even after a failed setup has closed already.
    db.Close();
    EXPECT_EQ(db.handle, nullptr);
}

}  // namespace
