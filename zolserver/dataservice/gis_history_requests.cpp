#include "dataservice/gis_history_requests.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "connections/connection_tables.h"
#include "core/db_connections.h"
#include "core/log.h"
#include "core/text_helpers.h"
#include "core/text_validators.h"
#include "dataservice/device_request_codes.h"
#include "dataservice/sql_transaction.h"
#include "platform/codepage.h"
#include "platform/environment.h"

namespace {

constexpr std::size_t kTextBytes = 255;
constexpr std::size_t kTestTimeBytes = 29;

std::string N(std::int64_t v) { return std::to_string(v); }

std::string Utf8(const std::u16string& text) {
    std::string out;
    if (!platform::Utf16ToUtf8(text, out)) out.clear();
    return out;
}

// The first entry of a column, empty when the section had no row.
const std::u16string& First(const TextList& column) {
    static const std::u16string kEmpty;
    return column.empty() ? kEmpty : column.front();
}

// A number at the start of the text ("C" locale), 0 when there is none.
double LeadingNumber(const std::u16string& text) {
    const std::string utf8 = Utf8(text);
    char* end = nullptr;
    const double v = std::strtod(utf8.c_str(), &end);
    return end == utf8.c_str() ? 0.0 : v;
}

std::string FourDecimals(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%.4f", v);
    return text;
}

// The test time: the head's date and time when together they are a valid date-time, otherwise
// the current local time.
std::string TestDateTime(const CsvHeaderRecord& h) {
    const std::u16string date = NormalizeDateText(h[kHeaderDate]);
    const std::u16string time = NormalizeTimeText(h[kHeaderTime]);
    if (!date.empty() && !time.empty()) {
        const std::u16string both = date + u" " + time;
        if (IsDateTimeText(both)) return Utf8(both);
    }
    return FormatLocalDateTime(platform::CurrentEnvironment()->wallClock());
}

// Request 63.
TxnResult StoreHead(int n) {
    SqlTransaction txn(g_dbZol, ReconnectZolDb, "zol", "KT310设备自动测试历史数据GIS综合内容");
    Kt310Connection& c = g_kt310Connections.At(n);
    const CsvHistoryTables& t = c.csvHistory;
    const CsvHeaderRecord& h = t.csvHeaders;
    // Set before anything can fail: the delete after a failure must not find an earlier upload's id.
    c.csvHistory.uploadHistoryIds = 0;
    if (!txn.CheckTable("gishistory")) return TxnResult::kFailed;
    if (t.userIds.empty() || c.sessions.serialNumber[0] == '\0') {
        txn.Log("KT310设备用户ID或者设备序列号为空值异常...");
        return TxnResult::kFailed;
    }
    // Each text is cut to its column before it is escaped, so the statement holds every value whole.
    std::string values = "('" + N(DecimalValueOf(Utf8(First(t.gisInfos[0])))) + "'";
    const auto text = [&](const std::string& utf8, std::size_t width) {
        std::string escaped;
        if (!txn.Utf8Text(utf8, escaped, width)) return false;
        values += ",'" + escaped + "'";
        return true;
    };
    const CsvHeaderField before[] = {kHeaderVersion,         kHeaderMachineType,  kHeaderSerialNum,
                                     kHeaderCalibrationTime, kHeaderOperatorName, kHeaderOperatorId,
                                     kHeaderCompany};
    const CsvHeaderField after[] = {kHeaderLimit, kHeaderLimitFile, kHeaderPlan, kHeaderProject,
                                    kHeaderLevelUnit};
    bool ok = text(Utf8(First(t.gisInfos[1])), kTextBytes) && text(Utf8(First(t.gisInfos[2])), kTextBytes);
    for (CsvHeaderField f : before) ok = ok && text(Utf8(h[f]), kTextBytes);
    ok = ok && text(TestDateTime(h), kTestTimeBytes);
    if (!ok) return TxnResult::kFailed;
    values += ",'" + FourDecimals(LeadingNumber(h[kHeaderLatitude])) + "','" +
              FourDecimals(LeadingNumber(h[kHeaderLongitude])) + "'";
    for (CsvHeaderField f : after) ok = ok && text(Utf8(h[f]), kTextBytes);
    if (!ok) return TxnResult::kFailed;
    values +=
        ",'" + FourDecimals(LeadingNumber(h[kHeaderTpCompensation])) + "','" + N(c.sessions.deviceId) + "')";
    if (!txn.InsertRows(
            "gishistory",
            "`smid`,`code`,`address`,`version`,`machinetype`,`serialnum`,`calibrationtime`,"
            "`operatorname`,`operatorid`,`company`,`test_datetime`,`latitude`,`longitude`,`limit`,"
            "`limitfile`,`plan`,`project`,`levelunit`,`tpcompensation`,`dev_id`",
            values))
        return TxnResult::kFailed;
    std::int64_t id = 0;
    if (txn.LastInsertId(id) != TxnResult::kDone) return TxnResult::kFailed;
    c.csvHistory.uploadHistoryIds = static_cast<int>(id);
    return TxnResult::kDone;
}

// Request 65: the head row and every channel row under it.
TxnResult RemoveUpload(int n) {
    SqlTransaction txn(g_dbZol, ReconnectZolDb, "zol", "KT310设备自动测试历史数据GIS删除内容");
    const int historyId = g_kt310Connections.At(n).csvHistory.uploadHistoryIds;
    if (!txn.CheckTable("gishistory")) return TxnResult::kFailed;
    if (historyId == 0) return TxnResult::kDone;
    if (!txn.Delete("gishistory", "`id`='" + N(historyId) + "'")) return TxnResult::kFailed;
    if (!txn.CheckTable("gishistdata_310_chtest_d")) return TxnResult::kFailed;
    return DoneOrFailed(txn.Delete("gishistdata_310_chtest_d", "`hist_id`='" + N(historyId) + "'"));
}

}  // namespace

TxnResult RunGisHistoryRequest(int code, int n) {
    switch (code) {
        case TYPE_GISHISTORYCSV_HEAD:
            return StoreHead(n);
        case TYPE_GISHISTORYCSV_DELETE:
            return RemoveUpload(n);
        case TYPE_GISHISTORYCSV_DIGITALCHANNELTEST:
            // The digital channel rows are stored with the CSV section rows' builder, which is
            // not here yet: the step fails and says so.
            WriteTaggedLog("KT310设备自动测试历史数据GIS数字频道测量内容", "%s",
                           platform::Utf8ToGbkLossy("GIS数字频道测量内容的数据库处理尚未提供...").c_str());
            return TxnResult::kFailed;
        default:
            return TxnResult::kNotFound;
    }
}
