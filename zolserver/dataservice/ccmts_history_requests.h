// The storage of a C-CMTS record list (request 61): each record goes into the monthly table of
// its direction in ds_data, which is created the first time a month needs it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dataservice/txn_result.h"
#include "history/rx9_records.h"

// The definition of the monthly table of one direction, for "CREATE TABLE IF NOT EXISTS <name>".
std::string CcmtsMonthlyTableDefinition(bool upstream);

// Request 61 for connection `n`; the caller holds g_deviceRequestLock. The rows it stores are
// kept in the connection's record until the next list.
TxnResult StoreCcmtsHistory(int n);
// Takes back every row that the connection's last list stored: true when none is left.
// Removes the rows connection n's list stored; true when none is left (else their removal is kept).
bool RemoveCcmtsHistory(int n);
// Removes `rows`, last first, each from the list when it is gone.
TxnResult RemoveCcmtsRows(std::vector<CcmtsStoredRow>& rows);
