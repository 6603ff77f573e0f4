// The mark table `open_upload` of the history uploads being stored (in zol for the CSV and GIS
// uploads, in site for the RX9 ones): its definition and its check, what a mark covers, and the
// statements on a mark. What the marks are for, and when an upload writes and removes its own, is
// told in dataservice/open_uploads.h; the kept removals (dataservice/kept_upload_removals.h) read
// and remove marks through here too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/run_identity.h"
#include "core/schema_catalogue.h"
#include "dataservice/sql_transaction.h"
#include "dataservice/txn_result.h"

enum class UploadKind { kCsv, kRx9, kGis, kCcmts };

// The table of an upload's first row: `gishistory` for kGis, else `history`.
const char* FirstRowTable(UploadKind kind);

// A transaction on the database of `kind`'s first-row table: zol, or site for kRx9.
SqlTransaction OpenUploadTxn(UploadKind kind, const char* tag);

// The table's definition, as "CREATE TABLE IF NOT EXISTS `open_upload` <definition>" takes it;
// db/schema.sql defines it alike.
std::string OpenUploadTableDefinition();

// The check of the mark table on `txn` (zol or site), before a statement that needs it: a table
// that is missing is made again first, and the log says so. kMismatch when it has another shape,
// kConnectionFailed when it could not be read or made; each logged.
TableCheck CheckMarkTable(SqlTransaction& txn);
// The same at a start: one of the previous release's shape (without `run`) first gains its run
// column, logged.
TableCheck MakeMarkTableAtStart(SqlTransaction& txn);

// The condition under which mark `m` covers the row `row` (the name or alias of the first-row
// table of `kind` in the statement).
std::string OpenUploadCovers(UploadKind kind, const char* row);

// A mark as its row names it: the upload's kind, its token and the server session its first rows
// went out on.
struct OpenUploadMark {
    UploadKind kind = UploadKind::kCsv;
    std::uint64_t token = 0;
    ServerSession session;
};
// The marks on `txn`, whose database is that of `database`'s first-row table, each with the kind
// it names; false when they could not be read.
bool ReadOpenUploadMarks(SqlTransaction& txn, UploadKind database, std::vector<OpenUploadMark>& marks);

// Commits mark `token` of an upload of `kind`, covering the rows of its key (`keyValues`: the
// test time, work order, project, user and device as SQL values) above `floor`, on the session of
// `txn` (this run and CONNECTION_ID()). False when the statement failed.
bool InsertOpenUploadMark(SqlTransaction& txn, std::uint64_t token, UploadKind kind, std::int64_t floor,
                          const std::string& keyValues);
// Names the upload's first row `id` in mark `token`: from then on the mark covers that row alone.
bool SetOpenUploadMarkRow(SqlTransaction& txn, std::uint64_t token, std::int64_t id);
// Removes mark `token`.
TxnResult CloseOpenUploadMark(SqlTransaction& txn, std::uint64_t token);
// The ids of the rows that mark `token` covers (none when it is gone): kDone, or kFailed.
TxnResult ReadMarkedRows(SqlTransaction& txn, UploadKind kind, std::uint64_t token, std::vector<int>& ids);
