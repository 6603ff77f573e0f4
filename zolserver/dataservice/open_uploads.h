// The marks of the history uploads being stored: a row of `open_upload` (in zol for the CSV and
// GIS uploads, in site for the RX9 ones; dataservice/open_upload_marks.h) is committed before an upload's
// first row and removed by its last step, just before "#111". What an open mark covers is no stored upload:
// its first row, by the id the mark names once the service has learnt it, and until then every row of its key
// above the first-row table's largest id before it. The mark also names its run and the server
// session its first rows go out on (core/run_identity.h). A run that ends without the last step (a
// stop, a crash, a power loss, a kill at any moment) leaves the mark committed; the next start,
// once that run's lock is free, ends that session if the server still runs it, removes what the
// mark covers and then the mark, before any listener opens.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/schema_catalogue.h"
#include "dataservice/open_upload_marks.h"
#include "dataservice/sql_transaction.h"

// An upload's first row: the kind's insert, the mark's key values (test time, work order,
// project, user, device, as SQL values, NULL where the kind has none), the duplicate check's
// WHERE of that key, and the line to log when the row's id cannot be learnt (null: none).
struct FirstRowInsert {
    UploadKind kind = UploadKind::kCsv;
    std::string keyValues;
    std::string where;
    std::function<bool()> insert;
    const char* noIdLine = nullptr;
};

// Stores an upload's first row behind its mark, on `txn`: the kept removals that could take a
// row of the same key run first; then the table's largest id, the mark (committed), the row,
// both on one server session, and the row's id into the mark. kDone with the row's id and the
// mark's token. kFailed leaves nothing of the upload that is not removed or kept for removal.
// The caller holds g_deviceRequestLock.
TxnResult StoreFirstRow(SqlTransaction& txn, const FirstRowInsert& row, std::int64_t& id,
                        std::uint64_t& token);

// The upload's last step: its mark goes, and the upload is a stored one. kDone clears `token`
// (0 already: nothing to do).
TxnResult CompleteUpload(UploadKind kind, std::uint64_t& token);
// The start, holding the run's lock (core/run_lock.h), before anything else is written: makes the
// mark tables where a database lacks them, gives one of the previous release's shape (without
// `run`) its run column, logged, and checks both. kMismatch when one has another shape.
TableCheck MakeOpenUploadTables();
// The start, before the listeners open: settles the marks of the runs that are gone (their lock is
// free): ends the sessions they name that the server still runs, and removes what each covers,
// then the mark; a removal the database does not take is kept. The marks of a run that still
// holds its lock are left to it. False when the marks could not be read.
bool SettleOpenUploadsAtStart();
// A stop, once the uploads in flight have ended or been failed: removes what the marks of this
// run cover (a removal the database does not take stays for the next start).
void SettleOpenUploadsAtStop();
