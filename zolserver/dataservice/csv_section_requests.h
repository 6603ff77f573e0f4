// The requests that copy the parsed sections of a KT310 CSV history upload into their zol tables
// (38 to 51), every row under the upload's history id. A value is cut to its column's width
// before it is escaped; rows go out in multi-row inserts that never pass the statement buffer.
#pragma once

#include "dataservice/txn_result.h"

// Codes 38 to 51 for connection n (the caller holds g_deviceRequestLock).
TxnResult RunCsvSectionRequest(int code, int n);
