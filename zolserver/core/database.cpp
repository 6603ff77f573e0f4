#include "core/database.h"

#include <errmsg.h>
#include <mysqld_error.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <utility>

#include "core/lost_sessions.h"
#include "core/sql_text.h"
#include "platform/codepage.h"

MySqlConnectInfo g_mySqlConnectInfo;

namespace {

// Fills `templ`'s "%s" marks with `pieces` in order. False, with `out` left empty, when a piece
// is missing or the statement would not fit a buffer of `bufferSize` bytes with its NUL.
bool ComposeStatement(const char* templ, const char* const* pieces, std::size_t count, std::size_t bufferSize,
                      std::string& out) {
    out.clear();
    std::size_t length = std::strlen(templ) - 2 * count;
    for (std::size_t i = 0; i < count; ++i) {
        if (pieces[i] == nullptr) return false;
        length += std::strlen(pieces[i]);
        if (length >= bufferSize) return false;
    }
    if (length >= bufferSize) return false;
    out.reserve(length);
    std::size_t next = 0;
    for (const char* p = templ; *p != '\0'; ++p) {
        if (p[0] == '%' && p[1] == 's' && next < count) {
            out.append(pieces[next++]);
            ++p;
        } else {
            out.push_back(*p);
        }
    }
    return true;
}

}  // namespace

CDatabase::~CDatabase() { Close(); }

void CDatabase::NoteFailure(std::chrono::steady_clock::time_point start) const {
    if (!watched() || handle == nullptr) return;
    const unsigned error = mysql_errno(handle);
    if (error != CR_SERVER_LOST && error != CR_SERVER_GONE_ERROR && error != CR_SERVER_LOST_EXTENDED) return;
    unsigned limit = g_mySqlConnectInfo.readTimeout;
    if (g_mySqlConnectInfo.writeTimeout != 0 && (limit == 0 || g_mySqlConnectInfo.writeTimeout < limit))
        limit = g_mySqlConnectInfo.writeTimeout;
    // A connection that the server closed fails at once and is made again by the caller; one
    // that waited out its limit meets a server that does not answer, and so would the next.
    const auto waited = std::chrono::steady_clock::now() - start;
    if (limit != 0 && waited >= std::chrono::seconds(limit) - std::chrono::milliseconds(250))
        ReportMySqlServerAway();
}

bool CDatabase::Refused() {
    refused_ = watched() && (MySqlServerAway() || RunLockLost());
    return refused_;
}

unsigned CDatabase::LastError() const {
    if (handle == nullptr || refused_) return CR_SERVER_GONE_ERROR;
    return mysql_errno(handle);
}

namespace {

// Errors after which the server keeps nothing of the open transaction, or the connection can
// take no more of it: the client's own (2000 and up: lost, gone, refused), a deadlock (the
// server rolled the transaction back), the session killed.
bool EndsTransaction(unsigned error) {
    return error >= 2000 || error == ER_LOCK_DEADLOCK || error == ER_CONNECTION_KILLED;
}

}  // namespace

bool CDatabase::Send(const char* templ, const char* const* pieces, std::size_t count,
                     std::size_t bufferSize) {
    lastWasInsert_ = false;
    if (handle == nullptr || Refused()) {
        if (inTransaction_) broken_ = true;
        return false;
    }
    std::string statement;
    if (!ComposeStatement(templ, pieces, count, bufferSize, statement)) return false;
    const auto start = std::chrono::steady_clock::now();
    if (mysql_real_query(handle, statement.data(), statement.size()) == 0) return true;
    // The statement went out and its answer did not come back: the server may still run it, on
    // the session the handle was on (a reconnect of the library's own comes before the send).
    const unsigned error = mysql_errno(handle);
    if (error == CR_SERVER_LOST || error == CR_SERVER_LOST_EXTENDED) NoteLostSession(Session(), start);
    if (inTransaction_ && EndsTransaction(error)) broken_ = true;
    NoteFailure(start);
    return false;
}

ResultSet CDatabase::Select(const char* templ, const char* const* pieces, std::size_t count,
                            std::size_t bufferSize) {
    if (!Send(templ, pieces, count, bufferSize)) return ResultSet();
    const auto start = std::chrono::steady_clock::now();
    MYSQL_RES* rows = mysql_store_result(handle);
    if (rows == nullptr && mysql_errno(handle) != 0) {
        if (inTransaction_ && EndsTransaction(mysql_errno(handle))) broken_ = true;
        NoteFailure(start);
    }
    return ResultSet(rows);
}

bool CDatabase::SendControl(const char* statement) {
    return Send(statement, nullptr, 0, kStatementBufferSize);
}

bool CDatabase::BeginTransaction() {
    if (inTransaction_ || handle == nullptr) return false;
    broken_ = false;
    // For the next transaction only: it is said again each time, since the session may be one
    // that the library made again on its own (a connection that went while idle is made again
    // here, as before any statement).
    if (!SendControl("SET TRANSACTION ISOLATION LEVEL READ COMMITTED")) return false;
    SetLibraryReconnect(false);
    if (!SendControl("START TRANSACTION")) {
        SetLibraryReconnect(true);
        return false;
    }
    inTransaction_ = true;
    checkedCount_ = 0;
    checkedAtSavepoint_ = 0;
    return true;
}

void CDatabase::EndTransactionState() {
    inTransaction_ = false;
    broken_ = false;
    checkedCount_ = 0;
    checkedAtSavepoint_ = 0;
    SetLibraryReconnect(true);
}

bool CDatabase::CommitTransaction() {
    if (!inTransaction_) return false;
    const auto sent = std::chrono::steady_clock::now();
    const bool committed = !broken_ && SendControl("COMMIT");
    // However the answer was lost, the COMMIT may have reached the server and may still land.
    if (!committed && !refused_ && handle != nullptr && LastError() >= 2000)
        NoteLostSession(Session(), sent);
    EndTransactionState();
    return committed;
}

bool CDatabase::RollbackTransaction() {
    if (!inTransaction_) return false;
    const bool rolledBack = !broken_ && SendControl("ROLLBACK");
    EndTransactionState();
    return rolledBack;
}

bool CDatabase::SetSavepoint() {
    if (!inTransaction_ || broken_ || !SendControl("SAVEPOINT `request`")) return false;
    checkedAtSavepoint_ = checkedCount_;
    return true;
}

bool CDatabase::RollbackToSavepoint() {
    if (!inTransaction_ || broken_ || !SendControl("ROLLBACK TO SAVEPOINT `request`")) return false;
    // The server may give up the metadata locks taken since: those tables are read again.
    checkedCount_ = checkedAtSavepoint_;
    return true;
}

bool CDatabase::CheckedInTransaction(const char* table) const {
    if (!inTransaction_) return false;
    for (std::size_t i = 0; i < checkedCount_; ++i) {
        if (std::strcmp(checkedTables_[i].data(), table) == 0) return true;
    }
    return false;
}

void CDatabase::NoteCheckedInTransaction(const char* table) {
    const std::size_t length = std::strlen(table);
    if (!inTransaction_ || checkedCount_ == checkedTables_.size() || length >= checkedTables_[0].size())
        return;
    std::memcpy(checkedTables_[checkedCount_++].data(), table, length + 1);
}

bool CDatabase::InsertExec(const char* templ, const char* const* pieces, std::size_t count,
                           std::size_t bufferSize) {
    if (!Send(templ, pieces, count, bufferSize)) return false;
    insertSession_ = mysql_thread_id(handle);
    lastWasInsert_ = true;
    return true;
}

ResultSet CDatabase::SelectAllWhere(const SqlPartsInfo& parts) {
    const char* pieces[] = {parts.table, parts.where};
    return Select("select distinctrow * from %s where %s", pieces, std::size(pieces));
}

ResultSet CDatabase::SelectColumnsWhere(const SqlPartsInfo& parts) {
    const char* pieces[] = {parts.columns, parts.table, parts.where};
    return Select("select distinctrow %s from %s where %s", pieces, std::size(pieces));
}

ResultSet CDatabase::SelectColumnsWhereMany(const SqlPartsInfo& parts) {
    const char* pieces[] = {parts.columns, parts.table, parts.where};
    return Select("select distinctrow %s from %s where %s", pieces, std::size(pieces), kInsertRowsBufferSize);
}

ResultSet CDatabase::SelectColumns(const SqlPartsInfo& parts) {
    const char* pieces[] = {parts.columns, parts.table};
    return Select("select distinctrow %s from %s", pieces, std::size(pieces));
}

ResultSet CDatabase::SelectLastInsertId() {
    ResultSet result = Select("select LAST_INSERT_ID()", nullptr, 0);
    if (result && mysql_thread_id(handle) != insertSession_) return ResultSet();
    return result;
}

ResultSet CDatabase::ShowDatabasesLike(const SqlPartsInfo& parts) {
    const char* pieces[] = {parts.columns};
    return Select("SHOW DATABASES LIKE '%s'", pieces, std::size(pieces));
}

ResultSet CDatabase::ShowTablesLike(const SqlPartsInfo& parts) {
    const char* pieces[] = {parts.database, parts.columns};
    return Select("SHOW TABLES FROM %s LIKE '%s'", pieces, std::size(pieces));
}

ResultSet CDatabase::DescribeTable(const SqlPartsInfo& parts) {
    const char* pieces[] = {parts.table};
    return Select("DESCRIBE %s", pieces, std::size(pieces));
}

ResultSet CDatabase::SelectNoRows(const SqlPartsInfo& parts) {
    // The second name only has to resolve: a select that stops at its limit reads neither table.
    const char* pieces[] = {parts.table, parts.database, parts.table};
    return Select("select `c`.* from %s as `c` join %s.%s limit 0", pieces, std::size(pieces));
}

bool CDatabase::InsertValues(const SqlPartsInfo& parts) {
    const char* pieces[] = {parts.table, parts.values};
    return InsertExec("insert into %s values(%s)", pieces, std::size(pieces), kStatementBufferSize);
}

bool CDatabase::InsertColumnsValues(const SqlPartsInfo& parts) {
    const char* pieces[] = {parts.table, parts.insertColumns, parts.values};
    return InsertExec("insert into %s(%s) values(%s)", pieces, std::size(pieces), kStatementBufferSize);
}

bool CDatabase::InsertRows(const SqlPartsInfo& parts) {
    const char* pieces[] = {parts.table, parts.insertColumns, parts.values};
    return InsertExec("insert into %s(%s) values %s", pieces, std::size(pieces), kInsertRowsBufferSize);
}

bool CDatabase::InsertOrUpdateRows(const SqlPartsInfo& parts) {
    const char* pieces[] = {parts.table, parts.insertColumns, parts.values, parts.setList};
    return InsertExec("insert into %s(%s) values %s on duplicate key update %s", pieces, std::size(pieces),
                      kInsertRowsBufferSize);
}

bool CDatabase::UpdateWhere(const SqlPartsInfo& parts) {
    const char* pieces[] = {parts.table, parts.setList, parts.where};
    return Send("update %s set %s where %s", pieces, std::size(pieces), kStatementBufferSize);
}

bool CDatabase::UpdateFromRows(const SqlPartsInfo& parts, std::uint64_t& matched) {
    const char* pieces[] = {parts.insertColumns, parts.values, parts.table, parts.where, parts.setList};
    // The given rows first, each finding its row by the key: the plan does not turn on the sizes.
    if (!Send("update (with `v`(%s) as (values %s) select * from `v`) as `x` straight_join %s as `t` on %s "
              "set %s",
              pieces, std::size(pieces), kInsertRowsBufferSize))
        return false;
    // "Rows matched: M  Changed: C  Warnings: W"
    const char* info = mysql_info(handle);
    unsigned long long found = 0;
    if (info == nullptr || std::sscanf(info, "Rows matched: %llu", &found) != 1) return false;
    matched = found;
    return true;
}

bool CDatabase::UpdateWhereMany(const SqlPartsInfo& parts) {
    const char* pieces[] = {parts.table, parts.setList, parts.where};
    return Send("update %s set %s where %s", pieces, std::size(pieces), kInsertRowsBufferSize);
}

bool CDatabase::DeleteWhere(const SqlPartsInfo& parts) {
    const char* pieces[] = {parts.table, parts.where};
    return Send("delete from %s where %s", pieces, std::size(pieces), kStatementBufferSize);
}

bool CDatabase::CreateTableIfNotExists(const SqlPartsInfo& parts) {
    const char* pieces[] = {parts.table, parts.createDefinition};
    return Send("CREATE TABLE IF NOT EXISTS %s %s", pieces, std::size(pieces), kStatementBufferSize);
}

bool CDatabase::AddColumn(const SqlPartsInfo& parts) {
    const char* pieces[] = {parts.table, parts.createDefinition};
    return Send("ALTER TABLE %s ADD COLUMN %s", pieces, std::size(pieces), kStatementBufferSize);
}

bool CDatabase::KillSession(unsigned long id) {
    const std::string number = std::to_string(id);
    const char* pieces[] = {number.c_str()};
    return Send("KILL CONNECTION %s", pieces, std::size(pieces), kStatementBufferSize);
}

unsigned long CDatabase::SessionId() const { return handle != nullptr ? mysql_thread_id(handle) : 0; }

void CDatabase::SetLibraryReconnect(bool on) {
    if (handle == nullptr) return;
    my_bool reconnect = on ? 1 : 0;
    mysql_options(handle, MYSQL_OPT_RECONNECT, &reconnect);
}

bool CDatabase::InsertedId(std::uint64_t& id) const {
    if (handle == nullptr || !lastWasInsert_) return false;
    id = mysql_insert_id(handle);
    return true;
}

bool CDatabase::SelectDb(const SqlPartsInfo& parts) {
    lastWasInsert_ = false;
    if (handle == nullptr || parts.database == nullptr || Refused()) return false;
    return mysql_select_db(handle, parts.database) == 0;
}

MYSQL_ROW CDatabase::FetchRow(ResultSet& result) {
    currentRow = result.Next();
    return currentRow;
}

void CDatabase::FreeResult(ResultSet& result) { result.Release(); }

bool CDatabase::Connect(const MySqlConnectInfo& info) {
    Close();
    // The library's own set-up is not safe to race; the first connect may come from any thread.
    static std::once_flag libraryReady;
    std::call_once(libraryReady, [] { mysql_library_init(0, nullptr, nullptr); });
    handle = mysql_init(nullptr);
    if (handle == nullptr) return false;
    insertSession_ = 0;
    lastWasInsert_ = false;
    // The library re-opens a lost connection on the next statement, with the database selected
    // last and the options given here; asking for utf8 in the handshake too keeps a re-opened
    // session in utf8 whatever the library does with a set that was changed later. What else the
    // session held (its last insert id) is gone, which SelectLastInsertId checks for.
    my_bool reconnect = 1;
    mysql_options(handle, MYSQL_OPT_RECONNECT, &reconnect);
    mysql_options(handle, MYSQL_SET_CHARSET_NAME, "utf8");
    // The library runs it again on each connect of its own: every session of the run holds the
    // lock that names it, so that it is never taken for a later session of the same number.
    mysql_options(handle, MYSQL_INIT_COMMAND, SessionLockStatement().c_str());
    if (info.idleTimeout != 0) {
        const std::string idle = "SET SESSION wait_timeout=" + std::to_string(info.idleTimeout);
        mysql_options(handle, MYSQL_INIT_COMMAND, idle.c_str());
    }
    // A server that stops answering fails the statement within the limits, and the reconnect of
    // the caller (and the library's own) then runs under the same limits.
    if (info.connectTimeout != 0) mysql_options(handle, MYSQL_OPT_CONNECT_TIMEOUT, &info.connectTimeout);
    if (info.readTimeout != 0) mysql_options(handle, MYSQL_OPT_READ_TIMEOUT, &info.readTimeout);
    if (info.writeTimeout != 0) mysql_options(handle, MYSQL_OPT_WRITE_TIMEOUT, &info.writeTimeout);
    if (mysql_real_connect(handle, info.host, info.user, info.password, nullptr, info.port, nullptr, 0) ==
        nullptr) {
        // The error text is dropped unread: it may carry the account name, and callers log
        // their own words.
        return false;
    }
    return true;
}

bool CDatabase::SetCharsetUtf8() {
    lastWasInsert_ = false;
    if (handle == nullptr || Refused()) return false;
    return mysql_set_character_set(handle, "utf8") == 0;
}

void CDatabase::TakeHandleOf(CDatabase& fresh) {
    std::swap(handle, fresh.handle);
    currentRow = nullptr;
    refused_ = false;
    insertSession_ = 0;
    lastWasInsert_ = false;
    // The new session has no transaction; the old one's ends with its handle.
    inTransaction_ = false;
    broken_ = false;
    checkedCount_ = 0;
}

void CDatabase::Close() {
    if (handle != nullptr) mysql_close(handle);
    handle = nullptr;
    inTransaction_ = false;
    broken_ = false;
    checkedCount_ = 0;
}

bool CDatabase::EscapeText(std::string_view utf8, std::string& out) const {
    out.clear();
    // Pieces are NUL-terminated: a NUL would end the piece inside its quotes (nothing escapes it
    // when the server runs without backslash escapes) and free the text after it.
    if (handle == nullptr || utf8.find('\0') != std::string_view::npos) return false;
    std::string escaped(utf8.size() * 2 + 1, '\0');
    unsigned long length = mysql_real_escape_string(handle, escaped.data(), utf8.data(), utf8.size());
    if (length == static_cast<unsigned long>(-1)) return false;
    escaped.resize(length);
    out = std::move(escaped);
    return true;
}

bool CDatabase::EscapeDeviceText(std::string_view gbk, std::string& out) const {
    std::string utf8;
    if (!platform::GbkToUtf8(gbk, utf8)) {
        out.clear();
        return false;
    }
    return EscapeText(utf8, out);
}

namespace {

bool Quoted(bool escaped, std::string& text) {
    if (!escaped) return false;
    text.insert(text.begin(), '\'');
    text.push_back('\'');
    return true;
}

}  // namespace

bool CDatabase::QuoteText(std::string_view utf8, std::string& out) const {
    return Quoted(EscapeText(utf8, out), out);
}

bool CDatabase::QuoteDeviceText(std::string_view gbk, std::string& out) const {
    return Quoted(EscapeDeviceText(gbk, out), out);
}

bool CDatabase::QuoteExistingTable(const char* database, std::string_view utf8Name, std::string& quoted) {
    quoted.clear();
    std::string name(utf8Name);
    std::string candidate;
    std::string schemaText;
    std::string nameText;
    if (database == nullptr || !QuoteSqlIdentifier(name, candidate) || !QuoteText(database, schemaText) ||
        !QuoteText(name, nameText)) {
        return false;
    }
    // The catalogue compares names by its own collation; the exact name is picked from its rows.
    std::string where = "`TABLE_SCHEMA`=" + schemaText + " and `TABLE_NAME`=" + nameText;
    SqlPartsInfo parts;
    parts.columns = "`TABLE_NAME`";
    parts.table = "information_schema.`TABLES`";
    parts.where = where.c_str();
    ResultSet result = SelectColumnsWhere(parts);
    if (!result) return false;
    bool found = false;
    while (MYSQL_ROW row = FetchRow(result)) {
        const unsigned long* lengths = result.Lengths();
        if (row[0] != nullptr && lengths != nullptr && std::string_view(row[0], lengths[0]) == name)
            found = true;
    }
    if (found) quoted = std::move(candidate);
    return found;
}
