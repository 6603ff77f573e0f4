// The requests that frame a KT310 CSV history upload in the zol database: the channel-id map of
// its project (55), the duplicate check (31), the summary row that gives the upload its history
// id (52), the file head (37), the work-order status after a whole upload (54), and the removal
// of an upload (53), which takes its history row and every section row under its id.
#pragma once

#include "dataservice/txn_result.h"

// The tables whose rows carry a CSV upload's history id.
extern const char* const kCsvSectionTables[15];

// Codes 31, 37 and 52 to 55 for connection n (the caller holds g_deviceRequestLock).
TxnResult RunCsvHistoryRequest(int code, int n);

// Removes history row `historyId` of zol and every section row under it.
TxnResult RemoveCsvHistoryRows(int historyId);
