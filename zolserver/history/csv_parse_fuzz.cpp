// Feeds arbitrary bytes to every history upload parser: as a CSV history text through the
// header, the contents list and each section, and as RX9 and C-CMTS binary records.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/config.h"
#include "history/history.h"
#include "platform/environment.h"

namespace {

// The tables of one connection, kept from input to input as a connection keeps them.
CsvHistoryTables csvTables;
Rx9HistoryTables rx9Tables;

void Check(bool condition) {
    if (!condition) __builtin_trap();
}

// Every column that a row filled holds one entry per data row.
template <class... Records>
void CheckParallel(const Records&... records) {
    std::size_t rows = SIZE_MAX;
    const auto column = [&](const TextList& list) {
        if (list.empty()) return;
        if (rows == SIZE_MAX) rows = list.size();
        Check(list.size() == rows);
    };
    (
        [&] {
            for (const TextList& list : records.columns) column(list);
        }(),
        ...);
}

template <class Record>
void CheckBlocks(const Record& record) {
    Check(record.channelRows.size() % 2 == 0);
    Check(record.channelRows.size() == record.measureRows.size());
}

void ParseCsv(std::string_view text) {
    CsvTextTable table;
    Check(table.Parse(text));
    for (int row = 0; row <= table.RowCount() + 1; ++row) {
        for (int column = 0; const std::string* cell = table.GetCell(row, column + 1); ++column) {
            Check(cell->find('\r') == std::string::npos || *cell == "\r\n");
        }
    }
    CsvHistoryTables& s = csvTables;
    ParseCsvHistoryHeader(s, table);
    ParseCsvContentSection(s, table, s.csvRowCursors);
    // Each section from the start and from where the contents list left the cursor.
    for (int start : {1, s.csvRowCursors}) {
        if (ParseCsvChannelScan(s, table, start)) CheckParallel(s.channelScans);
        if (ParseCsvChannelScanResult(s, table, start)) CheckParallel(s.channelScanResults);
        if (ParseCsvAnalogChannelTest(s, table, start)) {
            CheckParallel(s.analogTestChannels, s.analogTestLevels, s.analogTestHums, s.analogTestDoms,
                          s.analogTestCnrs, s.analogTestBeats, s.analogTestDgDps, s.analogTestCldis,
                          s.analogTestIcrs, s.analogTestFmDevs);
        }
        if (ParseCsvDigitalChannelTest(s, table, start)) {
            CheckParallel(s.digitalTestChannels, s.digitalTestQualities, s.digitalTestHums,
                          s.digitalTestCounters);
        }
        if (ParseCsvTilt(s, table, start)) CheckParallel(s.tilts);
        ParseCsvSpectrumSetting(s, table, start);
        if (ParseCsvSpectrum(s, table, start)) CheckParallel(s.spectrumPoints);
        if (ParseCsvCmInformation(s, table, start)) CheckParallel(s.cmInfos);
        ParseCsvCmConfigureFile(s, table, start);
        if (ParseCsvGisInformation(s, table, start)) Check(s.gisInfos[0].size() <= 1);
        if (ParseCsvConstellation(s, table, start)) CheckBlocks(s.constellations);
        if (ParseCsvCmDownstream(s, table, start)) CheckBlocks(s.cmDownstreams);
        if (ParseCsvCmUpstream(s, table, start)) CheckBlocks(s.cmUpstreams);
        if (ParseCsvEqualizerTaps(s, table, start)) CheckBlocks(s.equalizerTaps);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Log lines go to a directory that does not exist, so they are dropped instead of filling a disk.
    char dir[] = "/tmp/zolfuzz.XXXXXX";
    if (::mkdtemp(dir) != nullptr) ::rmdir(dir);
    platform::Environment environment;
    environment.programDirectory = dir;
    platform::InstallEnvironment(std::move(environment));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ParseCsv(std::string_view(reinterpret_cast<const char*>(data), size));

    if (ParseRx9BinHistory(rx9Tables, data, size) == 1) {
        const Rx9BinHeaderRecord& header = rx9Tables.rx9BinHeaders;
        Check(header.recordCount >= 1);
        Check(kRx9HeaderSize + kRx9RecordSize * header.records.size() <= size);
        Check(rx9Tables.rx9SweepData.size() == header.records.size());
    }
    if (ParseCcmtsHistory(rx9Tables, data, size) == 1) {
        Check(static_cast<std::size_t>(rx9Tables.ccmtsHistoryCounts) * kCcmtsRecordSize == size);
    }
    return 0;
}
