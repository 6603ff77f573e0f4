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

namespace {

constexpr int kConnection = 1;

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
    const int s = kConnection;
    ParseCsvHistoryHeader(s, table);
    ParseCsvContentSection(s, table, g_csvRowCursors[s]);
    // Each section from the start and from where the contents list left the cursor.
    for (int start : {1, g_csvRowCursors[s]}) {
        if (ParseCsvChannelScan(s, table, start)) CheckParallel(g_channelScans[s]);
        if (ParseCsvChannelScanResult(s, table, start)) CheckParallel(g_channelScanResults[s]);
        if (ParseCsvAnalogChannelTest(s, table, start)) {
            CheckParallel(g_analogTestChannels[s], g_analogTestLevels[s], g_analogTestHums[s],
                          g_analogTestDoms[s], g_analogTestCnrs[s], g_analogTestBeats[s],
                          g_analogTestDgDps[s], g_analogTestCldis[s], g_analogTestIcrs[s],
                          g_analogTestFmDevs[s]);
        }
        if (ParseCsvDigitalChannelTest(s, table, start)) {
            CheckParallel(g_digitalTestChannels[s], g_digitalTestQualities[s], g_digitalTestHums[s],
                          g_digitalTestCounters[s]);
        }
        if (ParseCsvTilt(s, table, start)) CheckParallel(g_tilts[s]);
        ParseCsvSpectrumSetting(s, table, start);
        if (ParseCsvSpectrum(s, table, start)) CheckParallel(g_spectrumPoints[s]);
        if (ParseCsvCmInformation(s, table, start)) CheckParallel(g_cmInfos[s]);
        ParseCsvCmConfigureFile(s, table, start);
        if (ParseCsvGisInformation(s, table, start)) Check(g_gisInfos[s][0].size() <= 1);
        if (ParseCsvConstellation(s, table, start)) CheckBlocks(g_constellations[s]);
        if (ParseCsvCmDownstream(s, table, start)) CheckBlocks(g_cmDownstreams[s]);
        if (ParseCsvCmUpstream(s, table, start)) CheckBlocks(g_cmUpstreams[s]);
        if (ParseCsvEqualizerTaps(s, table, start)) CheckBlocks(g_equalizerTaps[s]);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Log lines go to a directory that does not exist, so they are dropped instead of filling a disk.
    char dir[] = "/tmp/zolfuzz.XXXXXX";
    if (::mkdtemp(dir) != nullptr) ::rmdir(dir);
    SetModuleDirectoryForTesting(dir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ParseCsv(std::string_view(reinterpret_cast<const char*>(data), size));

    if (ParseRx9BinHistory(kConnection, data, size) == 1) {
        const Rx9BinHeaderRecord& header = g_rx9BinHeaders[kConnection];
        Check(header.recordCount >= 1);
        Check(kRx9HeaderSize + kRx9RecordSize * header.records.size() <= size);
        Check(g_rx9SweepData[kConnection].size() == header.records.size());
    }
    if (ParseCcmtsHistory(kConnection, data, size) == 1) {
        Check(static_cast<std::size_t>(g_ccmtsHistoryCounts[kConnection]) * kCcmtsRecordSize == size);
    }
    return 0;
}
