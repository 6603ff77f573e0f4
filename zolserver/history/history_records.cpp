#include "history/history_records.h"

namespace {

constexpr std::array<int, kKt310TableSize> FilledWith(int value) {
    std::array<int, kKt310TableSize> values{};
    for (int& v : values) v = value;
    return values;
}

}  // namespace

// constinit: no table runs a constructor at start-up, so untouched entries cost no memory.
constinit Kt310Table<CsvHeaderRecord> g_csvHeaders{};
constinit Kt310Table<StringColumns1Record> g_channelScanColumns{};
constinit Kt310Table<ChannelScanRecord> g_channelScans{};
constinit Kt310Table<StringColumns1Record> g_channelScanResultColumns{};
constinit Kt310Table<StringColumns5Record> g_channelScanResults{};
constinit Kt310Table<StringColumns1Record> g_analogTestColumns{};
constinit Kt310Table<AnalogChannelRecord> g_analogTestChannels{};
constinit Kt310Table<StringColumns2Record> g_analogTestLevels{};
constinit Kt310Table<StringColumns5Record> g_analogTestHums{};
constinit Kt310Table<StringColumns1Record> g_analogTestDoms{};
constinit Kt310Table<StringColumns1Record> g_analogTestCnrs{};
constinit Kt310Table<StringColumns2Record> g_analogTestBeats{};
constinit Kt310Table<StringColumns2Record> g_analogTestDgDps{};
constinit Kt310Table<StringColumns1Record> g_analogTestCldis{};
constinit Kt310Table<StringColumns1Record> g_analogTestIcrs{};
constinit Kt310Table<StringColumns2Record> g_analogTestFmDevs{};
constinit Kt310Table<UIntColumnRecord> g_analogTestSpares{};
constinit Kt310Table<StringColumns1Record> g_digitalTestColumns{};
constinit Kt310Table<DigitalChannelRecord> g_digitalTestChannels{};
constinit Kt310Table<DigitalQualityRecord> g_digitalTestQualities{};
constinit Kt310Table<StringColumns5Record> g_digitalTestHums{};
constinit Kt310Table<StringColumns4Record> g_digitalTestCounters{};
constinit Kt310Table<UIntColumnRecord> g_digitalTestSpares{};
constinit Kt310Table<StringColumns1Record> g_tiltColumns{};
constinit Kt310Table<TiltRecord> g_tilts{};
constinit Kt310Table<StringColumns1Record> g_spectrumColumns{};
constinit Kt310Table<StringColumns3Record> g_spectrumPoints{};
constinit Kt310Table<StringColumns1Record> g_spectrumSettingColumns{};
constinit Kt310Table<SpectrumSettingRecord> g_spectrumSettings{};
constinit Kt310Table<StringColumns2Record> g_constellationColumns{};
constinit Kt310Table<ConstellationRecord> g_constellations{};
constinit Kt310Table<StringColumns1Record> g_cmInfoColumns{};
constinit Kt310Table<CmInformationRecord> g_cmInfos{};
constinit Kt310Table<StringColumns2Record> g_cmDownstreamColumns{};
constinit Kt310Table<CmDownstreamRecord> g_cmDownstreams{};
constinit Kt310Table<StringColumns2Record> g_cmUpstreamColumns{};
constinit Kt310Table<CmUpstreamRecord> g_cmUpstreams{};
constinit Kt310Table<StringColumns1Record> g_cmConfigColumns{};
constinit Kt310Table<StringColumns5Record> g_cmConfigFiles{};
constinit Kt310Table<StringColumns2Record> g_equalizerColumns{};
constinit Kt310Table<EqualizerTapsRecord> g_equalizerTaps{};
constinit Kt310Table<StringColumns1Record> g_gisInfoColumns{};
constinit Kt310Table<StringColumns3Record> g_gisInfos{};
constinit Kt310Table<ChannelIdMapRecord> g_channelIdMaps{};
constinit Kt310Table<AutotestItemChanRecord> g_autotestItemChans{};
constinit Kt310Table<UIntColumnRecord> g_autotestItemIds{};
constinit Kt310Table<StringColumns4Record> g_sortedRowTables{};
// Not constinit: clang 14 cannot evaluate a constant table of strings.
Kt310Table<std::u16string> g_kt310UserIds{};

constinit std::array<std::array<std::atomic<std::uint8_t>, 16>, kKt310TableSize> g_csvContentFlags{};
constinit std::array<int, kKt310TableSize> g_csvCodePages = FilledWith(65001);
constinit std::array<int, kKt310TableSize> g_csvRowCursors{};
constinit std::array<int, kKt310TableSize> g_csvLevelUnits{};
constinit std::array<int, kKt310TableSize> g_uploadHistoryIds{};

namespace {

template <class... Tables>
void ClearEntries(int s, Tables&... tables) {
    if (!IsKt310Connection(s)) return;
    (tables[s].Clear(), ...);
}

}  // namespace

void ClearCsvHistoryHeader(int s) { ClearEntries(s, g_csvHeaders); }

void ClearCsvContentFlags(int s) {
    if (!IsKt310Connection(s)) return;
    for (std::size_t i = 0; i < kCsvUploadFailedFlag; ++i) g_csvContentFlags[s][i] = 0;
}

void ClearCsvChannelScan(int s) { ClearEntries(s, g_channelScanColumns, g_channelScans); }

void ClearCsvChannelScanResult(int s) { ClearEntries(s, g_channelScanResultColumns, g_channelScanResults); }

void ClearCsvAnalogChannelTest(int s) {
    ClearEntries(s, g_analogTestColumns, g_analogTestChannels, g_analogTestLevels, g_analogTestHums,
                 g_analogTestDoms, g_analogTestCnrs, g_analogTestBeats, g_analogTestDgDps, g_analogTestCldis,
                 g_analogTestIcrs, g_analogTestFmDevs, g_analogTestSpares);
}

void ClearCsvDigitalChannelTest(int s) {
    ClearEntries(s, g_digitalTestColumns, g_digitalTestChannels, g_digitalTestQualities, g_digitalTestHums,
                 g_digitalTestCounters, g_digitalTestSpares);
}

void ClearCsvTilt(int s) { ClearEntries(s, g_tiltColumns, g_tilts); }

void ClearCsvSpectrum(int s) { ClearEntries(s, g_spectrumColumns, g_spectrumPoints); }

void ClearCsvSpectrumSetting(int s) { ClearEntries(s, g_spectrumSettingColumns, g_spectrumSettings); }

void ClearCsvConstellation(int s) { ClearEntries(s, g_constellationColumns, g_constellations); }

void ClearCsvCmInformation(int s) { ClearEntries(s, g_cmInfoColumns, g_cmInfos); }

void ClearCsvCmDownstream(int s) { ClearEntries(s, g_cmDownstreamColumns, g_cmDownstreams); }

void ClearCsvCmUpstream(int s) { ClearEntries(s, g_cmUpstreamColumns, g_cmUpstreams); }

void ClearCsvCmConfigureFile(int s) { ClearEntries(s, g_cmConfigColumns, g_cmConfigFiles); }

void ClearCsvEqualizerTaps(int s) { ClearEntries(s, g_equalizerColumns, g_equalizerTaps); }

void ClearCsvGisInformation(int s) { ClearEntries(s, g_gisInfoColumns, g_gisInfos); }
