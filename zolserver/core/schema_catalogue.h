// The expected columns of every table the service reads or writes, and the check that a table in
// the database still has exactly those columns before a transaction touches it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

class CDatabase;

// Expected column names of one table, in column order.
using SchemaColumnList = std::vector<std::u16string>;

struct SchemaTableEntry {
    std::string database;
    std::string table;
    SchemaColumnList columns;
};

class CSchemaCatalogue {
public:
    void Clear() { entries_.clear(); }
    void Add(std::string database, std::string table, SchemaColumnList columns);

    // The list of database.table; an empty list when there is no such entry, which no table
    // passes.
    const SchemaColumnList& Columns(std::string_view database, std::string_view table) const;
    // Null when there is no such entry.
    const SchemaTableEntry* Find(std::string_view database, std::string_view table) const;

    const std::vector<SchemaTableEntry>& Entries() const { return entries_; }

private:
    std::vector<SchemaTableEntry> entries_;
};

// Filled once on the start-up thread before any connection opens; read-only afterwards.
extern CSchemaCatalogue SchemaCatalogue;

// Empties and fills every list of the catalogue. Always true.
bool InitSchemaCatalogue();

// True when `database` holds `table` and the columns of `table` in the connection's current
// database are exactly `expected`, by name (case counting) and order. One statement per call: its
// result metadata is the table's definition at that moment. When the statement fails (a missing
// database or table included), the connection is re-established (close, connect, utf8, select
// `database`) and the result is false; a mismatch leaves the connection alone.
// Inside a transaction of the connection a table that passed is not read again (its definition
// cannot change until the transaction ends). The caller holds the connection's lock. Logs nothing.
bool CheckTableSchema(const char* table, CDatabase& connection, const char* database,
                      const SchemaColumnList& expected);

// The same check, telling a table that does not match (missing, other columns) from one that
// could not be read because the connection failed (lost, not made, or the server did not answer
// in time).
enum class TableCheck { kPassed, kMismatch, kConnectionFailed };
TableCheck CheckTableSchemaOutcome(const char* table, CDatabase& connection, const char* database,
                                   const SchemaColumnList& expected);

// What a caller logs after its tag for kConnectionFailed, in place of its column-structure text:
// the database (%s) and the table (%s) that could not be read.
constexpr const char* kSchemaConnectionFailedText = "连接MySQL数据库(%s数据库)失败,未能读取%s库表字段结构...";
