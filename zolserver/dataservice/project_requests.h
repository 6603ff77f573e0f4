// The autotest project downloads: a KT310 project from zol (27) and an RX9 project from site (28),
// each for the work order and user of the connection's sync commands.
#pragma once

#include <cstddef>

#include "dataservice/txn_result.h"

constexpr int AUTOTEST_DATA_ITEM_CHANNEL = 1200;
constexpr int AUTOTEST_DATA_ITEM_CHANNEL_PLAN = 1300;
constexpr int AUTOTEST_DATA_ITEM_LIMIT = 2200;
constexpr int AUTOTEST_DATA_ITEM_LIMIT_LINE = 2300;
constexpr int kMaxSpectrumSettings = 9;
// The longest `IN (...)` list of item ids, parentheses included: a longer one is refused whole.
constexpr std::size_t kItemIdListBytes = 399;

// Runs request `code` (27 or 28) for connection `n`; the caller holds g_deviceRequestLock.
// kDone also when the project is not found (its ready flag is then 0); kNotFound for another code.
TxnResult RunProjectRequest(int code, int n);
