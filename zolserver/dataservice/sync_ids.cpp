#include "dataservice/sync_ids.h"

#include "connections/connection_tables.h"
#include "core/text_helpers.h"
#include "dataservice/download_requests.h"
#include "dataservice/sql_transaction.h"
#include "platform/codepage.h"

namespace {

bool Take(SqlTransaction& txn, const char* what, const std::string& utf8, std::string& sql) {
    if (utf8.size() > kSyncIdBytes) {
        txn.Log("%s(%s)长度超过%d字节,拒绝操作...", platform::Utf8ToGbkLossy(what).c_str(),
                platform::Utf8ToGbkLossy(utf8).c_str(), static_cast<int>(kSyncIdBytes));
        return false;
    }
    return txn.Utf8Text(utf8, sql);
}

}  // namespace

std::string SyncUserId(int n) {
    std::string utf8;
    if (!platform::Utf16ToUtf8(g_kt310Connections.At(n).csvHistory.userIds.str(), utf8)) utf8.clear();
    return utf8;
}

bool ReadSyncIds(int n, SqlTransaction& txn, SyncIds& ids) {
    const Kt310Connection& c = g_kt310Connections.At(n);
    ids = SyncIds{};
    ids.user = SyncUserId(n);
    if (!platform::GbkToUtf8(c.workOrderIds.str(), ids.workOrder) ||
        !platform::GbkToUtf8(c.projectIds.str(), ids.project)) {
        txn.Log("%s", platform::Utf8ToGbkLossy("工单ID或者工程ID编码异常...").c_str());
        return false;
    }
    if (!Take(txn, "用户ID", ids.user, ids.userSql) ||
        !Take(txn, "工单ID", ids.workOrder, ids.workOrderSql) ||
        !Take(txn, "工程ID", ids.project, ids.projectSql)) {
        return false;
    }
    ids.workOrderNumber = DecimalValueOf(ids.workOrder);
    ids.projectNumber = DecimalValueOf(ids.project);
    return true;
}

TxnResult FindProjectOfWorkOrder(SqlTransaction& txn, const SyncIds& ids) {
    const TxnResult found =
        txn.FindRow("wrk_prj_relate", "`wrk_id`='" + std::to_string(ids.workOrderNumber) +
                                          "' and `prj_id`='" + std::to_string(ids.projectNumber) + "'");
    if (found == TxnResult::kNotFound) {
        txn.Log(
            "根据查询条件在数据库表wrk_prj_relate中查询到的数据集内容为空值(工单ID(%s)不存在或者工程ID(%s)"
            "不存在)%s",
            platform::Utf8ToGbkLossy(ids.workOrder).c_str(), platform::Utf8ToGbkLossy(ids.project).c_str(),
            platform::Utf8ToGbkLossy(kEmptySetLogTail).c_str());
    }
    return found;
}
