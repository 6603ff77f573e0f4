// The history record types and the per-connection tables that the upload parsers fill on a
// connection's receive thread and the storage requests read on the main thread.
//
// Every table has one entry per KT310-listener connection number (1 to 1000); entry 0 stays
// empty. The tables are constant-initialised, so their pages cost nothing until a connection
// touches them, and they live until the process ends.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr std::size_t kKt310TableSize = 1001;

using TextList = std::vector<std::u16string>;
using NumberList = std::vector<std::uint32_t>;

// A record of N parallel text columns: data row i is element i of every column.
template <std::size_t N>
struct TextColumns {
    std::array<TextList, N> columns;

    TextList& operator[](std::size_t i) { return columns[i]; }
    const TextList& operator[](std::size_t i) const { return columns[i]; }
    static constexpr std::size_t size() { return N; }
    void Clear() {
        for (TextList& column : columns) column.clear();
    }
};

// A section of repeated blocks (a channel-info header with its rows, then a measurement header
// with its rows). Entries 2k and 2k+1 of the two row-index lists ("%d" texts) bound block k's
// rows in the channel columns and in the measurement columns.
template <std::size_t ChannelN, std::size_t MeasureN>
struct BlockColumnsRecord {
    TextList channelRows;
    TextList measureRows;
    TextColumns<ChannelN> channelInfo;
    TextColumns<MeasureN> measures;

    void Clear() {
        channelRows.clear();
        measureRows.clear();
        channelInfo.Clear();
        measures.Clear();
    }
};

enum CsvHeaderField : std::size_t {
    kHeaderVersion,
    kHeaderMachineType,
    kHeaderSerialNum,
    kHeaderCalibrationTime,
    kHeaderOperatorName,
    kHeaderOperatorId,
    kHeaderCompany,
    kHeaderDate,
    kHeaderTime,
    kHeaderTestAddress,
    kHeaderLatitude,
    kHeaderLongitude,
    kHeaderLimit,
    kHeaderLimitFile,
    kHeaderPlan,
    kHeaderProject,
    kHeaderWorkOrder,
    kHeaderWorkOrderId,
    kHeaderSync,
    kHeaderLevelUnit,
    kHeaderTpCompensation,
    kCsvHeaderFieldCount
};

// The 21 header texts. They are held only once a value was set, so that an untouched table
// costs nothing; reading a field that was never set gives the empty text.
class CsvHeaderRecord {
public:
    const std::u16string& operator[](CsvHeaderField f) const {
        static const std::u16string kEmpty;
        return m_fields.empty() ? kEmpty : m_fields[f];
    }
    std::u16string& operator[](CsvHeaderField f) {
        if (m_fields.empty()) m_fields.resize(kCsvHeaderFieldCount);
        return m_fields[f];
    }
    void Clear() { m_fields.clear(); }

private:
    TextList m_fields;
};

using StringColumns1Record = TextColumns<1>;
using StringColumns2Record = TextColumns<2>;
using StringColumns3Record = TextColumns<3>;
using StringColumns4Record = TextColumns<4>;
using StringColumns5Record = TextColumns<5>;

// Column indices of the records; the storage requests read the columns by these.
enum ChannelScanColumn : std::size_t {
    kScanCh,
    kScanEiaCh,
    kScanType,
    kScanFreq,
    kScanAudioBw,
    kScanLevelPower,
    kScanAudioLevel,
    kScanMer,
    kScanPreBer,
    kScanPostBer
};
using ChannelScanRecord = TextColumns<10>;

enum AnalogChannelColumn : std::size_t {
    kAnalogCh,
    kAnalogEiaCh,
    kAnalogType,
    kAnalogFreq,
    kAnalogAudio,
    kAnalogQlty
};
using AnalogChannelRecord = TextColumns<6>;

enum DigitalChannelColumn : std::size_t {
    kDigitalCh,
    kDigitalEiaCh,
    kDigitalType,
    kDigitalFreq,
    kDigitalBw,
    kDigitalStd,
    kDigitalMode,
    kDigitalSr,
    kDigitalQlty
};
using DigitalChannelRecord = TextColumns<9>;

enum DigitalQualityColumn : std::size_t {
    kQualityInterleaver,
    kQualityPower,
    kQualityLockStatus,
    kQualitySnr,
    kQualityEvm,
    kQualityMer,
    kQualityPreBer,
    kQualityPostBer
};
using DigitalQualityRecord = TextColumns<8>;

enum TiltColumn : std::size_t {
    kTiltCh,
    kTiltEiaCh,
    kTiltType,
    kTiltFreq,
    kTiltLevelPower,
    kTiltTilt,
    kTiltQlty
};
using TiltRecord = TextColumns<7>;

enum SpectrumSettingColumn : std::size_t {
    kSettingCenterFrequency,
    kSettingSpan,
    kSettingStartFrequency,
    kSettingStopFrequency,
    kSettingReferenceLevel,
    kSettingScale,
    kSettingRbw,
    kSettingVbw,
    kSettingDetector,
    kSettingSweepTime,
    kSettingSweepMode,
    kSettingAmp,
    kSettingAtt
};
using SpectrumSettingRecord = TextColumns<13>;

enum ChannelBlockInfoColumn : std::size_t {
    kBlockCh,
    kBlockEiaCh,
    kBlockType,
    kBlockFreq,
    kBlockStd,
    kBlockMode,
    kBlockSr
};
using ChannelBlockInfoRecord = TextColumns<7>;

enum ConstellationPointColumn : std::size_t { kPointX, kPointY };
using ConstellationRecord = BlockColumnsRecord<7, 2>;

enum CmInformationColumn : std::size_t {
    kCmInfoStdCh,
    kCmInfoEiaCh,
    kCmInfoFreq,
    kCmInfoId,
    kCmInfoState,
    kCmInfoType,
    kCmInfoStandard,
    kCmInfoVersion,
    kCmInfoMac,
    kCmInfoIp,
    kCmInfoIpAddr,
    kCmInfoNetMask,
    kCmInfoGateway,
    kCmInfoDns,
    kCmInfoTftpIp,
    kCmInfoLevelCorrection
};
using CmInformationRecord = TextColumns<16>;

enum CmChannelInfoColumn : std::size_t { kCmChannelStdCh, kCmChannelEiaCh, kCmChannelFreq, kCmChannelId };
using CmChannelInfoRecord = TextColumns<4>;

enum CmDownstreamMeasureColumn : std::size_t {
    kDownFreq,
    kDownMode,
    kDownPrimary,
    kDownLevel,
    kDownMer,
    kDownSr,
    kDownPreBer,
    kDownPostBer
};
using CmDownstreamMeasureRecord = TextColumns<8>;
using CmDownstreamRecord = BlockColumnsRecord<4, 8>;

enum CmUpstreamMeasureColumn : std::size_t { kUpId, kUpFreq, kUpMode, kUpLevel, kUpBw };
using CmUpstreamRecord = BlockColumnsRecord<4, 5>;

enum EqualizerTapColumn : std::size_t {
    kTapDelay,
    kTapDistance,
    kTapAttenuation,
    kTapFreq,
    kTapFrequencyResponse,
    kTapGroupDelay
};
using EqualizerTapsRecord = BlockColumnsRecord<7, 6>;

// One element per channel row of an autotest project: a channel id, 16 test switches, and the
// rows' bit masks.
struct AutotestItemChanRecord {
    TextColumns<17> texts;
    NumberList masks;

    void Clear() {
        texts.Clear();
        masks.clear();
    }
};

struct UIntColumnRecord {
    NumberList values;

    void Clear() { values.clear(); }
};

// Element i of both lists is one mapping of a channel name to its database id.
struct ChannelIdMapRecord {
    NumberList ids;
    TextList names;

    void Clear() {
        ids.clear();
        names.clear();
    }
};

template <class Record>
using Kt310Table = std::array<Record, kKt310TableSize>;

extern Kt310Table<CsvHeaderRecord> g_csvHeaders;
extern Kt310Table<StringColumns1Record> g_channelScanColumns;
extern Kt310Table<ChannelScanRecord> g_channelScans;
extern Kt310Table<StringColumns1Record> g_channelScanResultColumns;
extern Kt310Table<StringColumns5Record> g_channelScanResults;  // Item, Result, Ch, EIA CH, QLTY
extern Kt310Table<StringColumns1Record> g_analogTestColumns;
extern Kt310Table<AnalogChannelRecord> g_analogTestChannels;
extern Kt310Table<StringColumns2Record> g_analogTestLevels;  // Level, Audio.Level
extern Kt310Table<StringColumns5Record> g_analogTestHums;    // LPF, 50/60, 100/120, 150/180, 200/240
extern Kt310Table<StringColumns1Record> g_analogTestDoms;
extern Kt310Table<StringColumns1Record> g_analogTestCnrs;
extern Kt310Table<StringColumns2Record> g_analogTestBeats;  // C/CTB, C/CSO
extern Kt310Table<StringColumns2Record> g_analogTestDgDps;  // DP, DG
extern Kt310Table<StringColumns1Record> g_analogTestCldis;
extern Kt310Table<StringColumns1Record> g_analogTestIcrs;
extern Kt310Table<StringColumns2Record> g_analogTestFmDevs;  // FM Dev, FM Max Dev
extern Kt310Table<UIntColumnRecord> g_analogTestSpares;
extern Kt310Table<StringColumns1Record> g_digitalTestColumns;
extern Kt310Table<DigitalChannelRecord> g_digitalTestChannels;
extern Kt310Table<DigitalQualityRecord> g_digitalTestQualities;
extern Kt310Table<StringColumns5Record> g_digitalTestHums;
extern Kt310Table<StringColumns4Record> g_digitalTestCounters;  // Total Time(s), Total, UnCorr, Corr Bits
extern Kt310Table<UIntColumnRecord> g_digitalTestSpares;
extern Kt310Table<StringColumns1Record> g_tiltColumns;
extern Kt310Table<TiltRecord> g_tilts;
extern Kt310Table<StringColumns1Record> g_spectrumColumns;
extern Kt310Table<StringColumns3Record> g_spectrumPoints;  // Freq, Level, QLTY
extern Kt310Table<StringColumns1Record> g_spectrumSettingColumns;
extern Kt310Table<SpectrumSettingRecord> g_spectrumSettings;
extern Kt310Table<StringColumns2Record> g_constellationColumns;  // channel-info names, point names
extern Kt310Table<ConstellationRecord> g_constellations;
extern Kt310Table<StringColumns1Record> g_cmInfoColumns;
extern Kt310Table<CmInformationRecord> g_cmInfos;
extern Kt310Table<StringColumns2Record> g_cmDownstreamColumns;
extern Kt310Table<CmDownstreamRecord> g_cmDownstreams;
extern Kt310Table<StringColumns2Record> g_cmUpstreamColumns;
extern Kt310Table<CmUpstreamRecord> g_cmUpstreams;
extern Kt310Table<StringColumns1Record> g_cmConfigColumns;
extern Kt310Table<StringColumns5Record> g_cmConfigFiles;     // STD CH, EIA CH, Freq, ID, text
extern Kt310Table<StringColumns2Record> g_equalizerColumns;  // channel-info names, tap names
extern Kt310Table<EqualizerTapsRecord> g_equalizerTaps;
extern Kt310Table<StringColumns1Record> g_gisInfoColumns;
extern Kt310Table<StringColumns3Record> g_gisInfos;  // SMID, CODE, ADDRESS
extern Kt310Table<ChannelIdMapRecord> g_channelIdMaps;
extern Kt310Table<AutotestItemChanRecord> g_autotestItemChans;
extern Kt310Table<UIntColumnRecord> g_autotestItemIds;
extern Kt310Table<StringColumns4Record> g_sortedRowTables;  // name, creation time, id, status

// The user id that the connection's commands gave; the CSV header's Operator ID replaces it.
extern Kt310Table<std::u16string> g_kt310UserIds;

enum CsvSection : std::size_t {
    kCsvChannelScan,
    kCsvChannelScanResult,
    kCsvAnalogChannelTest,
    kCsvDigitalChannelTest,
    kCsvTilt,
    kCsvSpectrumSetting,
    kCsvSpectrum,
    kCsvLimit,
    kCsvConstellation,
    kCsvCmInformation,
    kCsvCmDownstream,
    kCsvCmUpstream,
    kCsvCmConfigureFile,
    kCsvEqualizerTaps,
    kCsvGisInformation,
    kCsvSectionCount
};

enum LevelUnit : int { kLevelDbuv = 0, kLevelDbmv = 1, kLevelDbm = 2 };

// Byte 15 of a connection's content flags: the upload has failed (set by the main thread).
inline constexpr std::size_t kCsvUploadFailedFlag = 15;

// Bytes 0 to 14: the sections listed in [Content]. Byte 15 crosses threads, hence atomic bytes.
extern std::array<std::array<std::atomic<std::uint8_t>, 16>, kKt310TableSize> g_csvContentFlags;
extern std::array<int, kKt310TableSize> g_csvCodePages;  // 936 or 65001
extern std::array<int, kKt310TableSize> g_csvRowCursors;
extern std::array<int, kKt310TableSize> g_csvLevelUnits;  // LevelUnit
extern std::array<int, kKt310TableSize> g_uploadHistoryIds;

// The names by which the service core and the connections know the same two values.
inline constexpr std::array<int, kKt310TableSize>& g_kt310CsvCodePage = g_csvCodePages;
inline constexpr std::array<int, kKt310TableSize>& g_kt310CsvLevelUnit = g_csvLevelUnits;

// Each empties connection s's entry of one section's tables (s outside 1..1000: nothing).
void ClearCsvHistoryHeader(int s);
void ClearCsvContentFlags(int s);  // bytes 0 to 14; byte 15 stays
void ClearCsvChannelScan(int s);
void ClearCsvChannelScanResult(int s);
void ClearCsvAnalogChannelTest(int s);
void ClearCsvDigitalChannelTest(int s);
void ClearCsvTilt(int s);
void ClearCsvSpectrum(int s);
void ClearCsvSpectrumSetting(int s);
void ClearCsvConstellation(int s);
void ClearCsvCmInformation(int s);
void ClearCsvCmDownstream(int s);
void ClearCsvCmUpstream(int s);
void ClearCsvCmConfigureFile(int s);
void ClearCsvEqualizerTaps(int s);
void ClearCsvGisInformation(int s);

// True for a usable KT310 connection number (1 to 1000).
inline bool IsKt310Connection(int s) { return s >= 1 && s < static_cast<int>(kKt310TableSize); }
