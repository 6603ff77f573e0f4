// The user, work-order and project ids that a connection's sync commands stored, as the work-order
// and project requests put them into statements: UTF-8, at most 19 bytes each. An id that does
// not fit is refused, never cut: a cut id could name another user's assignment.
#pragma once

#include <cstdint>
#include <string>

#include "dataservice/txn_result.h"

class SqlTransaction;

constexpr std::size_t kSyncIdBytes = 19;

struct SyncIds {
    std::string user;       // UTF-8
    std::string workOrder;  // UTF-8
    std::string project;    // UTF-8
    std::string userSql;    // escaped, for a quoted piece
    std::string workOrderSql;
    std::string projectSql;
    std::int64_t workOrderNumber = 0;  // the decimal value the text begins with
    std::int64_t projectNumber = 0;
};

// The ids of connection n. False, after a log line through `txn`, when one of them is longer than
// 19 UTF-8 bytes or does not convert.
bool ReadSyncIds(int n, SqlTransaction& txn, SyncIds& ids);

// Whether the project is one of the work order's (wrk_prj_relate, both ids as numbers): kDone,
// kNotFound after its log line, kFailed.
TxnResult FindProjectOfWorkOrder(SqlTransaction& txn, const SyncIds& ids);

// The user id of connection n as UTF-8 (empty when it does not convert).
std::string SyncUserId(int n);
