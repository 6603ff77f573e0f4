// The storage of a GIS CSV history upload in the zol database (requests 63 to 65): the head row
// with its GIS node, which gives the upload its history id, the digital channel rows under it and
// the removal of a failed upload.
#pragma once

#include "dataservice/txn_result.h"

// Runs request `code` (63 to 65) for connection `n`; the caller holds g_deviceRequestLock.
// kNotFound for another code.
TxnResult RunGisHistoryRequest(int code, int n);

// Removes gishistory row `historyId` and every channel row under it.
TxnResult RemoveGisHistoryRows(int historyId);
