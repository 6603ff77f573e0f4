// The firmware and channel-table requests of KT310-family instruments (16 to 21) and the C-CMTS
// timing request (62): each leaves its answer in the connection's record for the main thread.
#pragma once

#include <string>

#include "dataservice/txn_result.h"

constexpr int CHANNEL_DATA_ITEM_TEMPLATE_CHANNEL = 1000;
constexpr int CHANNEL_DATA_ITEM_TEMPLATE_TABLE = 1100;
constexpr int CHANNEL_DATA_ITEM_USER_CHANNEL = 1200;
constexpr int CHANNEL_DATA_ITEM_USER_TABLE = 1300;

// Runs request `code` (16 to 21 or 62) for connection `n`; the caller holds g_deviceRequestLock.
// kDone also when nothing matched (the answer is then empty, or its ready flag 0); kNotFound for
// another code.
TxnResult RunDownloadRequest(int code, int n);

// The tail of every "nothing found" log line of the download requests (UTF-8).
constexpr const char* kEmptySetLogTail = ",请确认查询条件是否正确或者数据库表中查询内容是否存在!!!!!!";

// The column list `value<from>`,...,`value<to>`.
std::string ValueColumns(int from, int to);

// A name for a comma-separated list that the instrument splits at every ",": a comma inside it
// becomes the full-width comma, so that the fields after it keep their places (UTF-8).
std::string ListField(std::string_view utf8);
