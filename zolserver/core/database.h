// One MySQL connection and the statement templates that all database work of the service is built
// from. Statements are narrow UTF-8 text (every connection runs with the character set utf8).
#pragma once

#include <mysql.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result_set.h"
#include "core/run_identity.h"

// The text pieces a statement template takes; a member reads only the pieces its template names.
// The pieces enter the statement as they are: values from devices and clients must have been
// escaped (and quoted) with the connection's helpers below first.
struct SqlPartsInfo {
    const char* database = nullptr;
    const char* table = nullptr;
    // Column list of a select, or the LIKE pattern of the SHOW statements.
    const char* columns = nullptr;
    const char* where = nullptr;
    const char* values = nullptr;
    const char* setList = nullptr;
    const char* insertColumns = nullptr;
    const char* createDefinition = nullptr;
};

// The arguments of the connect call; the database is always selected after connecting.
struct MySqlConnectInfo {
    const char* host = nullptr;
    const char* user = nullptr;
    const char* password = nullptr;
    const char* database = nullptr;
    std::uint32_t port = 0;
    const char* unixSocket = nullptr;
    std::uint32_t clientFlags = 0;
    // Seconds that one connect (its handshake included), one read and one write may take; 0 leaves
    // the library's own limit, which for reads and writes is none.
    unsigned connectTimeout = 0;
    unsigned readTimeout = 0;
    unsigned writeTimeout = 0;
    // Seconds the server keeps the session while it sends nothing (its wait_timeout); 0 leaves the
    // server's own.
    unsigned idleTimeout = 0;
};

// Filled once by the start-up thread before the first connect, read-only afterwards; every
// connection and every reconnect uses it.
extern MySqlConnectInfo g_mySqlConnectInfo;

class CDatabase {
public:
    // Statement buffer sizes: a statement holds at most size - 1 bytes of text. A longer one is
    // refused and reported as a failed statement; a cut statement is never sent.
    static constexpr std::size_t kStatementBufferSize = 1024;
    static constexpr std::size_t kInsertRowsBufferSize = 1228800;

    constexpr CDatabase() = default;
    virtual ~CDatabase();
    CDatabase(const CDatabase&) = delete;
    CDatabase& operator=(const CDatabase&) = delete;

    // Selects: the stored result set, or an empty one when there is no handle, the statement is
    // refused (too long, a piece missing) or fails. The result set frees itself.
    ResultSet SelectAllWhere(const SqlPartsInfo& parts);      // table, where
    ResultSet SelectColumnsWhere(const SqlPartsInfo& parts);  // columns, table, where
    ResultSet SelectColumns(const SqlPartsInfo& parts);       // columns, table
    // Empty also when the connection is not the session of its last successful insert (an
    // automatic reconnect came in between), since the server would answer with another session's id.
    ResultSet SelectLastInsertId();
    ResultSet ShowDatabasesLike(const SqlPartsInfo& parts);  // columns (the pattern)
    ResultSet ShowTablesLike(const SqlPartsInfo& parts);     // database, columns (the pattern)
    ResultSet DescribeTable(const SqlPartsInfo& parts);      // table
    // The columns of `parts.table` in the current database, in table order, as the metadata of a
    // select that reads no row; it fails unless `parts.database` holds a table of that name too.
    ResultSet SelectNoRows(const SqlPartsInfo& parts);  // table, database (both quoted)

    // The same forms for a statement that stands for many requests' statements (a where clause
    // that names many rows): it may be as long as a multi-row insert.
    ResultSet SelectColumnsWhereMany(const SqlPartsInfo& parts);  // columns, table, where
    bool UpdateWhereMany(const SqlPartsInfo& parts);              // table, setList, where

    // Execs: true when the server accepted the statement.
    bool InsertValues(const SqlPartsInfo& parts);         // table, values
    bool InsertColumnsValues(const SqlPartsInfo& parts);  // table, insertColumns, values
    bool InsertRows(const SqlPartsInfo& parts);           // table, insertColumns, values (rows)
    // The same, each row that meets an existing key updating that row by `setList` instead.
    bool InsertOrUpdateRows(const SqlPartsInfo& parts);      // table, insertColumns, values, setList
    bool UpdateWhere(const SqlPartsInfo& parts);             // table, setList, where
    // Rows given by value, each updating the row of `table` (as `t`) that `where` matches to it
    // (as `x`, its columns named by insertColumns): `matched` is the rows of `table` the server
    // found. False when the statement failed or its answer does not say how many it found.
    bool UpdateFromRows(const SqlPartsInfo& parts, std::uint64_t& matched);  // table, insertColumns, values, where, setList
    bool DeleteWhere(const SqlPartsInfo& parts);             // table, where
    bool CreateTableIfNotExists(const SqlPartsInfo& parts);  // table, createDefinition
    // ALTER TABLE ... ADD COLUMN: createDefinition is the column's, its place included.
    bool AddColumn(const SqlPartsInfo& parts);  // table, createDefinition
    // Ends the server session `id` (KILL CONNECTION): its statement is stopped, its lock waits
    // included. A session that is gone already fails with ER_NO_SUCH_THREAD.
    bool KillSession(unsigned long id);

    // The id that the statement just before generated: true only when that statement was a
    // successful insert of this connection (the library keeps the id of its answer, so no
    // statement is needed to read it).
    bool InsertedId(std::uint64_t& id) const;

    // The server's id of the session the handle is on (the thread id that KILL and the process
    // list name); 0 without a handle.
    unsigned long SessionId() const;
    // The same session named beyond its number, by this run: the name its lock has
    // (core/run_identity.h). Its id is 0 without a handle.
    ServerSession Session() const { return {ThisRun(), SessionId()}; }
    // Whether the library opens a lost connection again on its own before the next statement (on
    // from Connect). While it is off a statement goes out on the session SessionId names, or
    // fails unsent.
    void SetLibraryReconnect(bool on);

    // One transaction for the statements of many requests (the main thread's batches), read as
    // single statements read (READ COMMITTED). While it is open the library's
    // own reconnect is off: a lost connection fails every statement after it, and none goes on
    // in a new session outside the transaction. False when it could not be started.
    bool BeginTransaction();
    // Ends it; the library's reconnect is on again either way. A COMMIT that fails with the
    // connection notes its session as lost: the server may still have committed.
    bool CommitTransaction();
    bool RollbackTransaction();
    bool InTransaction() const { return inTransaction_; }
    // One savepoint at a time (the request's): a new one replaces it; the rollback undoes what
    // came after it and forgets the tables checked since.
    bool SetSavepoint();
    bool RollbackToSavepoint();
    // Whether the open transaction broke: a statement met a lost or refused connection, or the
    // server rolled the transaction back (a deadlock, the session killed). Nothing of it is kept
    // then, and nothing more can be added to it.
    bool TransactionBroken() const { return broken_; }
    // The table checks of the open transaction: a table whose definition was read in it cannot
    // change until it ends (the server holds its metadata lock), so it is read once.
    bool CheckedInTransaction(const char* table) const;
    void NoteCheckedInTransaction(const char* table);

    // Makes `parts.database` the default database.
    bool SelectDb(const SqlPartsInfo& parts);
    // The next row (null at the end or for an empty result set); also kept in currentRow.
    MYSQL_ROW FetchRow(ResultSet& result);
    // Frees a result set before its object goes (an empty one is left as it is).
    void FreeResult(ResultSet& result);

    // Closes any old handle, creates a new one with the library's automatic reconnect and the
    // info's time limits on, and connects without a database; the session takes its lock first, on
    // every connect of the library's own too. The library's error text is not kept: it may name the
    // account.
    bool Connect(const MySqlConnectInfo& info);
    bool SetCharsetUtf8();
    void Close();

    // Escaping on this connection, for values from devices and clients. The Escape forms give the
    // text for a template that quotes it already ("`sz_sn`='%s'"); the Quote forms add the quotes.
    // The DeviceText forms take system code page (GBK) text and convert it to UTF-8 first: escaping
    // GBK bytes would let a trail byte 0x5C take the escaping backslash's place. False when there
    // is no handle, the text does not convert or it holds a NUL byte.
    bool EscapeText(std::string_view utf8, std::string& out) const;
    bool QuoteText(std::string_view utf8, std::string& out) const;
    bool EscapeDeviceText(std::string_view gbk, std::string& out) const;
    bool QuoteDeviceText(std::string_view gbk, std::string& out) const;

    // A table name that arrives from outside, checked against the tables of `database` (exact
    // name, case included) and quoted with backticks for the `table` piece. False when the table
    // does not exist or the look-up failed (treat it like a failed select).
    bool QuoteExistingTable(const char* database, std::string_view utf8Name, std::string& quoted);

    // A watched connection is one of the service's own: while the server is away (MySqlServerAway)
    // or the run's lock is lost (RunLockLost) it fails every statement at once, and a statement of
    // its own that runs into its time limit reports the server away.
    void SetWatched(bool watched) { watched_.store(watched, std::memory_order_relaxed); }
    bool watched() const { return watched_.load(std::memory_order_relaxed); }
    // The error of the last call: the library's, or CR_SERVER_GONE_ERROR when there is no handle or
    // the call was refused because the server is away or the run's lock lost.
    unsigned LastError() const;
    // Takes `fresh`'s handle (connected, its character set and database set) and hands it this
    // connection's old one, to close when it goes.
    void TakeHandleOf(CDatabase& fresh);

    MYSQL* handle = nullptr;
    MYSQL_ROW currentRow = nullptr;

private:
    // After a failed call that began at `start`: reports the server away when the connection was
    // lost after the time limit ran out.
    void NoteFailure(std::chrono::steady_clock::time_point start) const;

    ResultSet Select(const char* templ, const char* const* pieces, std::size_t count,
                     std::size_t bufferSize = kStatementBufferSize);
    // A statement of the transaction's own (no pieces).
    bool SendControl(const char* statement);
    void EndTransactionState();
    bool Send(const char* templ, const char* const* pieces, std::size_t count, std::size_t bufferSize);
    bool InsertExec(const char* templ, const char* const* pieces, std::size_t count, std::size_t bufferSize);

    // Server-side id of the session that ran the last successful insert; 0 when none.
    unsigned long insertSession_ = 0;
    // The last statement sent was a successful insert.
    bool lastWasInsert_ = false;
    std::atomic<bool> watched_{false};
    // The last call was refused without reaching the library: the server is away.
    bool refused_ = false;
    // True (and the call refused) while the server is away for this watched connection.
    bool Refused();
    bool inTransaction_ = false;
    bool broken_ = false;
    // A transaction touches a few tables; one beyond these is checked again each time.
    std::array<std::array<char, 64>, 8> checkedTables_{};
    std::size_t checkedCount_ = 0;
    std::size_t checkedAtSavepoint_ = 0;
};

// Whether the MySQL server is away: a watched connection ran into its time limit, or could not be
// made again; the service's connections are made again off the requests' way (db_connections.h).
bool MySqlServerAway();
// Marks the server away; the first report of an outage logs it and starts the reconnects.
void ReportMySqlServerAway();
