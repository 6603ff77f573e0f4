/*
 * Runs the database work behind the user check, the work-order lists, single work orders and
 * upload admissions. RunWorkOrderRequest picks a function by code; each checks the tables it uses,
 * reads the connection's ids and leaves its result in the connection's record, from which the
 * handlers build the answer. The requests depend on each other through the database and that
 * record: a list fills the work-order table that CloseReported reads, and MarkInWork moves an
 * assignment from status 2 to 3, which AdmitUpload then demands. A kDone can therefore mean
 * "nothing found", told apart by an empty list text or workOrderReady at 0.
 */
#include "dataservice/work_order_requests.h"

#include <string>
#include <vector>

#include "connections/connection_tables.h"
#include "core/db_connections.h"
#include "core/request_codes_and_replies.h"
#include "core/text_helpers.h"
#include "core/text_validators.h"
#include "dataservice/download_blocks.h"
#include "dataservice/download_requests.h"
#include "dataservice/sql_transaction.h"
#include "dataservice/sync_ids.h"
#include "dataservice/work_order_table.h"
#include "platform/codepage.h"

namespace {

// Counted on the UTF-8 form, not on the bytes received: 16 Chinese characters make 48 bytes and
// fit, 17 make 51 and are refused.
constexpr std::size_t kPasswordBytes = 49;

std::string Gbk(std::string_view utf8) { return platform::Utf8ToGbkLossy(utf8); }
std::string N(std::int64_t v) { return std::to_string(v); }
// A text that does not convert becomes empty, so no half-converted piece gets into the work-order
// table; U8 keeps the same rule on the way back.
std::u16string U16(std::string_view utf8) {
    std::u16string out;
    if (!platform::Utf8ToUtf16(utf8, out)) out.clear();
    return out;
}
std::string U8(const std::u16string& utf16) {
    std::string out;
    if (!platform::Utf16ToUtf8(utf16, out)) out.clear();
    return out;
}

// The work database of a request: zol for the KT310 codes, site for the RX9 ones.
struct WorkDb {
    // A reference to the global connection, so the struct can be returned by value without copying
    // the database object. The reconnect function and the name must belong to that same database.
    CDatabase& db;
    bool (*reconnect)();
    const char* name;
};
WorkDb WorkDbOf(bool rx9) {
    return rx9 ? WorkDb{g_dbSite, ReconnectSiteDb, "site"} : WorkDb{g_dbZol, ReconnectZolDb, "zol"};
}

const char* TagOf(int code) {
    switch (code) {
        case TYPE_AUTOTEST_SCHEDULEUSER:
            return "KT310(RX9等)设备判断同步数据用户是否存在并启用";
        case TYPE_AUTOTEST_SCHEDULELIST_KT310:
            return "KT310设备自动测试工单列表";
        case TYPE_AUTOTEST_SCHEDULELIST_RX9:
            return "RX9设备自动测试工单列表";
        case TYPE_AUTOTEST_SCHEDULE_KT310:
            return "KT310设备自动测试工单数据内容";
        case TYPE_AUTOTEST_SCHEDULE_RX9:
            return "RX9设备自动测试工单数据内容";
        case TYPE_AUTOTEST_DATA_KT310:
            return "KT310设备自动测试推送历史数据内容";
        case TYPE_AUTOTEST_DATA_RX9:
            return "RX9设备自动测试推送历史数据内容";
        case TYPE_AUTOTEST_WRKUSERSTATUS_KT310:
            return "KT310设备工单关联";
        case TYPE_AUTOTEST_WRKUSERSTATUS_RX9:
            return "RX9设备工单关联";
        case TYPE_AUTOTEST_SCHEDULESTATUS_KT310:
            return "KT310设备工单状态核查";
        // Stands for the RX9 status request (36), the one code not listed above; a new code needs
        // its own case or it is logged under this text.
        default:
            return "RX9设备工单状态核查";
    }
}

// Lists the RX9 codes one by one; any other code, a new one included, counts as KT310 and is sent
// to zol by WorkDbOf.
bool IsRx9(int code) {
    return code == TYPE_AUTOTEST_SCHEDULELIST_RX9 || code == TYPE_AUTOTEST_SCHEDULE_RX9 ||
           code == TYPE_AUTOTEST_DATA_RX9 || code == TYPE_AUTOTEST_WRKUSERSTATUS_RX9 ||
           code == TYPE_AUTOTEST_SCHEDULESTATUS_RX9;
}

// The enabled user of the connection in kt090 (with the password when `password` is set).
TxnResult FindEnabledUser(SqlTransaction& users, const SyncIds& ids, const std::string* passwordSql) {
    if (!users.CheckTable("user", "kt090数据库中的user表字段结构数量异常...")) return TxnResult::kFailed;
    std::string where = "`id`='" + ids.userSql + "'";
    // The pointer decides, not the text: a password given as empty is still compared, while
    // nullptr leaves the condition out.
    if (passwordSql != nullptr) where += " and `pwd`='" + *passwordSql + "'";
    where += " and `nEnable`='1'";
    const TxnResult found = users.FindRow("user", where);
    // The missing user is logged here, where it is known whether a password took part, so callers
    // only turn the result into their own.
    if (found == TxnResult::kNotFound) {
        users.Log(passwordSql != nullptr ? "根据查询条件在数据库表user中查询到的数据集内容为空值(用户名称ID(%"
                                           "s)不存在或者密码错误或者存在但未启用)%s"
                                         : "根据查询条件在数据库表user中查询到的数据集内容为空值(用户名称ID(%"
                                           "s)不存在或者存在但未启用)%s",
                  Gbk(ids.user).c_str(), Gbk(kEmptySetLogTail).c_str());
    }
    return found;
}

// An unknown, disabled or wrongly identified user ends as kFailed like a database error, so the
// handler has a single refusal to answer. This is the one request that compares a password;
// WorkOrderList passes nullptr and relies on the check made before.
TxnResult CheckUser(int n) {
    SqlTransaction users(g_dbKt090, ReconnectKt090Db, "kt090", TagOf(TYPE_AUTOTEST_SCHEDULEUSER));
    if (!users.CheckTable("user", "kt090数据库中的user表字段结构数量异常...")) return TxnResult::kFailed;
    SyncIds ids;
    if (!ReadSyncIds(n, users, ids)) return TxnResult::kFailed;
    if (ids.user.empty()) {
        users.Log("%s", Gbk("KT310设备用户ID为空值异常...").c_str());
        return TxnResult::kFailed;
    }
    const Kt310Connection& c = g_kt310Connections.At(n);
    std::string passwordSql;
    // When the instrument gave no password, the id and `nEnable` alone decide.
    if (c.passwordGiven != 0) {
        // The password is compared as the instrument sent it; one that does not fit is refused.
        std::string utf8;
        // The order matters: the conversion fills utf8 before its size is read, and the SQL form
        // is made only from a text within the limit.
        if (!platform::GbkToUtf8(c.userPasswords.str(), utf8) || utf8.size() > kPasswordBytes ||
            !users.Utf8Text(utf8, passwordSql)) {
            users.Log("%s", Gbk("用户密码长度或者编码异常...").c_str());
            return TxnResult::kFailed;
        }
    }
    const TxnResult found = FindEnabledUser(users, ids, c.passwordGiven != 0 ? &passwordSql : nullptr);
    return found == TxnResult::kNotFound ? TxnResult::kFailed : found;
}

// Requests 23 and 24.
TxnResult WorkOrderList(int code, int n) {
    const bool rx9 = IsRx9(code);
    const char* tag = TagOf(code);
    const WorkDb wdb = WorkDbOf(rx9);
    // Two databases take part: the user is looked up in kt090, the assignments and work orders in
    // zol or site.
    SqlTransaction users(g_dbKt090, ReconnectKt090Db, "kt090", tag);
    SqlTransaction txn(wdb.db, wdb.reconnect, wdb.name, tag);
    Kt310Connection& c = g_kt310Connections.At(n);
    // Every ending that builds no list leaves none of an earlier request behind.
    c.workOrderListTexts.clear();
    // CloseReported acts on whatever rows this table holds, so rows of an earlier list must not
    // survive a request that fails below.
    ClearWorkOrderTable(n);
    SyncIds ids;
    if (!ReadSyncIds(n, users, ids)) return TxnResult::kFailed;
    if (ids.user.empty()) {
        users.Log("%s", Gbk(rx9 ? "RX9设备用户ID为空值异常..." : "KT310设备用户ID为空值异常...").c_str());
        return TxnResult::kFailed;
    }
    TxnResult found = FindEnabledUser(users, ids, nullptr);
    // A user who is missing or disabled fails the request, whereas a valid user without
    // assignments ends below as kDone with an empty text, which the handler answers as empty data.
    if (found != TxnResult::kDone) return TxnResult::kFailed;
    if (!txn.CheckTable("wrk_user_status", rx9 ? "site数据库中的wrk_user_status表字段结构数量异常..."
                                               : "zol数据库中的wrk_user_status表字段结构数量异常..."))
        return TxnResult::kFailed;
    std::vector<std::vector<std::string>> assignments;
    // MarkInWork moves 2 to 3 once the data is sent, and CloseReported moves 5 to 6 once the list
    // is sent; an assignment already at 6 is no longer listed.
    found = txn.ReadRows("wrk_user_status", "`wrk_id`,`status`",
                         "`user`='" + ids.userSql + "' and `status` in ('2','3','5')", {20, 10}, assignments);
    if (found == TxnResult::kFailed) return found;
    if (found == TxnResult::kNotFound) {
        txn.Log(rx9 ? "根据查询条件在数据库表wrk_user_status中查询到的数据集内容为空值(用户名称ID(%s)"
                      "不存在或者存在但是状态不是2或5)%s"
                    : "根据查询条件在数据库表wrk_user_status中查询到的数据集内容为空值(用户名称ID(%s)"
                      "不存在或者存在但是状态不是2、3或5)%s",
                Gbk(ids.user).c_str(), Gbk(kEmptySetLogTail).c_str());
        return TxnResult::kDone;
    }
    if (!txn.CheckTable("workorder", rx9 ? "site数据库中的workorder表字段结构数量异常..."
                                         : "zol数据库中的workorder表字段结构数量异常..."))
        return TxnResult::kFailed;
    for (const std::vector<std::string>& a : assignments) {
        const std::int64_t id = ColumnInteger(a[0]);
        // Status 5 is shown to the instrument as 6 while the database still holds 5. For work
        // order 12 at 5 the list says "12,name,6", and after it went out CloseReported finds that
        // 6 in the table and writes it to the database.
        const std::int64_t status = ColumnInteger(a[1]) == 5 ? 6 : ColumnInteger(a[1]);
        std::vector<std::vector<std::string>> orders;
        // The format gives exactly the 19 characters that ReadTime accepts; another one would
        // leave the rows unsorted.
        found = txn.ReadRows("workorder", "`name`,date_format(`createtime`,'%Y-%m-%d %H:%i:%s')",
                             "`id`='" + N(id) + "'", {50, 30}, orders);
        if (found == TxnResult::kFailed) {
            // Drops the rows gathered so far, so a failure halfway leaves no partial table for the
            // follow-up.
            ClearWorkOrderTable(n);
            return found;
        }
        // An assignment whose work order is gone is logged and left out; the remaining ones are
        // still listed.
        if (found == TxnResult::kNotFound) {
            txn.Log("根据查询条件在数据库表workorder中查询到的数据集内容为空值(工单ID(%d)不存在)%s",
                    static_cast<int>(id), Gbk(kEmptySetLogTail).c_str());
            continue;
        }
        for (const std::vector<std::string>& o : orders) {
            std::u16string name = U16(o[0]);
            // Counted in UTF-16 units, so 19 common Chinese characters fit just as 19 Latin
            // letters do.
            if (name.size() > 19) name.resize(19);
            AppendWorkOrderRow(n, name, U16(o[1]), U16(N(id)), U16(N(status)));
        }
    }
    SortWorkOrdersByCreateTime(n);
    // The sort puts the oldest first, so the cut removes the newest: of 103 rows, 102, 101 and 100
    // go. It comes before the text is built, so the follow-up closes only what the instrument was
    // told; a cut row at 5 stays at 5 in the database.
    while (GetWorkOrderRowCount(n) > static_cast<std::size_t>(kWorkOrderListLimit))
        RemoveWorkOrderRow(n, GetWorkOrderRowCount(n) - 1);
    std::string text;
    // Fields follow each other without a row separator, three to a work order: "12,A,2,15,B,6" is
    // two of them.
    for (std::size_t r = 0; r < GetWorkOrderRowCount(n); ++r) {
        text += U8(GetWorkOrderId(n, r)) + "," + ListField(U8(GetWorkOrderName(n, r))) + "," +
                U8(GetWorkOrderStatus(n, r)) + ",";
    }
    // Removes the comma behind the last status; the test is needed because pop_back on an empty
    // string is undefined.
    if (!text.empty()) text.pop_back();
    c.workOrderListTexts = text;
    return TxnResult::kDone;
}

// Requests 33 and 34: the assignments that the list reported closed are closed.
TxnResult CloseReported(int code, int n) {
    const bool rx9 = IsRx9(code);
    const WorkDb wdb = WorkDbOf(rx9);
    SqlTransaction txn(wdb.db, wdb.reconnect, wdb.name, TagOf(code));
    if (!txn.CheckTable("wrk_user_status", rx9 ? "site数据库中的wrk_user_status表字段结构数量异常..."
                                               : "zol数据库中的wrk_user_status表字段结构数量异常..."))
        return TxnResult::kFailed;
    SyncIds ids;
    if (!ReadSyncIds(n, txn, ids)) return TxnResult::kFailed;
    if (ids.user.empty()) {
        txn.Log("%s", Gbk(rx9 ? "RX9设备用户ID为空值异常..." : "KT310设备用户ID为空值异常...").c_str());
        return TxnResult::kFailed;
    }
    // The handler runs this after a list that was not empty, which leaves at least one row; an
    // empty table means no list stands behind the request.
    if (GetWorkOrderRowCount(n) == 0) {
        txn.Log("%s", Gbk("工单列表为空值异常...").c_str());
        return TxnResult::kFailed;
    }
    bool workOrderChecked = false;
    for (std::size_t r = 0; r < GetWorkOrderRowCount(n); ++r) {
        if (GetWorkOrderStatus(n, r) != u"6") continue;
        // Passing through a number leaves only a decimal id in the SQL text, whatever the table
        // cell held.
        const std::string id = N(DecimalValueOf(U8(GetWorkOrderId(n, r))));
        // The condition on status 5 keeps an assignment that changed since the list was built from
        // being closed.
        if (!txn.Update("wrk_user_status", "`status`='6'",
                        "`user`='" + ids.userSql + "' and `wrk_id`='" + id + "' and `status`='5'"))
            return TxnResult::kFailed;
        // The work order itself closes only with its last assignment. If two users share order 12
        // and one is still at 3, a row is found and the order stays open; when the second reaches
        // 6, none is found and the order is closed too.
        const TxnResult open = txn.FindRow("wrk_user_status", "`wrk_id`='" + id + "' and `status`<>'6'");
        if (open == TxnResult::kFailed) return open;
        // Here kDone means a row was found, so somebody still has the work order open.
        if (open == TxnResult::kDone) continue;
        // The table is checked when the first work order is about to close and not again for later
        // rows.
        if (!workOrderChecked && !txn.CheckTable("workorder", "workorder库表字段结构数量异常..."))
            return TxnResult::kFailed;
        workOrderChecked = true;
        if (!txn.Update("workorder", "`status`='6'", "`id`='" + id + "'")) return TxnResult::kFailed;
    }
    return TxnResult::kDone;
}

// Requests 25 and 26.
TxnResult WorkOrderData(int code, int n) {
    const bool rx9 = IsRx9(code);
    const WorkDb wdb = WorkDbOf(rx9);
    SqlTransaction txn(wdb.db, wdb.reconnect, wdb.name, TagOf(code));
    Kt310Connection& c = g_kt310Connections.At(n);
    WorkOrderDataRecord& record = c.workOrderRecords;
    // Record and flag are reset before the first step that can fail, so no ending leaves the data
    // of an earlier work order to be sent.
    record = WorkOrderDataRecord{};
    c.workOrderReady = 0;
    if (!txn.CheckTable("wrk_user_status")) return TxnResult::kFailed;
    SyncIds ids;
    if (!ReadSyncIds(n, txn, ids)) return TxnResult::kFailed;
    if (ids.user.empty() || ids.workOrder.empty()) {
        txn.Log("%s",
                Gbk(rx9 ? "RX9设备工单ID或者用户ID为空值异常..." : "KT310设备工单ID或者用户ID为空值异常...")
                    .c_str());
        return TxnResult::kFailed;
    }
    // The reset record: marker, the work-order id and the user id, all else zero.
    record.workOrderId = static_cast<std::int32_t>(ids.workOrderNumber);
    StoreSessionText(record.userId, ids.user);
    // Status 3 is accepted next to 2, so an instrument can fetch a work order again after it went
    // into work. One listed as closed is not served.
    TxnResult found = txn.FindRow("wrk_user_status", "`wrk_id`='" + ids.workOrderSql + "' and `user`='" +
                                                         ids.userSql + "' and `status` in ('2','3')");
    if (found == TxnResult::kFailed) return found;
    if (found == TxnResult::kNotFound) {
        txn.Log(
            "根据查询条件在数据库表wrk_user_status中查询到的数据集内容为空值(工单ID(%s)不存在或者用户名称ID(%"
            "s)不存在或者状态不是2或者3)%s",
            Gbk(ids.workOrder).c_str(), Gbk(ids.user).c_str(), Gbk(kEmptySetLogTail).c_str());
        // Ends as kDone with workOrderReady still 0, which the handler answers as empty data and
        // without a follow-up.
        return TxnResult::kDone;
    }
    if (!txn.CheckTable("workorder")) return TxnResult::kFailed;
    std::vector<std::string> order;
    found = txn.ReadRow("workorder", "`createtime`,`status`", "`id`='" + N(ids.workOrderNumber) + "'",
                        {30, 10}, order);
    if (found == TxnResult::kFailed) return found;
    if (found == TxnResult::kNotFound) {
        txn.Log("根据查询条件在数据库表workorder中查询到的数据集内容为空值(工单ID(%s)不存在)%s",
                Gbk(ids.workOrder).c_str(), Gbk(kEmptySetLogTail).c_str());
        return TxnResult::kDone;
    }
    if (!txn.CheckTable("wrk_prj_relate")) return TxnResult::kFailed;
    std::vector<std::vector<std::string>> projects;
    found = txn.ReadRows("wrk_prj_relate", "`prj_id`", "`wrk_id`='" + N(ids.workOrderNumber) + "'", {20},
                         projects);
    if (found == TxnResult::kFailed) return found;
    // Set before the test below: a work order without projects is still sent, as a record holding
    // its ids with status, dates and count at zero.
    c.workOrderReady = 1;
    if (found == TxnResult::kNotFound) {
        txn.Log("根据查询条件在数据库表wrk_prj_relate中查询到的数据集内容为空值(工单ID(%s)不存在)%s",
                Gbk(ids.workOrder).c_str(), Gbk(kEmptySetLogTail).c_str());
        return TxnResult::kDone;
    }
    record.status = static_cast<std::int32_t>(ColumnInteger(order[1]));
    std::uint32_t date = 0;
    std::uint32_t time = 0;
    CreationDateAndTime(order[0], date, time);
    record.createDate = static_cast<std::int32_t>(date);
    record.createTime = static_cast<std::int32_t>(time);
    record.projectCount = static_cast<std::uint32_t>(projects.size());
    if (!txn.CheckTable("autotest")) {
        // No rows have been added yet, so the count goes back to match them.
        record.projectCount = 0;
        return TxnResult::kFailed;
    }
    std::size_t filled = 0;
    for (const std::vector<std::string>& p : projects) {
        const std::int64_t projectId = ColumnInteger(p[0]);
        std::vector<std::string> project;
        found = txn.ReadRow("autotest", "`name`,`status`,`test_times`", "`id`='" + N(projectId) + "'",
                            {20, 10, 20}, project);
        if (found == TxnResult::kFailed) {
            // A database error halfway discards the whole record, rows already added included,
            // while a project that is merely missing is skipped below.
            record = WorkOrderDataRecord{};
            c.workOrderReady = 0;
            return found;
        }
        if (found == TxnResult::kNotFound) {
            txn.Log(
                rx9 ? "RX9设备中用户(用户ID:%s)名下的工单(工单ID:%d)所关联的工程(%d)内容的查询结果为空..."
                    : "KT310设备中用户(用户ID:%s)名下的工单(工单ID:%d)所关联的工程(%d)内容的查询结果为空...",
                Gbk(ids.user).c_str(), static_cast<int>(ids.workOrderNumber), static_cast<int>(projectId));
            continue;
        }
        // Rows are packed in the order found. With projects 7, 8 and 9 related and 8 missing, 7
        // and 9 fill the first two rows, the third is zero and the count stays 3.
        AppendWorkOrderProjectRow(static_cast<std::uint32_t>(projectId), project[0],
                                  ColumnInteger(project[2]), record.rows);
        ++filled;
    }
    // Projects without a row stay zero at the end; the count still names every related project.
    record.rows.resize(record.projectCount * kWorkOrderProjectRowSize, '\0');
    (void)filled;
    return TxnResult::kDone;
}

// Requests 35 and 36: the assignment whose data was sent is in work.
TxnResult MarkInWork(int code, int n) {
    const bool rx9 = IsRx9(code);
    const WorkDb wdb = WorkDbOf(rx9);
    SqlTransaction txn(wdb.db, wdb.reconnect, wdb.name, TagOf(code));
    if (!txn.CheckTable("wrk_user_status")) return TxnResult::kFailed;
    SyncIds ids;
    if (!ReadSyncIds(n, txn, ids)) return TxnResult::kFailed;
    if (ids.user.empty() || ids.workOrder.empty()) {
        txn.Log("%s",
                Gbk(rx9 ? "RX9设备工单ID或者用户ID为空值异常..." : "KT310设备工单ID或者用户ID为空值异常...")
                    .c_str());
        return TxnResult::kFailed;
    }
    // Only status 2 moves, so sending the data again leaves an assignment at 3 as it is, and one
    // set to 5 in the meantime is not brought back.
    return DoneOrFailed(txn.Update(
        "wrk_user_status", "`status`='3'",
        "`wrk_id`='" + N(ids.workOrderNumber) + "' and `user`='" + ids.userSql + "' and `status`='2'"));
}

// Requests 29 and 30: the project is one of the work order's and the user's assignment is in work.
TxnResult AdmitUpload(int code, int n) {
    const WorkDb wdb = WorkDbOf(IsRx9(code));
    SqlTransaction txn(wdb.db, wdb.reconnect, wdb.name, TagOf(code));
    if (!txn.CheckTable("wrk_prj_relate")) return TxnResult::kFailed;
    SyncIds ids;
    if (!ReadSyncIds(n, txn, ids)) return TxnResult::kFailed;
    // All three ids are needed: the work order and project for the relation, the work order and
    // user for the assignment.
    if (ids.user.empty() || ids.workOrder.empty() || ids.project.empty()) {
        txn.Log("%s", Gbk("KT310设备工单ID或者工程ID或者用户ID为空值异常...").c_str());
        return TxnResult::kFailed;
    }
    TxnResult found = FindProjectOfWorkOrder(txn, ids);
    // A project that does not belong to the work order is refused in the same way as a database
    // error.
    if (found != TxnResult::kDone) return TxnResult::kFailed;
    if (!txn.CheckTable("wrk_user_status")) return TxnResult::kFailed;
    // Status 3 is reached through MarkInWork, so an upload is admitted only for a work order whose
    // data went out whole; at 2 or 5 it is refused.
    found = txn.FindRow("wrk_user_status", "`wrk_id`='" + ids.workOrderSql + "' and `user`='" + ids.userSql +
                                               "' and `status`='3'");
    if (found == TxnResult::kNotFound) {
        txn.Log(
            "根据查询条件在数据库表wrk_user_status中查询到的数据集内容为空值(工单ID(%s)不存在或者用户名称ID(%"
            "s)不存在或者状态不是3)%s",
            Gbk(ids.workOrder).c_str(), Gbk(ids.user).c_str(), Gbk(kEmptySetLogTail).c_str());
    }
    return found == TxnResult::kNotFound ? TxnResult::kFailed : found;
}

}  // namespace

// KT310 and RX9 codes share their functions; the code is passed on because it selects the database
// and the log texts.
TxnResult RunWorkOrderRequest(int code, int n) {
    switch (code) {
        case TYPE_AUTOTEST_SCHEDULEUSER:
            return CheckUser(n);
        case TYPE_AUTOTEST_SCHEDULELIST_KT310:
        case TYPE_AUTOTEST_SCHEDULELIST_RX9:
            return WorkOrderList(code, n);
        case TYPE_AUTOTEST_SCHEDULE_KT310:
        case TYPE_AUTOTEST_SCHEDULE_RX9:
            return WorkOrderData(code, n);
        case TYPE_AUTOTEST_DATA_KT310:
        case TYPE_AUTOTEST_DATA_RX9:
            return AdmitUpload(code, n);
        case TYPE_AUTOTEST_WRKUSERSTATUS_KT310:
        case TYPE_AUTOTEST_WRKUSERSTATUS_RX9:
            return CloseReported(code, n);
        case TYPE_AUTOTEST_SCHEDULESTATUS_KT310:
        case TYPE_AUTOTEST_SCHEDULESTATUS_RX9:
            return MarkInWork(code, n);
        default:
            return TxnResult::kNotFound;
    }
}
