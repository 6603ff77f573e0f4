// The removals of failed history uploads: what a failed upload stored goes whole, and a removal
// that the database does not take now (it is away, does not answer, or a lost statement of the
// upload may still run) is kept and run again by the main loop until it is done, so that no
// upload stays stored in part. A removal after a lost answer runs only once the server no longer
// runs the lost statement (core/lost_sessions.h). While a removal is kept, or the upload's mark
// is open (dataservice/open_uploads.h), its rows are no stored upload: the duplicate checks do
// not count them, and the same file sent again is stored whole.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dataservice/open_upload_marks.h"
#include "dataservice/sql_transaction.h"
#include "dataservice/txn_result.h"
#include "history/rx9_records.h"

// What a failed upload left: its first row (and the rows under it) by its id when the service
// learnt it, and its mark, which names the rows of an insert whose answer was lost; for a
// C-CMTS list the rows it stored.
struct UploadRemoval {
    UploadKind kind = UploadKind::kCsv;
    int historyId = 0;
    std::uint64_t token = 0;  // the upload's open mark, 0: none
    // The duplicate check's WHERE of the upload's key; empty: not known (any key).
    std::string where;
    // The mark may lack the first row's id: it covers the rows of its key above its floor.
    bool coversByKey = false;
    std::vector<CcmtsStoredRow> ccmtsRows;
};

// Removes what `removal` names now; when the database does not take it, it is kept (each history
// id and each mark once) and kFailed. The caller holds g_deviceRequestLock.
TxnResult RemoveUploadOrKeep(UploadRemoval removal);
// Keeps it without a try now.
void KeepUploadRemoval(UploadRemoval removal);
// The same for the upload a connection's record names by its first row's id and its mark, both
// cleared; kDone when it names none.
TxnResult RemoveRecordedUpload(UploadKind kind, int& historyId, std::uint64_t& token);

// Runs now the kept removals of `kind` whose mark may cover rows of the key `where` by its floor
// alone: a new first row of that key must not be stored while one waits, since that removal
// would take it too. True when none of them is left. The caller holds g_deviceRequestLock.
bool RunKeptRemovalsOfKey(UploadKind kind, const std::string& where);

// The statement whose outcome is unknown: it went out and its answer never came back (the
// connection was lost or timed out), so what it stores may be stored. A statement the server
// refused, or one that was never sent, stored nothing.
bool InsertOutcomeUnknown(const SqlTransaction& txn);

// The duplicate check: whether `where` selects a row of the first-row table of `kind` on `txn`
// that is a stored upload: no open mark covers it and no kept removal names it. kDone,
// kNotFound, or kFailed (reconnected). kCsv and kRx9.
TxnResult FindStoredUpload(SqlTransaction& txn, UploadKind kind, const std::string& where);

// Runs the kept removals, oldest first, stopping at the first the database does not take; true
// when none is left.
bool RunKeptUploadRemovals();

// How long the main loop may wait before the kept removals are due again; none when none is kept.
std::optional<std::chrono::milliseconds> KeptUploadRemovalsWait();
// Runs the kept removals when they are due; the next try is due an interval later.
void RunKeptUploadRemovalsWhenDue();

std::size_t KeptUploadRemovalCount();
// Forgets them all (a test's clean start).
void ForgetKeptUploadRemovals();
