/*
 * Runs SQL statements on a borrowed connection and turns the answers into plain strings and result
 * codes. The statement methods hand finished SQL text to the database object and pass its answer
 * through Reconnected, which notes the error before it reconnects; the schema checks do not take
 * that path. Selects end in RowsOf or LastRowOf, which cut columns to the caller's widths and tell
 * an empty answer from a failed one. Where, set and value texts go on as they are, so callers
 * escape values first with DeviceText or Utf8Text. LastInsertId belongs directly after its insert.
 */
#include "dataservice/sql_transaction.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "core/log.h"
#include "core/schema_catalogue.h"
#include "core/text_helpers.h"
#include "dataservice/many_rows_text.h"
#include "platform/codepage.h"

namespace {

// A column value of a row as UTF-8, at most `maxBytes` of it (cut at a character boundary); NULL
// reads as empty.
std::string RowText(MYSQL_ROW row, int column, std::size_t maxBytes) {
    // The column index is not checked here: the row loops compare it with ColumnCount before they
    // call.
    if (row == nullptr || row[column] == nullptr) return std::string();
    return std::string(platform::CutUtf8(row[column], maxBytes));
}

}  // namespace

void SqlTransaction::Log(const char* format, ...) const {
    va_list args;
    va_start(args, format);
    WriteTaggedLogV(tag_, format, args);
    va_end(args);
}

bool SqlTransaction::CheckTable(const char* table) const {
    // A mismatch and a failed connection both become false; a caller that must tell them apart
    // uses CheckTableOutcome.
    return CheckTableOutcome(table) == TableCheck::kPassed;
}

TableCheck SqlTransaction::CheckTableOutcome(const char* table) const {
    // The expected columns come from the catalogue under database_ and the table's name. A failed
    // check neither reconnects here nor changes LastError.
    const TableCheck check =
        CheckTableSchemaOutcome(table, db_, database_, SchemaCatalogue.Columns(database_, table));
    switch (check) {
        case TableCheck::kPassed:
            break;
        case TableCheck::kMismatch:
            Log("%s库表字段结构数量异常...", table);
            break;
        case TableCheck::kConnectionFailed:
            // The table was never read: its columns are not what failed.
            Log(kSchemaConnectionFailedText, database_, table);
            break;
    }
    return check;
}

bool SqlTransaction::CheckTable(const char* table, const char* failureMessage) const {
    if (CheckTableSchema(table, db_, database_, SchemaCatalogue.Columns(database_, table))) return true;
    // The message is an argument of "%s", so a percent sign in it is not read as a format. It is
    // converted because arguments are GBK, unlike the format text.
    Log("%s", platform::Utf8ToGbkLossy(failureMessage).c_str());
    return false;
}

bool SqlTransaction::Utf8Text(std::string_view utf8, std::string& out, std::size_t maxUtf8) const {
    // Escaping can lengthen the text, and a cut made afterwards could split an escape from its
    // character. So `out` may be longer than maxUtf8: ab' with a limit of 3 is kept whole and
    // grows when its quote is escaped.
    if (maxUtf8 != 0) utf8 = platform::CutUtf8(utf8, maxUtf8);
    return db_.EscapeText(utf8, out);
}

bool SqlTransaction::DeviceText(std::string_view gbk, std::string& out, std::size_t maxUtf8) const {
    std::string utf8;
    // The limit counts UTF-8 bytes, so the text is converted before it is cut. Four Chinese
    // characters are 8 bytes in GBK but 12 in UTF-8; a limit of 10 keeps three of them, 9 bytes.
    if (!platform::GbkToUtf8(gbk, utf8)) {
        out.clear();
        return false;
    }
    return Utf8Text(utf8, out, maxUtf8);
}

ResultSet SqlTransaction::SelectColumns(const char* table, const char* columns, const std::string& where) {
    return Reconnected(db_.SelectColumnsWhere({.table = table, .columns = columns, .where = where.c_str()}));
}

ResultSet SqlTransaction::SelectAll(const char* table, const std::string& where) {
    return Reconnected(db_.SelectAllWhere({.table = table, .where = where.c_str()}));
}

bool SqlTransaction::Update(const char* table, const std::string& setList, const std::string& where) {
    return Reconnected(db_.UpdateWhere({.table = table, .where = where.c_str(), .setList = setList.c_str()}));
}

bool SqlTransaction::Insert(const char* table, const char* columns, const std::string& values) {
    // `values` is one row without its parentheses, such as 'a','b'; InsertRows takes rows that
    // bring their own.
    return Reconnected(
        db_.InsertColumnsValues({.table = table, .values = values.c_str(), .insertColumns = columns}));
}

bool SqlTransaction::InsertValues(const char* table, const std::string& values) {
    // With no column list, the values must cover the table's columns in the table's own order.
    return Reconnected(db_.InsertValues({.table = table, .values = values.c_str()}));
}

bool SqlTransaction::InsertRows(const char* table, const char* columns, const std::string& rows) {
    return Reconnected(db_.InsertRows({.table = table, .values = rows.c_str(), .insertColumns = columns}));
}

bool SqlTransaction::InsertOrUpdateRows(const char* table, const char* columns, const std::string& rows,
                                        const std::string& setList) {
    // `setList` names the value a row brought as values(`column`), for example
    // `mer`=values(`mer`).
    return Reconnected(db_.InsertOrUpdateRows(
        {.table = table, .values = rows.c_str(), .setList = setList.c_str(), .insertColumns = columns}));
}

bool SqlTransaction::UpdateFromRows(const char* table, const char* columns, const char* key,
                                    const std::string& rows, const std::string& setList, std::uint64_t expected) {
    // The key brings its own backquotes: `id` gives `t`.`id`=`x`.`id`. The set list must use the
    // same two names, `t` for the table and `x` for the rows given.
    const std::string on = std::string("`t`.") + key + "=`x`." + key;
    std::uint64_t matched = 0;
    // The call fills `matched` before it is compared. With 3 rows expected and 2 found the result
    // is false, but the statement itself succeeded: there is no reconnect, LastError stays as it
    // was, and undoing the 2 updates is left to the caller.
    return Reconnected(db_.UpdateFromRows({.table = table,
                                           .where = on.c_str(),
                                           .values = rows.c_str(),
                                           .setList = setList.c_str(),
                                           .insertColumns = columns},
                                          matched)) &&
           matched == expected;
}

bool SqlTransaction::Delete(const char* table, const std::string& where) {
    return Reconnected(db_.DeleteWhere({.table = table, .where = where.c_str()}));
}

TxnResult SqlTransaction::LastRowOf(ResultSet result, const std::vector<std::size_t>& widths,
                                    std::vector<std::string>& values) {
    if (!result) return TxnResult::kFailed;
    const unsigned int columns = result.ColumnCount();
    bool found = false;
    while (MYSQL_ROW row = db_.FetchRow(result)) {
        found = true;
        // Cleared per row, not before the loop: the last row wins, and without a row the caller's
        // old values stay.
        values.clear();
        // `widths` sets the number of values. With widths {20, 8} and a result of one column, the
        // second value is an empty string, so callers can index both.
        for (std::size_t i = 0; i < widths.size(); ++i)
            values.push_back(i < columns ? RowText(row, static_cast<int>(i), widths[i]) : std::string());
    }
    return found ? TxnResult::kDone : TxnResult::kNotFound;
}

TxnResult SqlTransaction::ReadRow(const char* table, const char* columns, const std::string& where,
                                  const std::vector<std::size_t>& widths, std::vector<std::string>& values) {
    return LastRowOf(SelectColumns(table, columns, where), widths, values);
}

TxnResult SqlTransaction::ReadRows(const char* table, const char* columns, const std::string& where,
                                   const std::vector<std::size_t>& widths,
                                   std::vector<std::vector<std::string>>& rows) {
    // RowsOf appends and judges by emptiness, so old rows would make an empty answer look like
    // kDone.
    rows.clear();
    return RowsOf(where.empty() ? Reconnected(db_.SelectColumns({.table = table, .columns = columns}))
                                : SelectColumns(table, columns, where),
                  widths, rows);
}

namespace {

// `column in (...)` for values[from..], at most kInListMost of them.
std::string InClause(const char* column, const std::vector<const std::string*>& values, std::size_t from) {
    // `from` must lie below values.size(), as the calling loops ensure. With 450 values, from =
    // 400 gives to = 450, a last group of 50.
    const std::size_t to = std::min(values.size(), from + SqlTransaction::kInListMost);
    return std::string(column) + " in (" +
           QuotedInList(std::vector<const std::string*>(values.begin() + static_cast<std::ptrdiff_t>(from),
                                                        values.begin() + static_cast<std::ptrdiff_t>(to))) +
           ")";
}

}  // namespace

TxnResult SqlTransaction::ReadRowsIn(const char* table, const char* columns, const char* column,
                                     const std::vector<const std::string*>& values,
                                     const std::vector<std::size_t>& widths,
                                     std::vector<std::vector<std::string>>& rows) {
    rows.clear();
    std::vector<std::vector<std::string>> part;
    // An empty list runs no statement, since `in ()` is not valid SQL, and ends as kNotFound. A
    // value that stands in two groups brings its rows twice.
    for (std::size_t from = 0; from < values.size(); from += kInListMost) {
        const std::string where = InClause(column, values, from);
        // A group without rows is no reason to stop; only a failure is. `rows` then still holds
        // the earlier groups' rows, so the result must be checked before they are used.
        if (RowsOf(Reconnected(db_.SelectColumnsWhereMany(
                       {.table = table, .columns = columns, .where = where.c_str()})),
                   widths, part) == TxnResult::kFailed)
            return TxnResult::kFailed;
        for (std::vector<std::string>& row : part) rows.push_back(std::move(row));
        // Moving the rows out leaves emptied elements behind, which RowsOf would count as rows of
        // the next group.
        part.clear();
    }
    return rows.empty() ? TxnResult::kNotFound : TxnResult::kDone;
}

bool SqlTransaction::UpdateRowsIn(const char* table, const std::string& setList, const char* column,
                                  const std::vector<const std::string*>& values) {
    // An empty list is a success without a statement. When a later group fails, the earlier ones
    // have already run.
    for (std::size_t from = 0; from < values.size(); from += kInListMost) {
        const std::string where = InClause(column, values, from);
        if (!Reconnected(
                db_.UpdateWhereMany({.table = table, .where = where.c_str(), .setList = setList.c_str()})))
            return false;
    }
    return true;
}

TxnResult SqlTransaction::RowsOf(ResultSet result, const std::vector<std::size_t>& widths,
                                 std::vector<std::vector<std::string>>& rows) {
    // An empty handle means the select failed; a valid result without rows is kNotFound further
    // down.
    if (!result) return TxnResult::kFailed;
    const unsigned int count = result.ColumnCount();
    while (MYSQL_ROW row = db_.FetchRow(result)) {
        std::vector<std::string>& values = rows.emplace_back();
        for (std::size_t i = 0; i < widths.size(); ++i)
            values.push_back(i < count ? RowText(row, static_cast<int>(i), widths[i]) : std::string());
    }
    return rows.empty() ? TxnResult::kNotFound : TxnResult::kDone;
}

TxnResult SqlTransaction::FindRow(const char* table, const std::string& where) {
    // One fetched row is enough for the answer; its columns are not looked at.
    ResultSet result = SelectAll(table, where);
    if (!result) return TxnResult::kFailed;
    return db_.FetchRow(result) != nullptr ? TxnResult::kDone : TxnResult::kNotFound;
}

TxnResult SqlTransaction::LastInsertId(std::int64_t& id) {
    // The insert's own answer carries the id: no select is needed to read it.
    std::uint64_t inserted = 0;
    // This reconnects directly rather than through Reconnected, so LastError keeps the error of an
    // earlier statement.
    if (!db_.InsertedId(inserted)) {
        Reconnect();
        return TxnResult::kFailed;
    }
    id = DecimalValueOf(std::to_string(inserted));
    return TxnResult::kDone;
}
