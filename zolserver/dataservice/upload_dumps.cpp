#include "dataservice/upload_dumps.h"

#include <cstdio>

#include "connections/connection_tables.h"
#include "core/text_helpers.h"
#include "dataservice/channel_id_map.h"
#include "dataservice/handler_answers.h"
#include "history/csv_cell_text.h"
#include "platform/codepage.h"

namespace {

constexpr std::size_t kDumpValueBytes = 255;

const std::u16string kNoValue;

const std::u16string& At(const TextList& column, std::size_t row) {
    return row < column.size() ? column[row] : kNoValue;
}

std::string Whole(const std::u16string& text) {
    return platform::GbkToUtf8Lossy(platform::Utf16ToGbkLossy(text));
}

}  // namespace

std::string DumpValue(std::string_view gbk) {
    return platform::GbkToUtf8Lossy(platform::CutGbk(gbk, kDumpValueBytes));
}

std::string DumpValue(const std::u16string& text) { return DumpValue(platform::Utf16ToGbkLossy(text)); }

namespace {

struct DumpCount {
    bool bounded = false;
    std::size_t written = 0;
    std::size_t left = 0;  // lines not written
};

thread_local DumpCount t_dump;

}  // namespace

UploadDumpBound::UploadDumpBound(const char* tag) : tag_(tag) { t_dump = {.bounded = true}; }

UploadDumpBound::~UploadDumpBound() {
    const std::size_t left = t_dump.left;
    t_dump = {};
    if (left != 0) {
        const std::string line = "异常数据分析:另有" + std::to_string(left) + "行数据分析内容未写入日志...";
        WriteHandlerLog(tag_, line.c_str());
    }
}

void WriteDumpLine(const char* tag, const std::string& message) {
    if (t_dump.bounded && t_dump.written >= UploadDumpBound::kMaxLines) {
        ++t_dump.left;
        return;
    }
    ++t_dump.written;
    WriteHandlerLog(tag, message.c_str());
}

void DumpUploadSummary(int n, const char* tag, const std::string& date, const std::string& time) {
    const Kt310Connection& c = g_kt310Connections.At(n);
    WriteDumpLine(tag, "异常数据分析:解析出来的综合数据为(" + date + "," + time + "," +
                           std::to_string(static_cast<int>(DecimalValueOf(c.projectIds.str()))) + "," +
                           DumpValue(std::string_view(c.sessions.serialNumber)) + "," +
                           std::to_string(c.csvHistory.uploadHistoryIds) + ")...");
}

void DumpUploadStatusFailure(int n, const char* tag, const char* kind) {
    const Kt310Connection& c = g_kt310Connections.At(n);
    char line[512];
    std::snprintf(line, sizeof line,
                  "操作数据库(TYPE_HISTORY%s_STATUS)异常失败(数据库操作异常或者工单(工单ID:%d)"
                  "在数据库表中不存在),请检查确认后重新操作...",
                  kind, static_cast<int>(DecimalValueOf(c.workOrderIds.str())));
    WriteDumpLine(tag, line);
    WriteDumpLine(tag, std::string("更新数据库中") + kind + "历史记录接收状态失败...");
}

void AddDigitalMeasureColumns(const CsvHistoryTables& t, std::vector<NamedDumpColumn>& columns) {
    const DigitalQualityRecord& q = t.digitalTestQualities;
    columns.push_back({u"Interleaver", &q[kQualityInterleaver], false});
    for (std::u16string_view u : {u"Power (dBμV)", u"Power (dBmV)", u"Power (dBm)"})
        columns.push_back({u, &q[kQualityPower], false});
    columns.insert(columns.end(), {{u"Lock Status", &q[kQualityLockStatus], false},
                                   {u"SNR (dB)", &q[kQualitySnr], false},
                                   {u"EVM", &q[kQualityEvm], false},
                                   {u"MER (dB)", &q[kQualityMer], false},
                                   {u"Pre-BER", &q[kQualityPreBer], false},
                                   {u"Post-BER", &q[kQualityPostBer], false}});
    const std::u16string_view hums[] = {u"HUM (LPF)", u"HUM (50/60Hz)", u"HUM (100/120Hz)",
                                        u"HUM (150/180Hz)", u"HUM (200/240Hz)"};
    for (std::size_t i = 0; i < 5; ++i) columns.push_back({hums[i], &t.digitalTestHums[i], false});
    const std::u16string_view counters[] = {u"Total Time(s)", u"Total Bits", u"UnCorr Bits", u"Corr Bits"};
    for (std::size_t i = 0; i < 4; ++i) columns.push_back({counters[i], &t.digitalTestCounters[i], false});
}

void DumpNamedColumnRows(int n, const char* tag, const char* subject, const TextList& headerNames,
                         std::size_t rows, std::span<const NamedDumpColumn> columns, bool withIds,
                         bool cutValues) {
    for (std::size_t r = 0; r < rows; ++r) {
        std::string values;
        for (const std::u16string& name : headerNames) {
            for (const NamedDumpColumn& column : columns) {
                if (!EqualsIgnoreAsciiCase(name, column.name)) continue;
                const std::u16string& value = At(*column.column, r);
                values += cutValues ? DumpValue(value) : Whole(value);
                if (withIds && column.channel)
                    values.append("(").append(std::to_string(FindChannelIdMapping(n, value))).append(")");
                values += ",";
                break;
            }
        }
        if (!values.empty()) values.pop_back();
        WriteDumpLine(tag, "异常数据分析(" + std::to_string(r) + "):解析出来并保存到数据库中的" + subject +
                               "为(" + values + ")");
    }
}
