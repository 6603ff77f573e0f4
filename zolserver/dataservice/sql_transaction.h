// The steps that every database transaction of the device data service is made of: the table
// check, value quoting, the statement forms with their reconnect on failure, and reading values
// back. One object per transaction, used while the caller holds the connection's lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/database.h"
#include "core/schema_catalogue.h"
#include "dataservice/txn_result.h"

class SqlTransaction {
public:
    // `tag` is the operation text of the log lines, UTF-8 ("KT310设备系统MAC地址注册").
    SqlTransaction(CDatabase& db, bool (*reconnect)(), const char* database, const char* tag)
        : db_(db), reconnect_(reconnect), database_(database), tag_(tag) {}
    SqlTransaction(const SqlTransaction&) = delete;
    SqlTransaction& operator=(const SqlTransaction&) = delete;

    // Writes "ZolServer(<tag>) <message>" (message UTF-8 program text, %s arguments GBK).
    void Log(const char* format, ...) const __attribute__((format(printf, 2, 3)));

    // The schema check of `table`; a failure logs "<table>库表字段结构数量异常...", or that the
    // connection failed when the table could not be read, and is false.
    bool CheckTable(const char* table) const;
    // The same, with the outcome (core/schema_catalogue.h).
    TableCheck CheckTableOutcome(const char* table) const;
    // The same with its own failure message (UTF-8 program text, written as it stands).
    bool CheckTable(const char* table, const char* failureMessage) const;

    // A device text (GBK) as an escaped UTF-8 text for a quoted template piece, cut to `maxUtf8`
    // bytes (0: no cut) at a character boundary before it is escaped. False when it cannot be.
    bool DeviceText(std::string_view gbk, std::string& out, std::size_t maxUtf8 = 0) const;
    // The same for a UTF-8 text.
    bool Utf8Text(std::string_view utf8, std::string& out, std::size_t maxUtf8 = 0) const;

    // The statements; a failed one reconnects the connection and is empty / false.
    ResultSet SelectColumns(const char* table, const char* columns, const std::string& where);
    ResultSet SelectAll(const char* table, const std::string& where);
    bool Update(const char* table, const std::string& setList, const std::string& where);
    bool Insert(const char* table, const char* columns, const std::string& values);
    bool InsertValues(const char* table, const std::string& values);
    // Several rows in one statement ("(...),(...)"): all of them are stored, in order, or none.
    bool InsertRows(const char* table, const char* columns, const std::string& rows);
    // The same, a row that meets an existing key updating that row by `setList` instead.
    bool InsertOrUpdateRows(const char* table, const char* columns, const std::string& rows,
                            const std::string& setList);
    // Rows given by value update the rows they name by `key` (CDatabase::UpdateFromRows); true
    // only when the server found `expected` rows for them.
    bool UpdateFromRows(const char* table, const char* columns, const char* key, const std::string& rows,
                        const std::string& setList, std::uint64_t expected);
    bool Delete(const char* table, const std::string& where);
    // The id that the insert just before generated: kDone with the id, kFailed (reconnected) when
    // the statement before was no successful insert.
    TxnResult LastInsertId(std::int64_t& id);

    // The `columns` of the last row that `where` selects in `table` (one is expected), column i
    // as UTF-8 cut to widths[i] bytes, NULL read as empty: kDone with `values`, kNotFound when no
    // row matched (`values` untouched), kFailed when the select failed (reconnected).
    TxnResult ReadRow(const char* table, const char* columns, const std::string& where,
                      const std::vector<std::size_t>& widths, std::vector<std::string>& values);
    // Every row that `where` selects (empty: the whole table), in the order returned, each as
    // ReadRow gives it: kDone with `rows`, kNotFound when none matched (`rows` empty), kFailed
    // when the select failed (reconnected).
    TxnResult ReadRows(const char* table, const char* columns, const std::string& where,
                       const std::vector<std::size_t>& widths, std::vector<std::vector<std::string>>& rows);
    // For the statements that stand for many requests' statements: the rows whose `column` is
    // one of `values` (escaped texts), and their update. The values go at most
    // kInListMost a statement: up to that many the server looks each one up in the column's
    // index to weigh the statement (MariaDB's eq_range_index_dives_limit, 200 by default);
    // beyond it, it may guess from the index's statistics and read the whole table instead.
    static constexpr std::size_t kInListMost = 200;
    TxnResult ReadRowsIn(const char* table, const char* columns, const char* column,
                         const std::vector<const std::string*>& values,
                         const std::vector<std::size_t>& widths, std::vector<std::vector<std::string>>& rows);
    bool UpdateRowsIn(const char* table, const std::string& setList, const char* column,
                      const std::vector<const std::string*>& values);
    // Whether `where` selects a row of `table`: kDone, kNotFound, or kFailed (reconnected).
    TxnResult FindRow(const char* table, const std::string& where);

    // Reconnects the connection, for the caller's own failures that end in a reconnect.
    void Reconnect() const {
        if (reconnect_ != nullptr) reconnect_();
    }

    CDatabase& db() { return db_; }
    const char* database() const { return database_; }

    // The error of the last statement of this transaction that failed, read before its reconnect
    // replaced the handle; 0 when none failed.
    unsigned LastError() const { return lastError_; }

private:
    // A failed statement (false, an empty result set) reconnects the connection.
    template <typename Result>
    Result Reconnected(Result result) const {
        if (!result) {
            lastError_ = db_.LastError();
            Reconnect();
        }
        return result;
    }
    // Every row of a select's result, as ReadRows gives them.
    TxnResult RowsOf(ResultSet result, const std::vector<std::size_t>& widths,
                     std::vector<std::vector<std::string>>& rows);
    // The last row of a select's result, as ReadRow gives it.
    TxnResult LastRowOf(ResultSet result, const std::vector<std::size_t>& widths,
                        std::vector<std::string>& values);

    CDatabase& db_;
    bool (*reconnect_)();
    const char* database_;
    const char* tag_;
    mutable unsigned lastError_ = 0;
};
