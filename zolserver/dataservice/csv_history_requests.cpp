/*
 * Carries out the steps of a CSV history upload in the zol database, one request code at a time.
 * The steps share the connection's csvHistory: StoreSummary inserts the history row and leaves its
 * id and token there, StoreHead writes under that id, and the status step ends the upload by its
 * token. StoreSummary therefore has to come before both. The delete step hands the id and token to
 * RemoveRecordedUpload, while RemoveCsvHistoryRows deletes the rows of a given id.
 */
#include "dataservice/csv_history_requests.h"

#include <mysqld_error.h>

#include <string>
#include <vector>

#include "connections/connection_tables.h"
#include "core/db_connections.h"
#include "core/request_codes_and_replies.h"
#include "core/text_helpers.h"
#include "core/text_validators.h"
#include "dataservice/channel_id_map.h"
#include "dataservice/dispatcher_handlers.h"
#include "dataservice/download_requests.h"
#include "dataservice/kept_upload_removals.h"
#include "dataservice/open_uploads.h"
#include "dataservice/sql_transaction.h"
#include "dataservice/sync_ids.h"
#include "history/csv_cell_text.h"
#include "platform/codepage.h"

// The tables whose rows point to an upload through hist_id. RemoveCsvHistoryRows clears exactly
// these, so a section table left out here would keep its rows after the upload is removed.
const char* const kCsvSectionTables[15] = {
    "histdata_310_head",     "histdata_310_chscan",  "histdata_310_chscan_rst", "histdata_310_chtest_a",
    "histdata_310_chtest_d", "histdata_310_tilt",    "histdata_310_tilt_rst",   "histdata_310_spec",
    "histdata_310_cons",     "histdata_310_cm_info", "histdata_310_cm_down",    "histdata_310_cm_up",
    "histdata_310_cm_conf",  "histdata_310_equ",     "histdata_310_frgd",
};

namespace {

constexpr std::size_t kValueBytes = 255;
constexpr std::size_t kDateTimeBytes = 29;

std::string Gbk(std::string_view utf8) { return platform::Utf8ToGbkLossy(utf8); }
std::string N(std::int64_t v) { return std::to_string(v); }

// Text that cannot be converted becomes empty, so callers store an empty value instead of failing.
std::string U8(const std::u16string& text) {
    std::string utf8;
    if (!platform::Utf16ToUtf8(text, utf8)) utf8.clear();
    return utf8;
}

SqlTransaction Zol(const char* tag) { return SqlTransaction(g_dbZol, ReconnectZolDb, "zol", tag); }

// What identifies an upload: its test time, work order, project, user and device.
struct UploadKey {
    SyncIds ids;
    // Prepared by Utf8Text for use inside a quoted SQL value; KeyWhere and StoreSummary only add
    // the quotes.
    std::string dateTimeSql;
    std::int64_t deviceId = 0;
};

// The key of connection n's upload; false after a log line when an id is missing or unusable.
bool ReadUploadKey(int n, SqlTransaction& txn, const char* missingLine, bool needProject, UploadKey& key) {
    const Kt310Connection& c = g_kt310Connections.At(n);
    if (!ReadSyncIds(n, txn, key.ids)) return false;
    // StoreStatus passes needProject as false, since it takes the projects from wrk_prj_relate
    // instead of the upload.
    if (key.ids.workOrder.empty() || (needProject && key.ids.project.empty()) || key.ids.user.empty() ||
        c.sessions.serialNumber[0] == '\0') {
        txn.Log("%s", Gbk(missingLine).c_str());
        return false;
    }
    key.deviceId = c.sessions.deviceId;
    const CsvHeaderRecord& head = c.csvHistory.csvHeaders;
    // The header's date and time count only together: both must normalize, and the joined text
    // must be a valid date and time. Otherwise the current local time takes their place.
    const std::u16string date = NormalizeDateText(head[kHeaderDate]);
    const std::u16string time = NormalizeTimeText(head[kHeaderTime]);
    std::string dateTime;
    if (!date.empty() && !time.empty() && IsDateTimeText(date + u" " + time)) {
        dateTime = U8(date + u" " + time);
    } else {
        dateTime = LocalNowDateTime();
    }
    return txn.Utf8Text(dateTime, key.dateTimeSql, kDateTimeBytes);
}

// The condition that finds an upload's history row. Without the date it matches any test time,
// which is what StoreStatus needs to see whether a project was tested at all.
std::string KeyWhere(const UploadKey& key, bool withDate) {
    std::string where;
    if (withDate) where = "`test_datetime`='" + key.dateTimeSql + "' and ";
    return where + "`wrk_id`='" + N(key.ids.workOrderNumber) + "' and `autotest_id`='" +
           N(key.ids.projectNumber) + "' and `user`='" + key.ids.userSql + "' and `dev_id`='" +
           N(key.deviceId) + "'";
}

constexpr const char* kMissingIds = "KT310设备工单ID或者工程ID或者用户ID或者设备序列号为空值异常...";

// Goes from the project id to its chan_id in autotest, and from there to the autotest_data rows
// with that parentid, whose id and value2 become the map's entries. An unknown project or a plan
// without rows is logged but still counts as done, with an empty map.
TxnResult LoadChannelIdMap(int n) {
    SqlTransaction txn = Zol("KT310历史记录频道名称与autotest_data数据库表增量id映射关系");
    if (!txn.CheckTable("autotest")) return TxnResult::kFailed;
    const Kt310Connection& c = g_kt310Connections.At(n);
    std::string project;
    std::string projectSql;
    if (!platform::GbkToUtf8(c.projectIds.str(), project) || project.empty()) {
        txn.Log("%s", Gbk("KT310设备工程ID为空值异常...").c_str());
        return TxnResult::kFailed;
    }
    // Cleared before the first query, so that the early returns below leave no channel names of
    // the previous upload.
    ClearChannelIdMap(n);
    if (!txn.Utf8Text(platform::CutUtf8(project, kSyncIdBytes), projectSql)) return TxnResult::kFailed;
    std::vector<std::string> row;
    TxnResult found = txn.ReadRow("autotest", "`chan_id`", "`id`='" + projectSql + "'", {20}, row);
    if (found == TxnResult::kNotFound) {
        txn.Log("根据查询条件在数据库表autotest中查询到的数据集内容为空值(工程ID(%s)不存在)%s",
                Gbk(project).c_str(), Gbk(kEmptySetLogTail).c_str());
        return TxnResult::kDone;
    }
    if (found != TxnResult::kDone) return found;
    if (!txn.CheckTable("autotest_data")) return TxnResult::kFailed;
    // A project without a channel plan has nothing to map.
    if (row[0].empty()) return TxnResult::kDone;
    const std::int64_t plan = DecimalValueOf(row[0]);
    std::vector<std::vector<std::string>> rows;
    found = txn.ReadRows("autotest_data", "`id`,`value2`", "`parentid`='" + N(plan) + "'", {20, 1024}, rows);
    if (found == TxnResult::kNotFound) {
        txn.Log("根据查询条件在数据库表autotest_data中查询到的数据集内容为空值(频道ID(%d)不存在)%s",
                static_cast<int>(plan), Gbk(kEmptySetLogTail).c_str());
        return TxnResult::kDone;
    }
    if (found != TxnResult::kDone) return found;
    for (const std::vector<std::string>& r : rows) {
        std::u16string name;
        // An unreadable name is added as an empty one; FindChannelIdMapping answers 0 for an empty
        // name, so such an entry is never found.
        if (!platform::Utf8ToUtf16(r[1], name)) name.clear();
        if (name.size() > 256) name.resize(256);
        AddChannelIdMapping(n, static_cast<std::uint32_t>(DecimalValueOf(r[0])), name);
    }
    return TxnResult::kDone;
}

// The answer goes into sessions.historyDuplicate, 1 when the upload is stored already and 0 when
// not. The return value only tells whether the check could be made, so both answers return kDone.
TxnResult FindDuplicate(int n) {
    SqlTransaction txn = Zol("KT310设备自动测试历史数据内容");
    Kt310Connection& c = g_kt310Connections.At(n);
    // Reset first, so that a failed check does not leave the answer for an earlier upload.
    c.sessions.historyDuplicate = 0;
    if (!txn.CheckTable("history")) return TxnResult::kFailed;
    UploadKey key;
    if (!ReadUploadKey(n, txn, kMissingIds, true, key)) return TxnResult::kFailed;
    // The file's Operator ID is the upload's user: only the user checked on this connection.
    if (!ServesCheckedUser(n, "KT310设备自动测试历史数据内容")) return TxnResult::kFailed;
    const TxnResult found = FindStoredUpload(txn, UploadKind::kCsv, KeyWhere(key, true));
    if (found == TxnResult::kFailed) return found;
    // kNotFound is a valid answer here and becomes 0; kFailed has already returned above.
    c.sessions.historyDuplicate = found == TxnResult::kDone ? 1 : 0;
    return TxnResult::kDone;
}

TxnResult StoreSummary(int n) {
    SqlTransaction txn = Zol("KT310设备自动测试历史数据综合内容");
    Kt310Connection& c = g_kt310Connections.At(n);
    // Id and token are zeroed before anything can fail. A delete request after a failed summary
    // then does not carry the id of the previous upload.
    c.csvHistory.uploadHistoryIds = 0;
    c.csvHistory.uploadToken = 0;
    if (!txn.CheckTable("history")) return TxnResult::kFailed;
    UploadKey key;
    if (!ReadUploadKey(n, txn, kMissingIds, true, key)) return TxnResult::kFailed;
    if (!ServesCheckedUser(n, "KT310设备自动测试历史数据综合内容")) return TxnResult::kFailed;
    // The row's values are the mark's key values too, in the same order.
    const std::string values = "'" + key.dateTimeSql + "','" + N(key.ids.workOrderNumber) + "','" +
                               N(key.ids.projectNumber) + "','" + key.ids.userSql + "','" + N(key.deviceId) +
                               "'";
    const FirstRowInsert row{.kind = UploadKind::kCsv,
                             .keyValues = values,
                             .where = KeyWhere(key, true),
                             .insert =
                                 [&] {
                                     // Handed over as a function, so that StoreFirstRow decides
                                     // when the row is inserted. It captures txn and values by
                                     // reference, which is sound because both outlive the call.
                                     return txn.Insert(
                                         "history", "`test_datetime`,`wrk_id`,`autotest_id`,`user`,`dev_id`",
                                         values);
                                 },
                             .noIdLine =
                                 "在数据库表history中查询新插入的数据ID的数据集内容为空值("
                                 "新插入的数据ID不存在),插入数据失败!!!!!!"};
    std::int64_t id = 0;
    std::uint64_t token = 0;
    if (StoreFirstRow(txn, row, id, token) != TxnResult::kDone) return TxnResult::kFailed;
    // Recorded only after StoreFirstRow succeeded; the later steps and the removal work from these
    // two values.
    c.csvHistory.uploadHistoryIds = static_cast<int>(id);
    c.csvHistory.uploadToken = token;
    return TxnResult::kDone;
}

TxnResult StoreHead(int n) {
    SqlTransaction txn = Zol("KT310设备自动测试历史数据文件头内容");
    // A failed check keeps the history id: the removal of the upload needs it.
    if (!txn.CheckTable("histdata_310_head")) return TxnResult::kFailed;
    const Kt310Connection& c = g_kt310Connections.At(n);
    const CsvHeaderRecord& head = c.csvHistory.csvHeaders;
    // The order must match the column list of the INSERT below, where hist_id comes first and
    // these eight follow.
    const CsvHeaderField fields[8] = {kHeaderVersion,         kHeaderMachineType,   kHeaderSerialNum,
                                      kHeaderCalibrationTime, kHeaderCompany,       kHeaderSync,
                                      kHeaderLevelUnit,       kHeaderTpCompensation};
    // A file with none of these fields gets no head row, and the step still counts as done.
    bool any = false;
    for (CsvHeaderField f : fields) any = any || !head[f].empty();
    if (!any) return TxnResult::kDone;
    std::string values = std::string("'").append(N(c.csvHistory.uploadHistoryIds)) + "'";
    for (CsvHeaderField f : fields) {
        if (f == kHeaderCalibrationTime) {
            const std::u16string date = NormalizeDateText(head[f]);
            // The text "-1/-1/-1" and whatever is no valid date are stored as NULL, as an empty
            // string would be no value for a date.
            if (EqualsIgnoreAsciiCase(head[f], u"-1/-1/-1") || !IsDateText(date)) {
                values += ",NULL";
                continue;
            }
            std::string sql;
            if (!txn.Utf8Text(U8(date), sql, kValueBytes)) return TxnResult::kFailed;
            values += ",'" + sql + "'";
            continue;
        }
        std::string sql;
        if (!txn.Utf8Text(U8(head[f]), sql, kValueBytes)) return TxnResult::kFailed;
        values += ",'" + sql + "'";
    }
    return DoneOrFailed(txn.Insert("histdata_310_head",
                                   "`hist_id`,`version`,`mac_type`,`sn`,`calibration_time`,`company`,`sync`,`"
                                   "level_unit`,`tp_compensation`",
                                   values));
}

// Closes the user's assignment once each project of the work order has a history row of this user
// and device. If a work order has projects 3 and 4 and only 3 has a row, the search for 4 ends the
// step with kDone and the status stays as it is.
TxnResult StoreStatus(int n) {
    SqlTransaction txn = Zol("KT310设备历史记录接收状态核查");
    if (!txn.CheckTable("wrk_prj_relate")) return TxnResult::kFailed;
    UploadKey key;
    if (!ReadUploadKey(n, txn, "KT310设备工单ID或者用户ID或者设备序列号为空值异常...", false, key))
        return TxnResult::kFailed;
    std::vector<std::vector<std::string>> projects;
    TxnResult found = txn.ReadRows("wrk_prj_relate", "`prj_id`",
                                   "`wrk_id`='" + N(key.ids.workOrderNumber) + "'", {20}, projects);
    // A work order without projects fails the step; otherwise the loop below would have nothing to
    // check and the assignment would be closed.
    if (found == TxnResult::kNotFound) {
        txn.Log("根据查询条件在数据库表wrk_prj_relate中查询到的数据集内容为空值(工单ID(%s)不存在)%s",
                Gbk(key.ids.workOrder).c_str(), Gbk(kEmptySetLogTail).c_str());
        return TxnResult::kFailed;
    }
    if (found != TxnResult::kDone) return found;
    if (!txn.CheckTable("history")) return TxnResult::kFailed;
    for (const std::vector<std::string>& project : projects) {
        // The key is reused for each project; only its project number changes between the
        // searches.
        key.ids.projectNumber = DecimalValueOf(project[0]);
        found = txn.FindRow("history", KeyWhere(key, false));
        // A project still to be tested is the normal case in the middle of a work order, so this
        // is no failure.
        if (found == TxnResult::kNotFound) return TxnResult::kDone;
        if (found != TxnResult::kDone) return found;
    }
    if (!txn.CheckTable("wrk_user_status")) return TxnResult::kFailed;
    // Only an assignment in progress is done now; a closed one stays closed.
    return DoneOrFailed(txn.Update("wrk_user_status", "`status`='5'",
                                   "`wrk_id`='" + N(key.ids.workOrderNumber) + "' and `user`='" +
                                       key.ids.userSql + "' and `status`='3'"));
}

// A failed upload's rows go, or wait for the database to take their removal.
TxnResult RemoveUpload(int n) {
    CsvHistoryTables& t = g_kt310Connections.At(n).csvHistory;
    return RemoveRecordedUpload(UploadKind::kCsv, t.uploadHistoryIds, t.uploadToken);
}

}  // namespace

// Runs the step that the code names for connection n; kNotFound means that the code is none of the
// CSV steps handled here.
TxnResult RunCsvHistoryRequest(int code, int n) {
    switch (code) {
        case TYPE_HISTORYCSV_CHANNELIDMAP:
            return LoadChannelIdMap(n);
        case TYPE_HISTORYCSV_DUPLICATE:
            return FindDuplicate(n);
        case TYPE_HISTORYCSV_TOTAL:
            return StoreSummary(n);
        case TYPE_HISTORYCSV_HEAD:
            return StoreHead(n);
        case TYPE_HISTORYCSV_STATUS: {
            // The last step: the upload is whole once its mark is gone.
            const TxnResult result = StoreStatus(n);
            // When the status step fails, CompleteUpload is not reached and the upload's mark
            // stays.
            if (result != TxnResult::kDone) return result;
            return CompleteUpload(UploadKind::kCsv, g_kt310Connections.At(n).csvHistory.uploadToken);
        }
        case TYPE_HISTORYCSV_DELETE:
            return RemoveUpload(n);
        default:
            return TxnResult::kNotFound;
    }
}

// Every row of the upload goes: the section rows under its id first, its history row last, so
// that a removal that stops half-way keeps the row that names what is left. A table that is not
// there holds none of the rows (a table renamed away while the upload ran). The first failure ends
// the try: the removal is tried again whole.
TxnResult RemoveCsvHistoryRows(int historyId) {
    SqlTransaction txn = Zol("KT310设备自动测试历史数据删除内容");
    const std::string where = "`hist_id`='" + N(historyId) + "'";
    for (const char* table : kCsvSectionTables) {
        // Calls the database directly, so that the error code can be told apart: a missing table
        // is skipped, while other errors end the removal.
        if (txn.db().DeleteWhere({.table = table, .where = where.c_str()})) continue;
        if (txn.db().LastError() == ER_NO_SUCH_TABLE) continue;
        txn.Log("删除数据库表%s中的历史记录数据(历史记录ID:%d)异常失败...", table, historyId);
        // Comes after LastError has been read and the line is logged, and gives the next try a new
        // connection.
        txn.Reconnect();
        return TxnResult::kFailed;
    }
    if (!txn.CheckTable("history") || !txn.Delete("history", "`id`='" + N(historyId) + "'"))
        return TxnResult::kFailed;
    return TxnResult::kDone;
}
