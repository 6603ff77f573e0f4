#include "dataservice/sql_transaction.h"

#include <cstdarg>
#include <cstdio>

#include "core/log.h"
#include "core/schema_catalogue.h"
#include "core/text_helpers.h"
#include "platform/codepage.h"

void SqlTransaction::Log(const char* format, ...) const {
    va_list args;
    va_start(args, format);
    WriteTaggedLogV(tag_, format, args);
    va_end(args);
}

bool SqlTransaction::CheckTable(const char* table) const {
    if (CheckTableSchema(table, db_, database_, SchemaCatalogue.Columns(database_, table))) return true;
    Log("%s库表字段结构数量异常...", table);
    return false;
}

bool SqlTransaction::Utf8Text(std::string_view utf8, std::string& out, std::size_t maxUtf8) const {
    if (maxUtf8 != 0) utf8 = platform::CutUtf8(utf8, maxUtf8);
    return db_.EscapeText(utf8, out);
}

bool SqlTransaction::DeviceText(std::string_view gbk, std::string& out, std::size_t maxUtf8) const {
    std::string utf8;
    if (!platform::GbkToUtf8(gbk, utf8)) {
        out.clear();
        return false;
    }
    return Utf8Text(utf8, out, maxUtf8);
}

MYSQL_RES* SqlTransaction::SelectColumns(const char* table, const char* columns, const std::string& where) {
    SqlPartsInfo parts;
    parts.table = table;
    parts.columns = columns;
    parts.where = where.c_str();
    MYSQL_RES* result = db_.SelectColumnsWhere(parts);
    if (result == nullptr) Reconnect();
    return result;
}

MYSQL_RES* SqlTransaction::SelectAll(const char* table, const std::string& where) {
    SqlPartsInfo parts;
    parts.table = table;
    parts.where = where.c_str();
    MYSQL_RES* result = db_.SelectAllWhere(parts);
    if (result == nullptr) Reconnect();
    return result;
}

bool SqlTransaction::Update(const char* table, const std::string& setList, const std::string& where) {
    SqlPartsInfo parts;
    parts.table = table;
    parts.setList = setList.c_str();
    parts.where = where.c_str();
    if (db_.UpdateWhere(parts)) return true;
    Reconnect();
    return false;
}

bool SqlTransaction::Insert(const char* table, const char* columns, const std::string& values) {
    SqlPartsInfo parts;
    parts.table = table;
    parts.insertColumns = columns;
    parts.values = values.c_str();
    if (db_.InsertColumnsValues(parts)) return true;
    Reconnect();
    return false;
}

bool SqlTransaction::InsertValues(const char* table, const std::string& values) {
    SqlPartsInfo parts;
    parts.table = table;
    parts.values = values.c_str();
    if (db_.InsertValues(parts)) return true;
    Reconnect();
    return false;
}

bool SqlTransaction::Delete(const char* table, const std::string& where) {
    SqlPartsInfo parts;
    parts.table = table;
    parts.where = where.c_str();
    if (db_.DeleteWhere(parts)) return true;
    Reconnect();
    return false;
}

TxnResult SqlTransaction::LastInsertId(std::int64_t& id) {
    MYSQL_RES* result = db_.SelectLastInsertId();
    if (result == nullptr) {
        Reconnect();
        return TxnResult::kFailed;
    }
    bool found = false;
    while (MYSQL_ROW row = db_.FetchRow(result)) {
        id = DecimalValueOf(RowText(row, 0, 20));
        found = true;
    }
    db_.FreeResult(result);
    return found ? TxnResult::kDone : TxnResult::kNotFound;
}

std::string RowText(MYSQL_ROW row, int column, std::size_t maxBytes) {
    if (row == nullptr || row[column] == nullptr) return std::string();
    return std::string(platform::CutUtf8(row[column], maxBytes));
}
