// What the failed steps of the history uploads write to the log about the values they were to
// store: the pieces that the CSV, GIS and RX9 BIN steps share.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "history/history_records.h"

// A device text (GBK) as UTF-8 for a dump line, at most 255 bytes of it in GBK.
std::string DumpValue(std::string_view gbk);
std::string DumpValue(const std::u16string& text);
// Writes "ZolServer(<tag>) <message>"; the log cuts a line at its own limit (1000 bytes of GBK),
// below the 1023 bytes of a dump line. Within an UploadDumpBound only its first lines are written.
void WriteDumpLine(const char* tag, const std::string& message);

// The dump of one failed step, bounded: its first kMaxLines lines are written, the others counted
// and named in one line at the end, so that a failed upload of many rows does not flood the log.
// One at a time on a thread.
class UploadDumpBound {
public:
    static constexpr std::size_t kMaxLines = 200;
    explicit UploadDumpBound(const char* tag);
    ~UploadDumpBound();
    UploadDumpBound(const UploadDumpBound&) = delete;
    UploadDumpBound& operator=(const UploadDumpBound&) = delete;

private:
    const char* tag_;
};

// The summary line of a CSV or BIN upload: the test date and time, the upload's project id, the
// device's serial number and the upload's history id.
void DumpUploadSummary(int n, const char* tag, const std::string& date, const std::string& time);
// The lines of a failed status step; `kind` is "CSV" or "BIN" and names the request.
void DumpUploadStatusFailure(int n, const char* tag, const char* kind);

// One column of a row dump that the section's header may name.
struct NamedDumpColumn {
    std::u16string_view name;
    const TextList* column;
    bool channel;  // shown with its channel id
};

// The measurement columns of a digital channel row (quality, HUM, bit counters), appended to
// `columns`; the channel part differs between the CSV and the GIS dumps.
void AddDigitalMeasureColumns(const CsvHistoryTables& t, std::vector<NamedDumpColumn>& columns);

// For each row below `rows`: the values of the columns that `headerNames` names, in the header's
// order (a name twice shows its value twice), written as
// "异常数据分析(<row>):解析出来并保存到数据库中的<subject>为(<values>)". Channel values carry their
// id in parentheses when `withIds`; `cutValues` cuts each value to 255 bytes in GBK.
void DumpNamedColumnRows(int n, const char* tag, const char* subject, const TextList& headerNames,
                         std::size_t rows, std::span<const NamedDumpColumn> columns, bool withIds,
                         bool cutValues);
