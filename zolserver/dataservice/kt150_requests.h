// The KT150 requests: the autotest project file built from zol (request 0) and the storage of a
// fetched KT150 history (requests 1 to 6, the code being the history kind).
#pragma once

#include <cstdint>

#include "dataservice/txn_result.h"

// Item numbers of the rows of one stored KT150 history in history_data, and of a project's
// settings row in autotest_data.
constexpr int KT150_HISTORY_ITEM_HEAD = 400;
constexpr int KT150_HISTORY_ITEM_LEVEL = 500;
constexpr int KT150_HISTORY_ITEM_QAM = 600;
constexpr int KT150_HISTORY_ITEM_SPECTRUM_HEAD = 700;
constexpr int KT150_HISTORY_ITEM_SPECTRUM_POINT = 800;
constexpr int KT150_PROJECT_ITEM_SETTINGS = 100;

// Request 0 for project `projectId`: fills g_kt150ProjectBlock, g_ftpFileName and g_ftpRemoteDir.
// kDone when all three were filled; kFailed otherwise (no such project, no settings row, a file
// name that would leave the program directory, a failed statement). The caller holds
// g_deviceRequestLock.
TxnResult RunKt150ProjectRequest(std::int64_t projectId);

// Requests 1 to 6 for history record number `record`: stores the buffer of the kind that its
// fetch has just filled. kDone when stored, stored before, or nothing to store (CM and Limit);
// kFailed otherwise, with nothing of this store left behind. The caller holds g_deviceRequestLock.
TxnResult RunKt150HistoryRequest(int kind, std::int64_t record);
