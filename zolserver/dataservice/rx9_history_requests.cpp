/*
 * Stores the test history uploaded by an RX9 device in the site database, one request at a time.
 * RunRx9HistoryRequest picks the step: a duplicate check, the summary row, the file head, the
 * measurement records, the status update, or the removal after a failure. The summary step must
 * come before the head and the records, because it leaves the history id and upload token in the
 * connection, and the later steps use them. Rows written before a failure stay in place until the
 * removal deletes them by that id.
 */
#include "dataservice/rx9_history_requests.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "connections/connection_tables.h"
#include "core/db_connections.h"
#include "core/request_codes_and_replies.h"
#include "core/text_helpers.h"
#include "core/text_validators.h"
#include "dataservice/download_requests.h"
#include "dataservice/kept_upload_removals.h"
#include "dataservice/open_uploads.h"
#include "dataservice/rx9_wave_rows.h"
#include "dataservice/sql_transaction.h"
#include "dataservice/sync_ids.h"
#include "platform/codepage.h"

namespace {

constexpr std::size_t kTextBytes = 255;

std::string N(std::int64_t v) { return std::to_string(v); }
// `v` in single quotes. Appended, not joined with +: GCC 12 takes a literal joined to a temporary
// for an overlapping copy and warns.
std::string Quoted(std::int64_t v) {
    std::string q = "'";
    q.append(N(v)).append("'");
    return q;
}
std::string Gbk(std::string_view utf8) { return platform::Utf8ToGbkLossy(utf8); }

std::string SixDecimals(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%f", v);
    return text;
}

// The view points into the session's array and is valid only as long as that array is unchanged.
// strnlen covers a serial number that fills the field without a NUL.
std::string_view Serial(const KT310SessionInfo& s) {
    return std::string_view(s.serialNumber, strnlen(s.serialNumber, sizeof s.serialNumber));
}

// The test time of the upload: the head's date and time, or the current local time when they are
// no valid date and time. The duplicate check and the summary row build it alike, so that a
// stored upload is found again.
std::string TestDateTime(const Rx9BinHeaderRecord& h) {
    // Six ints of at most 11 characters and five separators make 71, so even nonsense values from
    // the device fit without being cut.
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", h.dateTime[0], h.dateTime[1],
                  h.dateTime[2], h.dateTime[3], h.dateTime[4], h.dateTime[5]);
    const std::string_view built(text);
    // Values 2024, 3, 5, 9, 7, 0 give "2024-03-05 09:07:00". Copying char by char into UTF-16 is
    // enough here, because the text holds only ASCII digits and signs.
    if (IsDateTimeText(std::u16string(built.begin(), built.end()))) return text;
    return LocalNowDateTime();
}

// The ids of the upload, all required: false after the tag's empty-value line.
bool UploadIds(int n, SqlTransaction& txn, SyncIds& ids, bool needProject, const char* emptyLine) {
    if (!ReadSyncIds(n, txn, ids)) return false;
    const Kt310Connection& c = g_kt310Connections.At(n);
    // The status request passes needProject as false, since it goes through all projects of the
    // work order by itself. The serial number is required as well, although the conditions use the
    // numeric device id.
    if (ids.user.empty() || ids.workOrder.empty() || (needProject && ids.project.empty()) ||
        Serial(c.sessions).empty()) {
        txn.Log("%s", emptyLine);
        return false;
    }
    return true;
}

// "`test_datetime`='T' and ..." of the upload's summary row.
std::string UploadWhere(const SyncIds& ids, std::int64_t deviceId, const std::string& testTime) {
    // These five columns together identify an upload. StoreSummary inserts the same five values,
    // so a change to one of the two places must be made in the other.
    return "`test_datetime`='" + testTime + "' and `wrk_id`='" + N(ids.workOrderNumber) +
           "' and `autotest_id`='" + N(ids.projectNumber) + "' and `user`='" + ids.userSql +
           "' and `dev_id`='" + N(deviceId) + "'";
}

// Request 32.
TxnResult FindDuplicate(int n) {
    SqlTransaction txn(g_dbSite, ReconnectSiteDb, "site", "RX9设备自动测试历史数据内容");
    Kt310Connection& c = g_kt310Connections.At(n);
    // Cleared first, so a failed check does not leave the answer of an earlier upload standing.
    c.sessions.historyDuplicate = 0;
    if (!txn.CheckTable("history")) return TxnResult::kFailed;
    SyncIds ids;
    if (!UploadIds(n, txn, ids, true,
                   Gbk("RX9设备工单ID或者工程ID或者用户ID或者设备序列号为空值异常...").c_str()))
        return TxnResult::kFailed;
    const TxnResult found =
        FindStoredUpload(txn, UploadKind::kRx9,
                         UploadWhere(ids, c.sessions.deviceId, TestDateTime(c.rx9History.rx9BinHeaders)));
    if (found == TxnResult::kFailed) return found;
    // Not finding the upload is a valid answer here: the request succeeds with the flag at 0, and
    // only a database failure returns early.
    c.sessions.historyDuplicate = found == TxnResult::kDone ? 1 : 0;
    return TxnResult::kDone;
}

// Request 58.
TxnResult StoreSummary(int n) {
    SqlTransaction txn(g_dbSite, ReconnectSiteDb, "site", "RX9设备自动测试历史数据综合内容");
    Kt310Connection& c = g_kt310Connections.At(n);
    // No id of an earlier upload may survive a failure here: the delete that follows would
    // remove that upload.
    c.csvHistory.uploadHistoryIds = 0;
    c.csvHistory.uploadToken = 0;
    if (!txn.CheckTable("history")) return TxnResult::kFailed;
    SyncIds ids;
    if (!UploadIds(n, txn, ids, true,
                   Gbk("RX9设备工单ID或者工程ID或者用户ID或者设备序列号为空值异常...").c_str()))
        return TxnResult::kFailed;
    const std::string testTime = TestDateTime(c.rx9History.rx9BinHeaders);
    // The values follow the column list given to Insert below: test time, work order, project,
    // user, device.
    const std::string values = "'" + testTime + "','" + N(ids.workOrderNumber) + "','" +
                               N(ids.projectNumber) + "','" + ids.userSql + "','" + N(c.sessions.deviceId) +
                               "'";
    // The lambda captures txn and values by reference, which holds because StoreFirstRow is called
    // while both are still in scope.
    const FirstRowInsert row{.kind = UploadKind::kRx9,
                             .keyValues = values,
                             .where = UploadWhere(ids, c.sessions.deviceId, testTime),
                             .insert =
                                 [&] {
                                     return txn.Insert(
                                         "history", "`test_datetime`,`wrk_id`,`autotest_id`,`user`,`dev_id`",
                                         values);
                                 },
                             .noIdLine = nullptr};
    std::int64_t id = 0;
    std::uint64_t token = 0;
    if (StoreFirstRow(txn, row, id, token) != TxnResult::kDone) return TxnResult::kFailed;
    // Id and token are published together and only after success. Until then both are 0, as set at
    // the top.
    c.csvHistory.uploadHistoryIds = static_cast<int>(id);
    c.csvHistory.uploadToken = token;
    return TxnResult::kDone;
}

// Request 56. A failure keeps the history id: the delete that follows removes the upload by it.
TxnResult StoreHead(int n) {
    SqlTransaction txn(g_dbSite, ReconnectSiteDb, "site", "RX9设备天馈和光功率计历史数据文件头内容");
    const Kt310Connection& c = g_kt310Connections.At(n);
    const Rx9BinHeaderRecord& h = c.rx9History.rx9BinHeaders;
    if (!txn.CheckTable("histdata_head")) return TxnResult::kFailed;
    // The id comes from the summary step, which therefore has to succeed first. It links this head
    // to its history row.
    std::string values = Quoted(c.csvHistory.uploadHistoryIds);
    // The order of the four texts must match the columns named in the insert below. One text that
    // cannot be converted fails the request before any row is written.
    for (const char* text : {h.model, h.softwareVersion, h.dspVersion, h.hardwareVersion}) {
        std::string escaped;
        if (!txn.DeviceText(text, escaped, kTextBytes)) {
            txn.Log("%s", Gbk("BIN头文件文本编码异常...").c_str());
            return TxnResult::kFailed;
        }
        values += ",'" + escaped + "'";
    }
    values += ",'" + N(h.fileVersion) + "'";
    return DoneOrFailed(txn.Insert(
        "histdata_head", "`hist_id`,`model`,`ver_software`,`ver_dsp`,`ver_hardware`,`ver_file`", values));
}

// The wave column list `histsite_id`,`iq`,`data1`,...,`data2065`.
const std::string& WaveColumns() {
    // Built once, on the first call, and shared afterwards, as the list names every wave column
    // and is the same for each sweep.
    static const std::string columns = [] {
        std::string list = "`histsite_id`,`iq`";
        for (std::size_t i = 1; i <= kRx9WaveColumns; ++i) list += ",`data" + std::to_string(i) + "`";
        return list;
    }();
    return columns;
}

void AppendWaveRow(std::string& rows, int historyId, int iq, const Rx9WaveRow& row) {
    // The first row opens the list and later ones add a comma, so several rows go into one insert.
    // History id 8 with iq 0 and a first value of 1.5 starts as "('8','0','1.500000'". The row
    // must hold as many values as WaveColumns names data columns.
    rows += rows.empty() ? "('" : ",('";
    rows += N(historyId) + "','" + N(iq) + "'";
    char value[64];
    for (float v : row) {
        std::snprintf(value, sizeof value, ",'%f'", static_cast<double>(v));
        rows += value;
    }
    rows += ")";
}

// One antenna-feeder record of request 57.
bool StoreSweep(SqlTransaction& txn, int historyId, const Rx9SweepBlock& block) {
    const char* tables[] = {"histdata_site", "histdata_site_common", "histdata_site_faildata",
                            "histdata_site_wave"};
    if (!txn.CheckTable(tables[0])) return false;
    if (!txn.Insert("histdata_site", "`hist_id`,`format`,`avgCableLoss`,`isFail`",
                    Quoted(historyId) + ",'" + N(block.Format()) + "','" + N(block.AverageCableLoss()) +
                        "','" + N(block.FailFlag()) + "'"))
        return false;
    if (!txn.CheckTable(tables[1])) return false;
    if (!txn.Insert("histdata_site_common", "`history_id`,`test_type`,`if_correct`",
                    Quoted(historyId) + ",'0',NULL"))
        return false;
    std::int64_t common = 0;
    // This must directly follow the insert into histdata_site_common, as another insert on the
    // connection could replace the id. The failed points refer to this id, whereas the other
    // tables use the history id.
    if (txn.LastInsertId(common) != TxnResult::kDone) return false;
    if (!txn.CheckTable(tables[2])) return false;
    std::string fails;
    for (std::size_t j = 0; j < Rx9SweepBlock::kFailListSize; ++j) {
        const std::uint16_t pos = block.FailPosition(j);
        const std::int32_t value = block.FailValue(j);
        // The list ends at the first position 0xFFFF or value -1, and entries after it are
        // ignored. Positions 10, 25, 0xFFFF with valid values for the first two give two rows.
        if (pos == 0xFFFF || value == -1) break;
        fails += (fails.empty() ? "('" : ",('") + N(common) + "','" + N(pos) + "','" + N(value) + "')";
    }
    // A sweep without failed points skips the insert, because a VALUES clause with no rows is not
    // valid SQL.
    if (!fails.empty() && !txn.InsertRows("histdata_site_faildata", "`hist_site_id`,`pos`,`posVal`", fails))
        return false;
    if (!txn.CheckTable(tables[3])) return false;
    const int points = Rx9SweepPointCount(block.PointCountCode());
    if (points == 0) {
        txn.Log("%s", Gbk("天馈自动测量任务中扫描点数异常...").c_str());
        return false;
    }
    Rx9WaveRow row0{};
    Rx9WaveRow row1{};
    BuildRx9WaveRows(block, points, row0, row1);
    std::string rows;
    // Room for two rows at 14 bytes a value: -45.123456 takes 13 with its quotes and comma. It
    // only avoids repeated growth, and longer values still fit.
    rows.reserve(2 * kRx9WaveColumns * 14);
    AppendWaveRow(rows, historyId, 0, row0);
    AppendWaveRow(rows, historyId, 1, row1);
    return txn.InsertRows("histdata_site_wave", WaveColumns().c_str(), rows);
}

// Request 57: the records in order; rows already written stay for the delete to remove.
TxnResult StoreRecords(int n) {
    const Kt310Connection& c = g_kt310Connections.At(n);
    const Rx9HistoryTables& t = c.rx9History;
    const int historyId = c.csvHistory.uploadHistoryIds;
    SqlTransaction sweeps(g_dbSite, ReconnectSiteDb, "site", "RX9设备天馈历史数据内容");
    SqlTransaction meters(g_dbSite, ReconnectSiteDb, "site", "RX9设备光功率计历史数据内容");
    // The index is the record's place in the upload and is shared by all three tables. For sweep,
    // power meter, sweep, the code reads sweep entry 0, power meter entry 1 and sweep entry 2. A
    // data table too short for its record fails the request, and records of another kind are
    // passed over.
    for (std::size_t i = 0; i < t.rx9BinHeaders.records.size(); ++i) {
        switch (t.rx9BinHeaders.records[i].Kind()) {
            case kRx9Sweep:
                if (i >= t.rx9SweepData.size() || !StoreSweep(sweeps, historyId, t.rx9SweepData[i]))
                    return TxnResult::kFailed;
                break;
            case kRx9PowerMeter: {
                if (i >= t.rx9PowerMeterData.size() || !meters.CheckTable("histdata_pm"))
                    return TxnResult::kFailed;
                const Rx9PowerMeterBlock& m = t.rx9PowerMeterData[i];
                if (!meters.Insert("histdata_pm", "`hist_id`,`mode`,`value`",
                                   Quoted(historyId) + ",'" + N(m.MeasurementMode()) + "','" +
                                       SixDecimals(m.MeasuredValue()) + "'"))
                    return TxnResult::kFailed;
                break;
            }
            default:
                break;
        }
    }
    return TxnResult::kDone;
}

// Request 60: when every project of the work order has this user's and device's history row, the
// user's assignment moves from in work (3) to reported (5); an assignment in any other state stays.
TxnResult UpdateStatus(int n) {
    SqlTransaction txn(g_dbSite, ReconnectSiteDb, "site", "RX9设备历史记录接收状态核查");
    const Kt310Connection& c = g_kt310Connections.At(n);
    if (!txn.CheckTable("wrk_prj_relate", "workorder库表字段结构数量异常...")) return TxnResult::kFailed;
    SyncIds ids;
    if (!UploadIds(n, txn, ids, false, Gbk("RX9设备工单ID或者用户ID或者设备序列号为空值异常...").c_str()))
        return TxnResult::kFailed;
    std::vector<std::vector<std::string>> projects;
    TxnResult found = txn.ReadRows("wrk_prj_relate", "`prj_id`", "`wrk_id`='" + N(ids.workOrderNumber) + "'",
                                   {20}, projects);
    if (found == TxnResult::kFailed) return found;
    if (found == TxnResult::kNotFound) {
        txn.Log("根据查询条件在数据库表wrk_prj_relate中查询到的数据集内容为空值(工单ID(%s)不存在)%s",
                Gbk(ids.workOrder).c_str(), Gbk(kEmptySetLogTail).c_str());
        return TxnResult::kFailed;
    }
    if (!txn.CheckTable("history")) return TxnResult::kFailed;
    for (const std::vector<std::string>& project : projects) {
        found = txn.FindRow("history", "`wrk_id`='" + N(ids.workOrderNumber) + "' and `autotest_id`='" +
                                           N(DecimalValueOf(project[0])) + "' and `user`='" + ids.userSql +
                                           "' and `dev_id`='" + N(c.sessions.deviceId) + "'");
        if (found == TxnResult::kFailed) return found;
        // The first project without a history row ends the check. This is a normal outcome, so it
        // returns kDone and the assignment keeps its state.
        if (found == TxnResult::kNotFound) return TxnResult::kDone;
    }
    if (!txn.CheckTable("wrk_user_status")) return TxnResult::kFailed;
    // The old state is part of the condition, so the test and the change happen in one statement.
    return DoneOrFailed(txn.Update(
        "wrk_user_status", "`status`='5'",
        "`wrk_id`='" + N(ids.workOrderNumber) + "' and `user`='" + ids.userSql + "' and `status`='3'"));
}

// Request 59: the upload's rows go, or wait for the database to take their removal.
TxnResult RemoveUpload(int n) {
    CsvHistoryTables& t = g_kt310Connections.At(n).csvHistory;
    return RemoveRecordedUpload(UploadKind::kRx9, t.uploadHistoryIds, t.uploadToken);
}

}  // namespace

// kDone from the status step also covers a work order with projects still to be tested, so this
// upload is completed either way. If the status step fails, the mark stays and the upload does not
// count as whole.
TxnResult RunRx9HistoryRequest(int code, int n) {
    switch (code) {
        case TYPE_HISTORYBIN_DUPLICATE:
            return FindDuplicate(n);
        case TYPE_HISTORYBIN_TOTAL:
            return StoreSummary(n);
        case TYPE_HISTORYBIN_HEAD:
            return StoreHead(n);
        case TYPE_HISTORYBIN_SITEPM:
            return StoreRecords(n);
        case TYPE_HISTORYBIN_STATUS: {
            // The last step: the upload is whole once its mark is gone.
            const TxnResult result = UpdateStatus(n);
            if (result != TxnResult::kDone) return result;
            return CompleteUpload(UploadKind::kRx9, g_kt310Connections.At(n).csvHistory.uploadToken);
        }
        case TYPE_HISTORYBIN_DELETE:
            return RemoveUpload(n);
        default:
            return TxnResult::kNotFound;
    }
}

// The whole upload goes, its summary row first, so that a retry is never taken for a stored upload
// even when removing a later row fails.
TxnResult RemoveRx9HistoryRows(int historyId) {
    SqlTransaction txn(g_dbSite, ReconnectSiteDb, "site", "RX9设备天馈和光功率计历史数据删除内容");
    if (!txn.CheckTable("history")) return TxnResult::kFailed;
    const std::string id = Quoted(historyId);
    // The order matters beyond the first entry: the failed points are found through
    // histdata_site_common, so they must go before the rows of that table. The wave rows are
    // matched by the history id, which is what AppendWaveRow stores in histsite_id.
    const struct {
        const char* table;
        std::string where;
    } rows[] = {
        {"history", "`id`=" + id},
        {"histdata_site_faildata",
         "`hist_site_id` in (select `id` from `histdata_site_common` where `history_id`=" + id + ")"},
        {"histdata_site_common", "`history_id`=" + id},
        {"histdata_site_wave", "`histsite_id`=" + id},
        {"histdata_site", "`hist_id`=" + id},
        {"histdata_pm", "`hist_id`=" + id},
        {"histdata_head", "`hist_id`=" + id},
    };
    for (const auto& r : rows) {
        // The history table was already checked above. Comparing through string_view compares the
        // characters, where two plain char pointers would compare addresses.
        if (r.table != std::string_view("history") && !txn.CheckTable(r.table)) return TxnResult::kFailed;
        if (!txn.Delete(r.table, r.where)) return TxnResult::kFailed;
    }
    return TxnResult::kDone;
}
