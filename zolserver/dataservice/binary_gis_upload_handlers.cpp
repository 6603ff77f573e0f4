// The dispatcher's arms of the steps of the RX9 BIN (56 to 60), C-CMTS (61) and GIS CSV (63 to
// 65) history uploads, with the account of the parsed values that a failed step writes to the log.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "connections/connection_tables.h"
#include "core/text_helpers.h"
#include "dataservice/ccmts_history_requests.h"
#include "dataservice/device_request_service.h"
#include "dataservice/dispatcher_handlers.h"
#include "dataservice/handler_answers.h"
#include "dataservice/upload_dumps.h"
#include "dataservice/upload_step_arm.h"
#include "history/csv_cell_text.h"
#include "platform/codepage.h"

namespace {

// Swaps the arguments into the order ExecuteDeviceRequest wants. Any result other than kDone
// counts as a failed step.
bool Store(int n, int code) { return ExecuteDeviceRequest(code, n) == TxnResult::kDone; }

const char* Rx9Tag(int code) {
    switch (code) {
        case TYPE_HISTORYBIN_HEAD:
            return "RX9BIN头文件数据";
        case TYPE_HISTORYBIN_SITEPM:
            return "RX9BIN天馈和光功率计历史记录数据";
        case TYPE_HISTORYBIN_TOTAL:
            return "RX9BIN综合一体化操作";
        case TYPE_HISTORYBIN_DELETE:
            return "RX9BIN删除操作";
        default:
            return "RX9BIN历史记录上传成功后工单相关状态修改操作";
    }
}

// The default arm serves the delete step, and also whatever else RunBinaryOrGisUploadStep lets
// through to the GIS upload.
const char* GisTag(int code) {
    switch (code) {
        case TYPE_GISHISTORYCSV_HEAD:
            return "KT310CSV头文件数据GIS";
        case TYPE_GISHISTORYCSV_DIGITALCHANNELTEST:
            return "KT310CSV数字频道测量GIS";
        default:
            return "KT310CSV删除操作GIS";
    }
}

// Logs the values still held in the connection's tables, a different set for each step. The delete
// step has no parsed values and writes nothing.
void Rx9Dump(int n, int code) {
    const Kt310Connection& c = g_kt310Connections.At(n);
    const Rx9BinHeaderRecord& h = c.rx9History.rx9BinHeaders;
    const char* tag = Rx9Tag(code);
    if (code == TYPE_HISTORYBIN_HEAD) {
        WriteDumpLine(tag, "异常数据分析:解析出来并保存到数据库中的BIN头文件数据为(" + DumpValue(h.model) +
                               "," + DumpValue(h.softwareVersion) + "," + DumpValue(h.dspVersion) + "," +
                               DumpValue(h.hardwareVersion) + "," + std::to_string(h.fileVersion) + ")...");
    } else if (code == TYPE_HISTORYBIN_TOTAL) {
        // Parts are joined without leading zeros: 2024, 3, 5, 9, 7, 2 becomes "2024-3-5" and
        // "9:7:2".
        const auto d = [&](int i) { return std::to_string(h.dateTime[i]); };
        DumpUploadSummary(n, tag, d(0) + "-" + d(1) + "-" + d(2), d(3) + ":" + d(4) + ":" + d(5));
    } else if (code == TYPE_HISTORYBIN_SITEPM) {
        const Rx9HistoryTables& t = c.rx9History;
        // Record r and sweep block r belong together, so the loop stops at the shorter of the two
        // lists.
        for (std::size_t r = 0; r < h.records.size() && r < t.rx9SweepData.size(); ++r) {
            // Other kinds are skipped but still counted, so the logged number is the position
            // among all records: sweeps at 0 and 2 appear as (0) and (2).
            if (h.records[r].Kind() != kRx9Sweep) continue;
            const Rx9SweepBlock& b = t.rx9SweepData[r];
            const std::string at = std::string("(").append(std::to_string(r)) + ")为(";
            WriteDumpLine(tag, "异常数据分析:解析出来并保存到数据库中的BIN天馈和光功率计历史记录总数据" + at +
                                   std::to_string(b.Format()) + "," + std::to_string(b.AverageCableLoss()) +
                                   "," + std::to_string(b.FailFlag()) + ")...");
            for (std::size_t i = 0; i < Rx9SweepBlock::kFailListSize; ++i) {
                // Either marker ends the list, and entries behind it are not shown. A completely
                // filled list has no marker and ends at kFailListSize.
                if (b.FailPosition(i) == 0xFFFF || b.FailValue(i) == -1) break;
                WriteDumpLine(
                    tag, "异常数据分析:解析出来并保存到数据库中的BIN天馈和光功率计历史记录错误数据" + at +
                             std::to_string(b.FailPosition(i)) + "," + std::to_string(b.FailValue(i)) +
                             ")...");
            }
        }
    } else if (code == TYPE_HISTORYBIN_STATUS) {
        DumpUploadStatusFailure(n, tag, "BIN");
    }
}

// The recognised columns of the GIS channel rows.
std::vector<NamedDumpColumn> GisColumns(const CsvHistoryTables& t) {
    // The returned columns point into `t` and copy nothing, so the tables must stay alive and
    // unchanged while the list is in use.
    const DigitalChannelRecord& ch = t.digitalTestChannels;
    // "Ch" and "STD CH" are two header names for the same stored column, so both entries point to
    // the same values.
    std::vector<NamedDumpColumn> c{{u"Ch", &ch[kDigitalCh], true},
                                   {u"STD CH", &ch[kDigitalCh], true},
                                   {u"EIA CH", &ch[kDigitalEiaCh], false},
                                   {u"Type", &ch[kDigitalType], false},
                                   {u"Freq (MHz)", &ch[kDigitalFreq], false},
                                   {u"BW (MHz)", &ch[kDigitalBw], false},
                                   {u"STD", &ch[kDigitalStd], false},
                                   {u"Mode", &ch[kDigitalMode], false},
                                   {u"SR (MS/s)", &ch[kDigitalSr], false},
                                   {u"QLTY", &ch[kDigitalQlty], false}};
    AddDigitalMeasureColumns(t, c);
    return c;
}

void GisDump(int n, int code) {
    const Kt310Connection& c = g_kt310Connections.At(n);
    const CsvHistoryTables& t = c.csvHistory;
    const char* tag = GisTag(code);
    if (code == TYPE_GISHISTORYCSV_HEAD) {
        // The order here is the order of the values in the log line; the serial number and the
        // upload id follow them.
        const CsvHeaderField fields[] = {
            kHeaderVersion,   kHeaderMachineType,   kHeaderSerialNum, kHeaderCalibrationTime,
            kHeaderCompany,   kHeaderDate,          kHeaderTime,      kHeaderSync,
            kHeaderLevelUnit, kHeaderTpCompensation};
        bool allEmpty = true;
        std::string values;
        for (CsvHeaderField f : fields) {
            // One filled field is enough to turn this false for good. The serial number and upload
            // id are not considered, so a header with nothing but those two is still reported as
            // entirely empty.
            allEmpty = allEmpty && t.csvHeaders[f].empty();
            // Each value brings its own trailing comma, so the serial number can be joined on
            // directly: "a,b," and then the serial.
            values += DumpValue(t.csvHeaders[f]) + ",";
        }
        if (allEmpty) {
            WriteDumpLine(tag, "异常数据分析:解析出来并保存到数据库中的CSV头文件数据GIS全为空值...");
            return;
        }
        WriteDumpLine(tag, "异常数据分析:解析出来并保存到数据库中的CSV头文件数据GIS为(" + values +
                               DumpValue(std::string_view(c.sessions.serialNumber)) + "," +
                               std::to_string(t.uploadHistoryIds) + ")...");
        return;
    }
    // The delete step ends here without a line, as it has no parsed values to show.
    if (code != TYPE_GISHISTORYCSV_DIGITALCHANNELTEST) return;
    // The GIS rows show no channel ids.
    const std::vector<NamedDumpColumn> columns = GisColumns(t);
    // The number of rows comes from the channel column, so the dump covers as many rows as there
    // are channel values.
    DumpNamedColumnRows(n, tag, "数字频道测量数据", t.digitalTestColumns[0],
                        t.digitalTestChannels[kDigitalCh].size(), columns, false, true);
}

// Sends the same request as the upload's own delete step, so both ways of removing go through one
// path.
bool RemoveRx9(int n) { return ExecuteDeviceRequest(TYPE_HISTORYBIN_DELETE, n) == TxnResult::kDone; }
bool RemoveGis(int n) { return ExecuteDeviceRequest(TYPE_GISHISTORYCSV_DELETE, n) == TxnResult::kDone; }
bool RemoveCcmts(int n) { return RemoveCcmtsHistory(n); }

// The members are positional, so their order must match UploadStepKind. The fifth is the step
// whose success is answered: here the status change, the last of the RX9 codes.
const UploadStepKind kRx9Upload{
    Store, Rx9Dump, RemoveRx9, TYPE_HISTORYBIN_DELETE, TYPE_HISTORYBIN_STATUS, TYPE_HISTORYBIN_TOTAL};
// A C-CMTS list is one step, answered only when it fails; it has no removal step of its own.
const UploadStepKind kCcmtsUpload{Store, nullptr, RemoveCcmts, -1, 0, TYPE_CMHISTORY_DATA};
// A GIS upload's "#111" comes from its last step, once the channel rows are stored.
const UploadStepKind kGisUpload{Store,
                                GisDump,
                                RemoveGis,
                                TYPE_GISHISTORYCSV_DELETE,
                                TYPE_GISHISTORYCSV_DIGITALCHANNELTEST,
                                TYPE_GISHISTORYCSV_HEAD};

}  // namespace

// The first test needs the five RX9 codes to stay consecutive: 56 to 60 go there and 61 goes to
// C-CMTS. The last arm checks nothing and treats every remaining code as a GIS step, so the caller
// must pass just the codes of these three uploads.
void RunBinaryOrGisUploadStep(int n, const platform::ThreadMessage& message, int code) {
    if (code >= TYPE_HISTORYBIN_HEAD && code <= TYPE_HISTORYBIN_STATUS) {
        RunUploadStep(n, message, code, Rx9Tag(code), kRx9Upload);
    } else if (code == TYPE_CMHISTORY_DATA) {
        RunUploadStep(n, message, code, "C-CMTS历史记录数据综合一体化操作", kCcmtsUpload);
    } else {
        RunUploadStep(n, message, code, GisTag(code), kGisUpload);
    }
}
