// The removals of failed history uploads that the database did not take (it was away or did not
// answer): kept, and run again by the main loop until the database takes them, so that no upload
// stays stored in part. While a removal is kept, its history row is no stored upload: the
// duplicate checks do not count it, and the same file sent again is stored whole.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dataservice/sql_transaction.h"
#include "dataservice/txn_result.h"
#include "history/rx9_records.h"

enum class UploadKind { kCsv, kRx9, kGis, kCcmts };

// What a failed upload left: its history row (and the rows under it), or for a C-CMTS list the
// rows it stored.
struct UploadRemoval {
    UploadKind kind = UploadKind::kCsv;
    int historyId = 0;
    std::vector<CcmtsStoredRow> ccmtsRows;
};

// Removes what `removal` names now; when the database does not take it, it is kept (each history
// id once) and kFailed. The caller holds g_deviceRequestLock.
TxnResult RemoveUploadOrKeep(UploadRemoval removal);

// The insert of an upload's first row (its `history` row, or `gishistory` for GIS) whose outcome
// is unknown: the statement went out and its answer never came back (the connection was lost or
// timed out), so the row may be stored under an id the service never learnt. A statement the
// server refused, or one that was never sent, stored nothing.
bool InsertOutcomeUnknown(const SqlTransaction& txn);

// Keeps the removal of such a lost first row by the upload's key: `where` selects the upload's
// rows as its duplicate check does, `above` is the largest id of the table before the insert
// (the lost row's id is larger). When it runs it removes, with everything under them, the rows
// `where` selects above that id which the service did not store since (SpareFromLostInsert).
// One removal per key; kCsv, kRx9 and kGis only.
// The floor for that: the largest id of the first-row table of `kind` on `txn`, 0 when it is empty.
TxnResult ReadFirstRowFloor(SqlTransaction& txn, UploadKind kind, std::int64_t& above);
void KeepLostInsertRemoval(UploadKind kind, const std::string& where, std::int64_t above);
// Row `id` of `kind` was stored under `where` with its id known: its own upload decides whether it
// stays, a kept removal of a lost insert under the same key leaves it.
void SpareFromLostInsert(UploadKind kind, const std::string& where, int id);

// Whether the removal of history row `historyId` of `kind` is kept: that row is no stored upload.
bool IsUploadRemovalKept(UploadKind kind, int historyId);
// The kept history ids of `kind`, oldest first.
std::vector<int> KeptUploadRemovalIds(UploadKind kind);

// The duplicate check: whether `where` selects a row of the `history` table of `txn` that is a
// stored upload (one whose removal is not kept, by its id or as a lost insert under `where`). kDone,
// kNotFound, or kFailed (reconnected).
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
