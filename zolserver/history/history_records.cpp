/*
 * Empties the tables of a CsvHistoryTables one record family at a time. Most functions clear a
 * family's column table together with its records, so that no column layout outlives the rows it
 * belongs to. The families are independent: clearing one leaves the others as they were.
 */
#include "history/history_records.h"

namespace {

// The fold calls Clear() on each argument from left to right. Arguments are taken by reference, so
// the caller's own tables are emptied, and their types may differ.
template <class... Records>
void ClearRecords(Records&... records) {
    (records.Clear(), ...);
}

}  // namespace

void ClearCsvHistoryHeader(CsvHistoryTables& t) { t.csvHeaders.Clear(); }

void ClearCsvContentFlags(CsvHistoryTables& t) {
    // Stops before kCsvUploadFailedFlag, so that flag keeps its value. Each store stands alone: a
    // concurrent reader can see some flags cleared and others not yet.
    for (std::size_t i = 0; i < kCsvUploadFailedFlag; ++i) t.csvContentFlags[i].store(0);
}

void ClearCsvChannelScan(CsvHistoryTables& t) { ClearRecords(t.channelScanColumns, t.channelScans); }

void ClearCsvChannelScanResult(CsvHistoryTables& t) {
    ClearRecords(t.channelScanResultColumns, t.channelScanResults);
}

void ClearCsvAnalogChannelTest(CsvHistoryTables& t) {
    // One table per measurement; a table added to this family must be listed here too, or its old
    // rows survive the clear.
    ClearRecords(t.analogTestColumns, t.analogTestChannels, t.analogTestLevels, t.analogTestHums,
                 t.analogTestDoms, t.analogTestCnrs, t.analogTestBeats, t.analogTestDgDps, t.analogTestCldis,
                 t.analogTestIcrs, t.analogTestFmDevs, t.analogTestSpares);
}

void ClearCsvDigitalChannelTest(CsvHistoryTables& t) {
    ClearRecords(t.digitalTestColumns, t.digitalTestChannels, t.digitalTestQualities, t.digitalTestHums,
                 t.digitalTestCounters, t.digitalTestSpares);
}

void ClearCsvTilt(CsvHistoryTables& t) { ClearRecords(t.tiltColumns, t.tilts); }

void ClearCsvSpectrum(CsvHistoryTables& t) { ClearRecords(t.spectrumColumns, t.spectrumPoints); }

void ClearCsvSpectrumSetting(CsvHistoryTables& t) {
    ClearRecords(t.spectrumSettingColumns, t.spectrumSettings);
}

void ClearCsvConstellation(CsvHistoryTables& t) { ClearRecords(t.constellationColumns, t.constellations); }

void ClearCsvCmInformation(CsvHistoryTables& t) { ClearRecords(t.cmInfoColumns, t.cmInfos); }

void ClearCsvCmDownstream(CsvHistoryTables& t) { ClearRecords(t.cmDownstreamColumns, t.cmDownstreams); }

void ClearCsvCmUpstream(CsvHistoryTables& t) { ClearRecords(t.cmUpstreamColumns, t.cmUpstreams); }

void ClearCsvCmConfigureFile(CsvHistoryTables& t) { ClearRecords(t.cmConfigColumns, t.cmConfigFiles); }

void ClearCsvEqualizerTaps(CsvHistoryTables& t) { ClearRecords(t.equalizerColumns, t.equalizerTaps); }

void ClearCsvGisInformation(CsvHistoryTables& t) { ClearRecords(t.gisInfoColumns, t.gisInfos); }
