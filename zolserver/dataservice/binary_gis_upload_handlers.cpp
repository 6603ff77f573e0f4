// The dispatcher's arms of the steps of the RX9 BIN (56 to 60), C-CMTS (61) and GIS CSV (63 to
// 65) history uploads, with the account of the parsed values that a failed step writes to the log.
#include <cstdio>
#include <cstring>
#include <string>

#include "connections/connection_tables.h"
#include "core/text_helpers.h"
#include "dataservice/ccmts_history_requests.h"
#include "dataservice/device_request_service.h"
#include "dataservice/dispatcher_handlers.h"
#include "dataservice/handler_answers.h"
#include "dataservice/upload_step_arm.h"
#include "history/csv_cell_text.h"
#include "platform/codepage.h"

namespace {

constexpr std::size_t kDumpValueBytes = 255;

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

// A device text (GBK) as UTF-8 for a log line, at most 255 bytes of it.
std::string Shown(std::string_view gbk) {
    return platform::GbkToUtf8Lossy(platform::CutGbk(gbk, kDumpValueBytes));
}
std::string Shown(const std::u16string& text) { return Shown(platform::Utf16ToGbkLossy(text)); }

void Line(const char* tag, const std::string& message) { WriteHandlerLog(tag, message.c_str()); }

void Rx9Dump(int n, int code) {
    const Kt310Connection& c = g_kt310Connections.At(n);
    const Rx9BinHeaderRecord& h = c.rx9History.rx9BinHeaders;
    const char* tag = Rx9Tag(code);
    if (code == TYPE_HISTORYBIN_HEAD) {
        Line(tag, "异常数据分析:解析出来并保存到数据库中的BIN头文件数据为(" + Shown(h.model) + "," +
                      Shown(h.softwareVersion) + "," + Shown(h.dspVersion) + "," + Shown(h.hardwareVersion) +
                      "," + std::to_string(h.fileVersion) + ")...");
    } else if (code == TYPE_HISTORYBIN_TOTAL) {
        const auto d = [&](int i) { return std::to_string(h.dateTime[i]); };
        Line(tag, "异常数据分析:解析出来的综合数据为(" + d(0) + "-" + d(1) + "-" + d(2) + "," + d(3) + ":" +
                      d(4) + ":" + d(5) + "," +
                      std::to_string(static_cast<int>(DecimalValueOf(c.projectIds.str()))) + "," +
                      Shown(std::string_view(c.sessions.serialNumber)) + "," +
                      std::to_string(c.csvHistory.uploadHistoryIds) + ")...");
    } else if (code == TYPE_HISTORYBIN_SITEPM) {
        const Rx9HistoryTables& t = c.rx9History;
        for (std::size_t r = 0; r < h.records.size() && r < t.rx9SweepData.size(); ++r) {
            if (h.records[r].Kind() != kRx9Sweep) continue;
            const Rx9SweepBlock& b = t.rx9SweepData[r];
            const std::string at = "(" + std::to_string(r) + ")为(";
            Line(tag, "异常数据分析:解析出来并保存到数据库中的BIN天馈和光功率计历史记录总数据" + at +
                          std::to_string(b.Format()) + "," + std::to_string(b.AverageCableLoss()) + "," +
                          std::to_string(b.FailFlag()) + ")...");
            for (std::size_t i = 0; i < Rx9SweepBlock::kFailListSize; ++i) {
                if (b.FailPosition(i) == 0xFFFF || b.FailValue(i) == -1) break;
                Line(tag, "异常数据分析:解析出来并保存到数据库中的BIN天馈和光功率计历史记录错误数据" + at +
                              std::to_string(b.FailPosition(i)) + "," + std::to_string(b.FailValue(i)) +
                              ")...");
            }
        }
    } else if (code == TYPE_HISTORYBIN_STATUS) {
        char line[512];
        std::snprintf(line, sizeof line,
                      "操作数据库(TYPE_HISTORYBIN_STATUS)异常失败(数据库操作异常或者工单(工单ID:%d)"
                      "在数据库表中不存在),请检查确认后重新操作...",
                      static_cast<int>(DecimalValueOf(c.workOrderIds.str())));
        Line(tag, line);
        Line(tag, "更新数据库中BIN历史记录接收状态失败...");
    }
}

// The recognised columns of the GIS channel rows, in the order the log line shows them.
const TextList* GisColumn(const CsvHistoryTables& t, const std::u16string& name) {
    struct Named {
        const char16_t* name;
        int record;
        std::size_t column;
    };
    static constexpr Named kNames[] = {
        {u"Ch", 0, kDigitalCh},
        {u"STD CH", 0, kDigitalCh},
        {u"EIA CH", 0, kDigitalEiaCh},
        {u"Type", 0, kDigitalType},
        {u"Freq (MHz)", 0, kDigitalFreq},
        {u"BW (MHz)", 0, kDigitalBw},
        {u"STD", 0, kDigitalStd},
        {u"Mode", 0, kDigitalMode},
        {u"SR (MS/s)", 0, kDigitalSr},
        {u"QLTY", 0, kDigitalQlty},
        {u"Interleaver", 1, kQualityInterleaver},
        {u"Power (dBμV)", 1, kQualityPower},
        {u"Power (dBmV)", 1, kQualityPower},
        {u"Power (dBm)", 1, kQualityPower},
        {u"Lock Status", 1, kQualityLockStatus},
        {u"SNR (dB)", 1, kQualitySnr},
        {u"EVM", 1, kQualityEvm},
        {u"MER (dB)", 1, kQualityMer},
        {u"Pre-BER", 1, kQualityPreBer},
        {u"Post-BER", 1, kQualityPostBer},
        {u"HUM (LPF)", 2, 0},
        {u"HUM (50/60Hz)", 2, 1},
        {u"HUM (100/120Hz)", 2, 2},
        {u"HUM (150/180Hz)", 2, 3},
        {u"HUM (200/240Hz)", 2, 4},
        {u"Total Time(s)", 3, 0},
        {u"Total Bits", 3, 1},
        {u"UnCorr Bits", 3, 2},
        {u"Corr Bits", 3, 3},
    };
    for (const Named& n : kNames) {
        if (!EqualsIgnoreAsciiCase(name, n.name)) continue;
        switch (n.record) {
            case 0:
                return &t.digitalTestChannels[n.column];
            case 1:
                return &t.digitalTestQualities[n.column];
            case 2:
                return &t.digitalTestHums[n.column];
            default:
                return &t.digitalTestCounters[n.column];
        }
    }
    return nullptr;
}

void GisDump(int n, int code) {
    const Kt310Connection& c = g_kt310Connections.At(n);
    const CsvHistoryTables& t = c.csvHistory;
    const char* tag = GisTag(code);
    if (code == TYPE_GISHISTORYCSV_HEAD) {
        const CsvHeaderField fields[] = {
            kHeaderVersion,   kHeaderMachineType,   kHeaderSerialNum, kHeaderCalibrationTime,
            kHeaderCompany,   kHeaderDate,          kHeaderTime,      kHeaderSync,
            kHeaderLevelUnit, kHeaderTpCompensation};
        bool allEmpty = true;
        std::string values;
        for (CsvHeaderField f : fields) {
            allEmpty = allEmpty && t.csvHeaders[f].empty();
            values += Shown(t.csvHeaders[f]) + ",";
        }
        if (allEmpty) {
            Line(tag, "异常数据分析:解析出来并保存到数据库中的CSV头文件数据GIS全为空值...");
            return;
        }
        Line(tag, "异常数据分析:解析出来并保存到数据库中的CSV头文件数据GIS为(" + values +
                      Shown(std::string_view(c.sessions.serialNumber)) + "," +
                      std::to_string(t.uploadHistoryIds) + ")...");
        return;
    }
    if (code != TYPE_GISHISTORYCSV_DIGITALCHANNELTEST) return;
    const std::size_t rows = t.digitalTestChannels[kDigitalCh].size();
    for (std::size_t r = 0; r < rows; ++r) {
        std::string values;
        for (const std::u16string& name : t.digitalTestColumns[0]) {
            const TextList* column = GisColumn(t, name);
            if (column == nullptr) continue;
            values += (r < column->size() ? Shown((*column)[r]) : std::string()) + ",";
        }
        if (!values.empty()) values.pop_back();
        Line(tag, "异常数据分析(" + std::to_string(r) + "):解析出来并保存到数据库中的数字频道测量数据为(" +
                      values + ")");
    }
}

bool RemoveRx9(int n) { return ExecuteDeviceRequest(TYPE_HISTORYBIN_DELETE, n) == TxnResult::kDone; }
bool RemoveGis(int n) { return ExecuteDeviceRequest(TYPE_GISHISTORYCSV_DELETE, n) == TxnResult::kDone; }
bool RemoveCcmts(int n) { return RemoveCcmtsHistory(n); }

const UploadStepKind kRx9Upload{Store, Rx9Dump, RemoveRx9, TYPE_HISTORYBIN_DELETE, TYPE_HISTORYBIN_STATUS};
// A C-CMTS list is one step, answered only when it fails; it has no removal step of its own.
const UploadStepKind kCcmtsUpload{Store, nullptr, RemoveCcmts, -1, 0};
// A GIS upload's "#111" comes from its last step, once the channel rows are stored.
const UploadStepKind kGisUpload{Store, GisDump, RemoveGis, TYPE_GISHISTORYCSV_DELETE,
                                TYPE_GISHISTORYCSV_DIGITALCHANNELTEST};

}  // namespace

void RunBinaryOrGisUploadStep(int n, const platform::ThreadMessage& message, int code) {
    if (code >= TYPE_HISTORYBIN_HEAD && code <= TYPE_HISTORYBIN_STATUS) {
        RunUploadStep(n, message, code, Rx9Tag(code), kRx9Upload);
    } else if (code == TYPE_CMHISTORY_DATA) {
        RunUploadStep(n, message, code, "C-CMTS历史记录数据综合一体化操作", kCcmtsUpload);
    } else {
        RunUploadStep(n, message, code, GisTag(code), kGisUpload);
    }
}
