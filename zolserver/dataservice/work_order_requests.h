// The user check (22), the work-order lists (23, 24) with their follow-ups (33, 34), one work
// order's data (25, 26) with theirs (35, 36), and the upload admission (29, 30). KT310 work orders
// live in zol, RX9 ones in site; the users in kt090.
#pragma once

#include "dataservice/txn_result.h"

constexpr int kWorkOrderListLimit = 100;

// Runs request `code` for connection `n`; the caller holds g_deviceRequestLock. kNotFound for
// another code.
TxnResult RunWorkOrderRequest(int code, int n);
