// The storage of an RX9 BIN history upload in the site database (requests 32 and 56 to 60): the
// duplicate check, the summary row that gives the upload its history id, the file head, the
// sweep and power-meter rows, the work-order status and the removal of a failed upload.
#pragma once

#include "dataservice/txn_result.h"

// Runs request `code` (32 or 56 to 60) for connection `n`; the caller holds g_deviceRequestLock.
// kNotFound for another code.
TxnResult RunRx9HistoryRequest(int code, int n);

// Removes history row `historyId` of site and every row under it.
TxnResult RemoveRx9HistoryRows(int historyId);
