/*
 * Stores the downstream and upstream records of a C-CMTS list in monthly MyISAM tables and takes
 * them back again. StoreCcmtsHistory creates the table a record needs, inserts the row and notes
 * its month, direction and id in the connection's rx9History. RemoveCcmtsHistory moves those notes
 * into an UploadRemoval, and RemoveCcmtsRows deletes such rows by id. MyISAM has no rollback, so
 * these notes are what allows a list that failed half-way to be undone.
 */
#include "dataservice/ccmts_history_requests.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "connections/connection_tables.h"
#include "core/db_connections.h"
#include "core/text_helpers.h"
#include "dataservice/kept_upload_removals.h"
#include "dataservice/sql_transaction.h"
#include "platform/codepage.h"
#include "platform/environment.h"

namespace {

constexpr const char* kDownTag = "C-CMTS设备下行历史记录数据操作";
constexpr const char* kUpTag = "C-CMTS设备上行历史记录数据操作";
constexpr std::size_t kSerialChars = 20;

std::string N(std::int64_t v) { return std::to_string(v); }

// Fixed notation with six decimals, for levels and MER: 62.5 becomes "62.500000".
std::string SixDecimals(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%f", v);
    return text;
}

// A bit error ratio keeps its value: six decimals would turn 1e-7 into 0.
std::string FullPrecision(double v) {
    char text[64];
    // Seventeen significant digits are enough for a double to read back as the same value, and %g
    // keeps small ratios in exponent form.
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

}  // namespace

std::string CcmtsMonthlyTableDefinition(bool upstream) {
    std::string d =
        "(`id` bigint(20) NOT NULL AUTO_INCREMENT COMMENT '自动ID，主键',"
        "`sn` varchar(20) NOT NULL COMMENT '序列号',"
        "`tdatetime` datetime NOT NULL DEFAULT '0000-00-00 00:00:00' COMMENT '保存时间',"
        "`npoint` tinyint(4) NOT NULL COMMENT '数据频点ID，第一个频点为1',"
        "`nfreq` bigint(20) NOT NULL COMMENT '频率值',"
        "`nqam` smallint(6) NOT NULL COMMENT '调制类型，例：256QAM的值256',";
    // The column order here is also the order of the values in StoreCcmtsHistory, which inserts
    // without naming columns: upstream has bandwidth before level, downstream has level, MER,
    // symbol rate and the two ratios. A change here needs the same change there.
    if (upstream) {
        d += "`nbw` int(11) NOT NULL COMMENT '带宽，单位Hz',"
             "`fpower` float NOT NULL COMMENT '电平值',";
    } else {
        d += "`fpower` float NOT NULL COMMENT '电平值',"
             "`fmer` float NOT NULL COMMENT 'mer值',"
             "`nSR` int(11) NOT NULL COMMENT '实际符号率',"
             "`dber_pre` double NOT NULL COMMENT '纠错前BER',"
             "`dber_post` double NOT NULL COMMENT '纠错后BER',";
    }
    // Opens the quote of the table comment; the text appended next closes it.
    d += "PRIMARY KEY (`id`)) ENGINE=MyISAM DEFAULT CHARSET=utf8 COMMENT='";
    d += upstream ? "小C历史记录表，上行'" : "小C历史记录表，下行'";
    return d;
}

TxnResult StoreCcmtsHistory(int n) {
    SqlTransaction down(g_dbDsData, ReconnectDsDataDb, "ds_data", kDownTag);
    SqlTransaction up(g_dbDsData, ReconnectDsDataDb, "ds_data", kUpTag);
    const Kt310Connection& c = g_kt310Connections.At(n);
    const Rx9HistoryTables& t = c.rx9History;
    std::string serial;
    if (!down.DeviceText(std::string_view(c.sessions.serialNumber,
                                          strnlen(c.sessions.serialNumber, sizeof c.sessions.serialNumber)),
                         serial, kSerialChars)) {
        down.Log("%s", platform::Utf8ToGbkLossy("C-CMTS设备序列号编码异常...").c_str());
        return TxnResult::kFailed;
    }
    // The same record as t, but writable: the list is read through t while the stored rows are
    // noted through this reference.
    Rx9HistoryTables& stored = g_kt310Connections.At(n).rx9History;
    // Forgets the rows of the previous list, so that a later removal touches only what this call
    // inserts.
    stored.ccmtsStoredCount = 0;
    int downPoint = 0;
    int upPoint = 0;
    // A negative count is taken as 0 and a count above kCcmtsMaxRecords is cut to it, which bounds
    // the index into ccmtsHistories.
    const int count = t.ccmtsHistoryCounts < 0 ? 0 : std::min<int>(t.ccmtsHistoryCounts, kCcmtsMaxRecords);
    for (int i = 0; i < count; ++i) {
        const CcmtsHistoryRecord& r = t.ccmtsHistories[static_cast<std::size_t>(i)];
        // An unknown type ends the list here. Rows inserted before it stay in their tables and
        // stay noted for RemoveCcmtsHistory.
        if (r.measurementType != kCcmtsDownstream && r.measurementType != kCcmtsUpstream) {
            up.Log("小C历史记录数据中的测量类型(%d)异常失败...", r.measurementType);
            return TxnResult::kFailed;
        }
        const bool upstream = r.measurementType == kCcmtsUpstream;
        SqlTransaction& txn = upstream ? up : down;
        // Points are numbered from 1 in each direction on its own: down, up, down gives 1, 1, 2.
        const int point = upstream ? ++upPoint : ++downPoint;
        // One clock reading per record gives both the table's month and the row's tdatetime, so a
        // row cannot land in a table of another month.
        const std::time_t now = static_cast<std::time_t>(platform::CurrentEnvironment()->wallClock());
        std::tm local{};
        localtime_r(&now, &local);
        char table[64];
        std::snprintf(table, sizeof table, "%s%04d%02d", upstream ? "c_cmts_hist_up_" : "c_cmts_hist_down_",
                      local.tm_year + 1900, local.tm_mon + 1);
        const std::string definition = CcmtsMonthlyTableDefinition(upstream);
        if (!txn.db().CreateTableIfNotExists({.table = table, .createDefinition = definition.c_str()})) {
            txn.Log(upstream ? "创建小C上行历史记录数据表格异常失败..."
                             : "创建小C下行历史记录数据表格异常失败...");
            txn.Reconnect();
            return TxnResult::kFailed;
        }
        // The leading NULL lets the database assign the AUTO_INCREMENT id, which is read back
        // below.
        std::string values = "NULL,'" + serial + "','" + FormatLocalDateTime(now) + "','" + N(point) + "','" +
                             N(r.frequencyHz) + "','" + N(r.modulation) + "','";
        if (upstream) {
            values += N(r.bandwidthHz) + "','" + SixDecimals(r.level) + "'";
        } else {
            values += SixDecimals(r.level) + "','" + SixDecimals(r.mer) + "','" + N(r.symbolRate) + "','" +
                      FullPrecision(r.preBer) + "','" + FullPrecision(r.postBer) + "'";
        }
        if (!txn.InsertValues(table, values)) return TxnResult::kFailed;
        std::int64_t id = 0;
        if (txn.LastInsertId(id) != TxnResult::kDone) return TxnResult::kFailed;
        // The month is kept as one number, for May 2024 (124 + 1900) * 100 + 4 + 1 = 202405, from
        // which RemoveCcmtsRows builds the table name again.
        stored.ccmtsStoredRows[static_cast<std::size_t>(stored.ccmtsStoredCount++)] = {
            (local.tm_year + 1900) * 100 + local.tm_mon + 1, static_cast<std::uint8_t>(upstream ? 1 : 0), id};
    }
    return TxnResult::kDone;
}

bool RemoveCcmtsHistory(int n) {
    Rx9HistoryTables& t = g_kt310Connections.At(n).rx9History;
    if (t.ccmtsStoredCount <= 0) return true;
    UploadRemoval removal{.kind = UploadKind::kCcmts,
                          .historyId = 0,
                          .token = 0,
                          .where = {},
                          .coversByKey = false,
                          .ccmtsRows = {}};
    removal.ccmtsRows.assign(t.ccmtsStoredRows.begin(), t.ccmtsStoredRows.begin() + t.ccmtsStoredCount);
    // The removal now owns the rows; with the count at 0 a second call finds nothing to do and
    // returns true.
    t.ccmtsStoredCount = 0;
    return RemoveUploadOrKeep(std::move(removal)) == TxnResult::kDone;
}

TxnResult RemoveCcmtsRows(std::vector<CcmtsStoredRow>& rows) {
    SqlTransaction txn(g_dbDsData, ReconnectDsDataDb, "ds_data", kDownTag);
    // Taking rows from the back and dropping each only after its delete succeeded leaves in the
    // list exactly those still to be removed, so a failed call can be repeated with the same list.
    while (!rows.empty()) {
        const CcmtsStoredRow& row = rows.back();
        char table[64];
        // Must give the names that StoreCcmtsHistory creates: month 202405 downstream gives
        // c_cmts_hist_down_202405.
        std::snprintf(table, sizeof table, "%s%06d", row.upstream ? "c_cmts_hist_up_" : "c_cmts_hist_down_",
                      row.month);
        if (!txn.Delete(table, "`id`='" + N(row.id) + "'")) return TxnResult::kFailed;
        rows.pop_back();
    }
    return TxnResult::kDone;
}
