#include "dataservice/gis_history_requests.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "connections/connection_tables.h"
#include "core/database.h"
#include "core/db_connections.h"
#include "core/request_codes_and_replies.h"
#include "core/text_helpers.h"
#include "core/text_validators.h"
#include "dataservice/kept_upload_removals.h"
#include "dataservice/measured_values.h"
#include "dataservice/open_uploads.h"
#include "dataservice/sql_transaction.h"
#include "history/csv_cell_text.h"
#include "platform/codepage.h"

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
    return LocalNowDateTime();
}

// Request 63.
TxnResult StoreHead(int n) {
    SqlTransaction txn(g_dbZol, ReconnectZolDb, "zol", "KT310设备自动测试历史数据GIS综合内容");
    Kt310Connection& c = g_kt310Connections.At(n);
    const CsvHistoryTables& t = c.csvHistory;
    const CsvHeaderRecord& h = t.csvHeaders;
    // Set before anything can fail: the delete after a failure must not find an earlier upload's id.
    c.csvHistory.uploadHistoryIds = 0;
    c.csvHistory.uploadToken = 0;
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
    // Once: the current time stands in for an invalid one, and the key below must name the same.
    const std::string testTime = TestDateTime(h);
    ok = ok && text(testTime, kTestTimeBytes);
    if (!ok) return TxnResult::kFailed;
    values += ",'" + FourDecimals(LeadingNumber(h[kHeaderLatitude])) + "','" +
              FourDecimals(LeadingNumber(h[kHeaderLongitude])) + "'";
    for (CsvHeaderField f : after) ok = ok && text(Utf8(h[f]), kTextBytes);
    if (!ok) return TxnResult::kFailed;
    values +=
        ",'" + FourDecimals(LeadingNumber(h[kHeaderTpCompensation])) + "','" + N(c.sessions.deviceId) + "')";
    // The head row is the upload's first row; its mark's key is the device and the test time.
    std::string testTimeSql;
    if (!txn.Utf8Text(testTime, testTimeSql, kTestTimeBytes)) return TxnResult::kFailed;
    const FirstRowInsert row{
        .kind = UploadKind::kGis,
        .keyValues = "'" + testTimeSql + "',NULL,NULL,NULL,'" + N(c.sessions.deviceId) + "'",
        .where = "`dev_id`='" + N(c.sessions.deviceId) + "' and `test_datetime`='" + testTimeSql + "'",
        .insert =
            [&] {
                return txn.InsertRows(
                    "gishistory",
                    "`smid`,`code`,`address`,`version`,`machinetype`,`serialnum`,`calibrationtime`,"
                    "`operatorname`,`operatorid`,`company`,`test_datetime`,`latitude`,`longitude`,`limit`,"
                    "`limitfile`,`plan`,`project`,`levelunit`,`tpcompensation`,`dev_id`",
                    values);
            },
        .noIdLine = nullptr};
    std::int64_t id = 0;
    std::uint64_t token = 0;
    if (StoreFirstRow(txn, row, id, token) != TxnResult::kDone) return TxnResult::kFailed;
    c.csvHistory.uploadHistoryIds = static_cast<int>(id);
    c.csvHistory.uploadToken = token;
    return TxnResult::kDone;
}

// The 37 value slots of a channel row, in the table's column order after `hist_id`.
constexpr const char* kChannelColumns =
    "`hist_id`,`channame`,`chanid`,`type`,`freq`,`bw`,`std`,`szmode`,`sr`,`interleaver`,`power_status`,`"
    "power`,"
    "`lock_status`,`snr_status`,`snr`,`evm_status`,`evm`,`mer_status`,`mer`,`pre_ber_status`,`pre_ber`,"
    "`post_ber_status`,`post_ber`,`hum_lpf_status`,`hum_lpf`,`hum_50_60_status`,`hum_50_60`,"
    "`hum_100_120_status`,`hum_100_120`,`hum_150_180_status`,`hum_150_180`,`hum_200_240_status`,`hum_200_240`"
    ","
    "`ber_time`,`ber_total_bits`,`ber_uncorr_bits`,`ber_corr_bits`,`qlty`";
constexpr std::size_t kChannelSlots = 37;
constexpr std::size_t kRowsPerStatement = 2000;

enum class SlotKind { kText, kHertz, kPair, kPower };

// A column of the section: where the parser put it, and what the row makes of it.
struct ChannelColumn {
    const char16_t* name;
    int record;  // 0 channel, 1 quality, 2 hum, 3 counter
    std::size_t column;
    SlotKind kind;
    std::size_t slot;  // the first of its slots
};

constexpr ChannelColumn kChannelColumnsByName[] = {
    {u"Ch", 0, kDigitalCh, SlotKind::kText, 0},
    {u"STD CH", 0, kDigitalCh, SlotKind::kText, 0},
    {u"EIA CH", 0, kDigitalEiaCh, SlotKind::kText, 1},
    {u"Type", 0, kDigitalType, SlotKind::kText, 2},
    {u"Freq (MHz)", 0, kDigitalFreq, SlotKind::kHertz, 3},
    {u"BW (MHz)", 0, kDigitalBw, SlotKind::kHertz, 4},
    {u"STD", 0, kDigitalStd, SlotKind::kText, 5},
    {u"Mode", 0, kDigitalMode, SlotKind::kText, 6},
    {u"SR (MS/s)", 0, kDigitalSr, SlotKind::kText, 7},
    {u"Interleaver", 1, kQualityInterleaver, SlotKind::kText, 8},
    {u"Power (dBμV)", 1, kQualityPower, SlotKind::kPower, 9},
    {u"Power (dBmV)", 1, kQualityPower, SlotKind::kPower, 9},
    {u"Power (dBm)", 1, kQualityPower, SlotKind::kPower, 9},
    {u"Lock Status", 1, kQualityLockStatus, SlotKind::kText, 11},
    {u"SNR (dB)", 1, kQualitySnr, SlotKind::kPair, 12},
    {u"EVM", 1, kQualityEvm, SlotKind::kPair, 14},
    {u"MER (dB)", 1, kQualityMer, SlotKind::kPair, 16},
    {u"Pre-BER", 1, kQualityPreBer, SlotKind::kPair, 18},
    {u"Post-BER", 1, kQualityPostBer, SlotKind::kPair, 20},
    {u"HUM (LPF)", 2, 0, SlotKind::kPair, 22},
    {u"HUM (50/60Hz)", 2, 1, SlotKind::kPair, 24},
    {u"HUM (100/120Hz)", 2, 2, SlotKind::kPair, 26},
    {u"HUM (150/180Hz)", 2, 3, SlotKind::kPair, 28},
    {u"HUM (200/240Hz)", 2, 4, SlotKind::kPair, 30},
    {u"Total Time(s)", 3, 0, SlotKind::kText, 32},
    {u"Total Bits", 3, 1, SlotKind::kText, 33},
    {u"UnCorr Bits", 3, 2, SlotKind::kText, 34},
    {u"Corr Bits", 3, 3, SlotKind::kText, 35},
    {u"QLTY", 0, kDigitalQlty, SlotKind::kText, 36},
};

const TextList& ColumnOf(const CsvHistoryTables& t, int record, std::size_t column) {
    switch (record) {
        case 0:
            return t.digitalTestChannels[column];
        case 1:
            return t.digitalTestQualities[column];
        case 2:
            return t.digitalTestHums[column];
        default:
            return t.digitalTestCounters[column];
    }
}

// Row r of a column; empty where the column holds fewer rows.
const std::u16string& Cell(const TextList& column, std::size_t r) {
    static const std::u16string kEmpty;
    return r < column.size() ? column[r] : kEmpty;
}

bool RowIsEmpty(const CsvHistoryTables& t, std::size_t r) {
    for (std::size_t c = 0; c < DigitalChannelRecord::size(); ++c)
        if (!Cell(t.digitalTestChannels[c], r).empty()) return false;
    for (std::size_t c = 0; c < DigitalQualityRecord::size(); ++c)
        if (!Cell(t.digitalTestQualities[c], r).empty()) return false;
    for (std::size_t c = 0; c < StringColumns5Record::size(); ++c)
        if (!Cell(t.digitalTestHums[c], r).empty()) return false;
    for (std::size_t c = 0; c < StringColumns4Record::size(); ++c)
        if (!Cell(t.digitalTestCounters[c], r).empty()) return false;
    return true;
}

// A MHz text in whole hertz, rounded to the nearest (4.1 is 4100000); 0 when it is no number.
std::string Hertz(const std::u16string& mhz) {
    return N(static_cast<std::int64_t>(std::llround(LeadingNumber(mhz) * 1000000.0)));
}

// A level in dBμV: dBmV plus 60, dBm plus 108.8, written with six decimals; dBμV as it stands.
std::string LevelInDbuv(const std::string& number, int levelUnit) {
    if (levelUnit != kLevelDbmv && levelUnit != kLevelDbm) return number;
    char text[64];
    std::snprintf(text, sizeof text, "%f",
                  std::strtod(number.c_str(), nullptr) + (levelUnit == kLevelDbmv ? 60.0 : 108.8));
    return text;
}

// The slots of row r; an empty slot is NULL.
std::array<std::string, kChannelSlots> ChannelSlots(const CsvHistoryTables& t, std::size_t r) {
    std::array<std::string, kChannelSlots> slots;
    for (const std::u16string& name : t.digitalTestColumns[0]) {
        for (const ChannelColumn& c : kChannelColumnsByName) {
            if (!EqualsIgnoreAsciiCase(name, c.name)) continue;
            const std::u16string& cell = Cell(ColumnOf(t, c.record, c.column), r);
            switch (c.kind) {
                case SlotKind::kText:
                    slots[c.slot] = Utf8(cell);
                    break;
                case SlotKind::kHertz:
                    slots[c.slot] = Hertz(cell);
                    break;
                case SlotKind::kPair:
                case SlotKind::kPower: {
                    int relation = 0;
                    std::u16string number;
                    slots[c.slot].clear();
                    slots[c.slot + 1].clear();
                    if (!FrequencyTextToHz(cell, relation, number) ||
                        (relation == kRelationNoValue && number.empty()))
                        break;
                    slots[c.slot] = N(relation);
                    slots[c.slot + 1] = c.kind == SlotKind::kPower
                                            ? LevelInDbuv(Utf8(number), t.csvLevelUnits)
                                            : Utf8(number);
                    break;
                }
            }
            break;
        }
    }
    return slots;
}

// Request 64: the rows go in statements of at most 2000 rows, each within the long-statement
// buffer; every value is cut to its column before it is escaped, so no row is ever cut.
TxnResult StoreChannels(int n) {
    SqlTransaction txn(g_dbZol, ReconnectZolDb, "zol", "KT310设备自动测试历史数据GIS数字频道测量内容");
    const Kt310Connection& c = g_kt310Connections.At(n);
    const CsvHistoryTables& t = c.csvHistory;
    if (!txn.CheckTable("gishistdata_310_chtest_d")) return TxnResult::kFailed;
    const std::string head = "('" + N(t.uploadHistoryIds) + "'";
    const std::size_t room = CDatabase::kInsertRowsBufferSize - 1 - std::strlen(kChannelColumns) - 64;
    std::string rows;
    std::size_t count = 0;
    const auto flush = [&] {
        if (count == 0) return true;
        const bool ok = txn.InsertRows("gishistdata_310_chtest_d", kChannelColumns, rows);
        rows.clear();
        count = 0;
        return ok;
    };
    const std::size_t total = t.digitalTestChannels[kDigitalCh].size();
    for (std::size_t r = 0; r < total; ++r) {
        if (RowIsEmpty(t, r)) continue;
        std::string row = head;
        for (const std::string& slot : ChannelSlots(t, r)) {
            if (slot.empty()) {
                row += ",NULL";
                continue;
            }
            std::string escaped;
            if (!txn.Utf8Text(slot, escaped, kTextBytes)) return TxnResult::kFailed;
            row += ",'" + escaped + "'";
        }
        row += ")";
        if (count == kRowsPerStatement || rows.size() + 1 + row.size() > room) {
            if (!flush()) return TxnResult::kFailed;
        }
        rows += rows.empty() ? row : "," + row;
        ++count;
    }
    return DoneOrFailed(flush());
}

// Request 65: the upload's rows go, or wait for the database to take their removal.
TxnResult RemoveUpload(int n) {
    CsvHistoryTables& t = g_kt310Connections.At(n).csvHistory;
    return RemoveRecordedUpload(UploadKind::kGis, t.uploadHistoryIds, t.uploadToken);
}

}  // namespace

TxnResult RunGisHistoryRequest(int code, int n) {
    switch (code) {
        case TYPE_GISHISTORYCSV_HEAD:
            return StoreHead(n);
        case TYPE_GISHISTORYCSV_DELETE:
            return RemoveUpload(n);
        case TYPE_GISHISTORYCSV_DIGITALCHANNELTEST: {
            // The last step: the upload is whole once its mark is gone.
            const TxnResult result = StoreChannels(n);
            if (result != TxnResult::kDone) return result;
            return CompleteUpload(UploadKind::kGis, g_kt310Connections.At(n).csvHistory.uploadToken);
        }
        default:
            return TxnResult::kNotFound;
    }
}

// The head row and every channel row under it.
TxnResult RemoveGisHistoryRows(int historyId) {
    SqlTransaction txn(g_dbZol, ReconnectZolDb, "zol", "KT310设备自动测试历史数据GIS删除内容");
    if (!txn.CheckTable("gishistory")) return TxnResult::kFailed;
    if (!txn.Delete("gishistory", "`id`='" + N(historyId) + "'")) return TxnResult::kFailed;
    if (!txn.CheckTable("gishistdata_310_chtest_d")) return TxnResult::kFailed;
    return DoneOrFailed(txn.Delete("gishistdata_310_chtest_d", "`hist_id`='" + N(historyId) + "'"));
}
