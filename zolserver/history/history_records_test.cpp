#include "history/history_records.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

constexpr int kConnection = 23;
constexpr int kNeighbour = kConnection + 1;

// Puts one element into every list of a record, or tells whether all its lists are empty.
template <std::size_t N>
void Fill(TextColumns<N>& record) {
    for (TextList& column : record.columns) column.push_back(u"x");
}
template <std::size_t N>
bool Empty(const TextColumns<N>& record) {
    for (const TextList& column : record.columns) {
        if (!column.empty()) return false;
    }
    return true;
}
template <std::size_t C, std::size_t M>
void Fill(BlockColumnsRecord<C, M>& record) {
    record.channelRows.push_back(u"0");
    record.measureRows.push_back(u"0");
    Fill(record.channelInfo);
    Fill(record.measures);
}
template <std::size_t C, std::size_t M>
bool Empty(const BlockColumnsRecord<C, M>& record) {
    return record.channelRows.empty() && record.measureRows.empty() && Empty(record.channelInfo) &&
           Empty(record.measures);
}
void Fill(UIntColumnRecord& record) { record.values.push_back(1); }
bool Empty(const UIntColumnRecord& record) { return record.values.empty(); }
void Fill(CsvHeaderRecord& record) {
    for (std::size_t f = 0; f < kCsvHeaderFieldCount; ++f) record[CsvHeaderField(f)].assign(1, u'v');
}
bool Empty(const CsvHeaderRecord& record) {
    for (std::size_t f = 0; f < kCsvHeaderFieldCount; ++f) {
        if (!record[CsvHeaderField(f)].empty()) return false;
    }
    return true;
}

// One table of a section, seen through "fill entry s" and "is entry s empty".
struct TableProbe {
    std::function<void(int)> fill;
    std::function<bool(int)> empty;
};
template <class Table>
TableProbe Probe(Table& table) {
    return {[&table](int s) { Fill(table[s]); }, [&table](int s) { return Empty(table[s]); }};
}

struct ClearCase {
    const char* name;
    void (*clear)(int);
    std::vector<TableProbe> tables;
};

std::vector<ClearCase> ClearCases() {
    return {
        {"header", ClearCsvHistoryHeader, {Probe(g_csvHeaders)}},
        {"channel scan", ClearCsvChannelScan, {Probe(g_channelScanColumns), Probe(g_channelScans)}},
        {"scan result",
         ClearCsvChannelScanResult,
         {Probe(g_channelScanResultColumns), Probe(g_channelScanResults)}},
        {"analog test",
         ClearCsvAnalogChannelTest,
         {Probe(g_analogTestColumns), Probe(g_analogTestChannels), Probe(g_analogTestLevels),
          Probe(g_analogTestHums), Probe(g_analogTestDoms), Probe(g_analogTestCnrs), Probe(g_analogTestBeats),
          Probe(g_analogTestDgDps), Probe(g_analogTestCldis), Probe(g_analogTestIcrs),
          Probe(g_analogTestFmDevs), Probe(g_analogTestSpares)}},
        {"digital test",
         ClearCsvDigitalChannelTest,
         {Probe(g_digitalTestColumns), Probe(g_digitalTestChannels), Probe(g_digitalTestQualities),
          Probe(g_digitalTestHums), Probe(g_digitalTestCounters), Probe(g_digitalTestSpares)}},
        {"tilt", ClearCsvTilt, {Probe(g_tiltColumns), Probe(g_tilts)}},
        {"spectrum", ClearCsvSpectrum, {Probe(g_spectrumColumns), Probe(g_spectrumPoints)}},
        {"spectrum setting",
         ClearCsvSpectrumSetting,
         {Probe(g_spectrumSettingColumns), Probe(g_spectrumSettings)}},
        {"constellation", ClearCsvConstellation, {Probe(g_constellationColumns), Probe(g_constellations)}},
        {"cm information", ClearCsvCmInformation, {Probe(g_cmInfoColumns), Probe(g_cmInfos)}},
        {"cm downstream", ClearCsvCmDownstream, {Probe(g_cmDownstreamColumns), Probe(g_cmDownstreams)}},
        {"cm upstream", ClearCsvCmUpstream, {Probe(g_cmUpstreamColumns), Probe(g_cmUpstreams)}},
        {"cm configure file", ClearCsvCmConfigureFile, {Probe(g_cmConfigColumns), Probe(g_cmConfigFiles)}},
        {"equalizer taps", ClearCsvEqualizerTaps, {Probe(g_equalizerColumns), Probe(g_equalizerTaps)}},
        {"gis information", ClearCsvGisInformation, {Probe(g_gisInfoColumns), Probe(g_gisInfos)}},
    };
}

TEST(HistoryRecordTables, EachClearEmptiesEveryListOfItsSectionForThatConnectionOnly) {
    for (const ClearCase& c : ClearCases()) {
        for (const TableProbe& t : c.tables) {
            t.fill(kConnection);
            t.fill(kNeighbour);
        }
        c.clear(kConnection);
        for (std::size_t i = 0; i < c.tables.size(); ++i) {
            EXPECT_TRUE(c.tables[i].empty(kConnection)) << c.name << ", table " << i;
            EXPECT_FALSE(c.tables[i].empty(kNeighbour)) << c.name << ", table " << i;
        }
        c.clear(kNeighbour);
    }
}

TEST(HistoryRecordTables, ClearLeavesOtherSectionsAlone) {
    Fill(g_tilts[kConnection]);
    ClearCsvSpectrum(kConnection);
    ClearCsvChannelScan(kConnection);
    EXPECT_FALSE(Empty(g_tilts[kConnection]));
    ClearCsvTilt(kConnection);
}

TEST(HistoryRecordTables, ClearOutsideTheConnectionNumbersDoesNothing) {
    Fill(g_tilts[0]);
    ClearCsvTilt(0);
    ClearCsvTilt(-1);
    ClearCsvTilt(1001);
    ClearCsvHistoryHeader(5000);
    EXPECT_FALSE(Empty(g_tilts[0]));
    g_tilts[0].Clear();
}

TEST(HistoryRecordTables, ClearContentFlagsKeepsTheUploadFailedByte) {
    for (auto& flag : g_csvContentFlags[kConnection]) flag = 1;
    ClearCsvContentFlags(kConnection);
    for (std::size_t i = 0; i < kCsvUploadFailedFlag; ++i)
        EXPECT_EQ(g_csvContentFlags[kConnection][i], 0) << i;
    EXPECT_EQ(g_csvContentFlags[kConnection][kCsvUploadFailedFlag], 1);
    g_csvContentFlags[kConnection][kCsvUploadFailedFlag] = 0;
}

TEST(HistoryRecordTables, StartValues) {
    // A connection number that no test of the history records uses.
    constexpr int untouched = 977;
    EXPECT_EQ(g_csvCodePages[untouched], 65001);
    EXPECT_EQ(g_csvLevelUnits[untouched], 0);
    EXPECT_EQ(g_csvRowCursors[untouched], 0);
    EXPECT_EQ(g_uploadHistoryIds[untouched], 0);
    EXPECT_EQ(g_kt310CsvCodePage[untouched], 65001);
    EXPECT_EQ(&g_kt310CsvLevelUnit[untouched], &g_csvLevelUnits[untouched]);
    EXPECT_TRUE(Empty(g_csvHeaders[untouched]));
    EXPECT_TRUE(Empty(g_equalizerTaps[untouched]));
    EXPECT_EQ(g_channelScans.size(), 1001u);
    EXPECT_EQ(IsKt310Connection(0), false);
    EXPECT_EQ(IsKt310Connection(1), true);
    EXPECT_EQ(IsKt310Connection(1000), true);
    EXPECT_EQ(IsKt310Connection(1001), false);
}

}  // namespace
