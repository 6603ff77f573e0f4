// The steps that every database transaction of the device data service is made of: the table
// check, value quoting, the statement forms with their reconnect on failure, and reading values
// back. One object per transaction, used while the caller holds the connection's lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/database.h"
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

    // The schema check of `table`; a failure logs "<table>库表字段结构数量异常..." and is false.
    bool CheckTable(const char* table) const;

    // A device text (GBK) as an escaped UTF-8 text for a quoted template piece, cut to `maxUtf8`
    // bytes (0: no cut) at a character boundary before it is escaped. False when it cannot be.
    bool DeviceText(std::string_view gbk, std::string& out, std::size_t maxUtf8 = 0) const;
    // The same for a UTF-8 text.
    bool Utf8Text(std::string_view utf8, std::string& out, std::size_t maxUtf8 = 0) const;

    // The statements; a failed one reconnects the connection and is null / false.
    MYSQL_RES* SelectColumns(const char* table, const char* columns, const std::string& where);
    MYSQL_RES* SelectAll(const char* table, const std::string& where);
    bool Update(const char* table, const std::string& setList, const std::string& where);
    bool Insert(const char* table, const char* columns, const std::string& values);
    bool InsertValues(const char* table, const std::string& values);
    bool Delete(const char* table, const std::string& where);
    // LAST_INSERT_ID(): kDone with the id, kFailed when the select failed (reconnected), kNotFound
    // when it gave no row (not reconnected).
    TxnResult LastInsertId(std::int64_t& id);

    // Rows of a result: Next() moves to the next row, false at the end; Free() releases it.
    MYSQL_ROW Next(MYSQL_RES* result) { return db_.FetchRow(result); }
    void Free(MYSQL_RES* result) { db_.FreeResult(result); }

    // Reconnects the connection (for the caller's own failures that the Parts say reconnect).
    void Reconnect() const {
        if (reconnect_ != nullptr) reconnect_();
    }

    CDatabase& db() { return db_; }

private:
    CDatabase& db_;
    bool (*reconnect_)();
    const char* database_;
    const char* tag_;
};

// A column value of a row as UTF-8, at most `maxBytes` of it (cut at a character boundary);
// NULL reads as empty.
std::string RowText(MYSQL_ROW row, int column, std::size_t maxBytes);
