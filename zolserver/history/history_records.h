// The history record types and the tables of one KT310-listener connection that the upload
// parsers fill on the connection's receive thread and the storage requests read on the main
// thread. The connection's record (connections/kt310_connection.h) holds them; a fresh set holds
// no memory and only zero bytes, so a constant-initialised table of records costs nothing until
// a connection touches it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/table_text.h"
#include "platform/atomic_cell.h"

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
    bool operator==(const TextColumns&) const = default;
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
    bool operator==(const BlockColumnsRecord&) const = default;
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

    // The same texts, whether or not a field was ever set.
    friend bool operator==(const CsvHeaderRecord& a, const CsvHeaderRecord& b) {
        for (std::size_t f = 0; f < kCsvHeaderFieldCount; ++f) {
            if (a[CsvHeaderField(f)] != b[CsvHeaderField(f)]) return false;
        }
        return true;
    }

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
    bool operator==(const AutotestItemChanRecord&) const = default;
};

struct UIntColumnRecord {
    NumberList values;

    void Clear() { values.clear(); }
    bool operator==(const UIntColumnRecord&) const = default;
};

// Element i of both lists is one mapping of a channel name to its database id.
struct ChannelIdMapRecord {
    NumberList ids;
    TextList names;

    void Clear() {
        ids.clear();
        names.clear();
    }
    bool operator==(const ChannelIdMapRecord&) const = default;
};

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

// The code page in which an upload's CSV text is decoded: 936 or 65001 (UTF-8), which is also
// what a value of zero bytes reads as, so that a fresh record holds only zero bytes.
class CsvCodePage {
public:
    static constexpr int kUtf8 = 65001;

    constexpr CsvCodePage() = default;
    CsvCodePage& operator=(int codePage) {
        m_other = codePage == kUtf8 ? 0 : codePage;
        return *this;
    }
    operator int() const { return m_other == 0 ? kUtf8 : m_other; }
    bool operator==(const CsvCodePage&) const = default;

private:
    int m_other = 0;  // the code page when it is not UTF-8
};

// The CSV history tables of one KT310-listener connection: each field is the connection's entry
// of the table of that name.
struct CsvHistoryTables {
    CsvHeaderRecord csvHeaders{};
    StringColumns1Record channelScanColumns{};
    ChannelScanRecord channelScans{};
    StringColumns1Record channelScanResultColumns{};
    StringColumns5Record channelScanResults{};  // Item, Result, Ch, EIA CH, QLTY
    StringColumns1Record analogTestColumns{};
    AnalogChannelRecord analogTestChannels{};
    StringColumns2Record analogTestLevels{};  // Level, Audio.Level
    StringColumns5Record analogTestHums{};    // LPF, 50/60, 100/120, 150/180, 200/240
    StringColumns1Record analogTestDoms{};
    StringColumns1Record analogTestCnrs{};
    StringColumns2Record analogTestBeats{};  // C/CTB, C/CSO
    StringColumns2Record analogTestDgDps{};  // DP, DG
    StringColumns1Record analogTestCldis{};
    StringColumns1Record analogTestIcrs{};
    StringColumns2Record analogTestFmDevs{};  // FM Dev, FM Max Dev
    UIntColumnRecord analogTestSpares{};
    StringColumns1Record digitalTestColumns{};
    DigitalChannelRecord digitalTestChannels{};
    DigitalQualityRecord digitalTestQualities{};
    StringColumns5Record digitalTestHums{};
    StringColumns4Record digitalTestCounters{};  // Total Time(s), Total, UnCorr, Corr Bits
    UIntColumnRecord digitalTestSpares{};
    StringColumns1Record tiltColumns{};
    TiltRecord tilts{};
    StringColumns1Record spectrumColumns{};
    StringColumns3Record spectrumPoints{};  // Freq, Level, QLTY
    StringColumns1Record spectrumSettingColumns{};
    SpectrumSettingRecord spectrumSettings{};
    StringColumns2Record constellationColumns{};  // channel-info names, point names
    ConstellationRecord constellations{};
    StringColumns1Record cmInfoColumns{};
    CmInformationRecord cmInfos{};
    StringColumns2Record cmDownstreamColumns{};
    CmDownstreamRecord cmDownstreams{};
    StringColumns2Record cmUpstreamColumns{};
    CmUpstreamRecord cmUpstreams{};
    StringColumns1Record cmConfigColumns{};
    StringColumns5Record cmConfigFiles{};     // STD CH, EIA CH, Freq, ID, text
    StringColumns2Record equalizerColumns{};  // channel-info names, tap names
    EqualizerTapsRecord equalizerTaps{};
    StringColumns1Record gisInfoColumns{};
    StringColumns3Record gisInfos{};  // SMID, CODE, ADDRESS
    ChannelIdMapRecord channelIdMaps{};
    AutotestItemChanRecord autotestItemChans{};
    UIntColumnRecord autotestItemIds{};
    StringColumns4Record sortedRowTables{};  // name, creation time, id, status

    // The user id that the connection's commands gave; the CSV header's Operator ID replaces it.
    TableText<char16_t> userIds;

    // Bytes 0 to 14: the sections listed in [Content]. Byte 15 crosses threads, hence atomic bytes.
    std::array<platform::AtomicCell<std::uint8_t>, 16> csvContentFlags{};
    CsvCodePage csvCodePages;  // g_kt310CsvCodePage
    int csvRowCursors = 0;
    int csvLevelUnits = 0;  // LevelUnit (g_kt310CsvLevelUnit)
    int uploadHistoryIds = 0;
    // The name of the upload's open mark in the database (0: none), until its last step.
    std::uint64_t uploadToken = 0;

    bool operator==(const CsvHistoryTables&) const = default;
};

// Each empties one section's tables of the connection's upload.
void ClearCsvHistoryHeader(CsvHistoryTables& t);
void ClearCsvContentFlags(CsvHistoryTables& t);  // bytes 0 to 14; byte 15 stays
void ClearCsvChannelScan(CsvHistoryTables& t);
void ClearCsvChannelScanResult(CsvHistoryTables& t);
void ClearCsvAnalogChannelTest(CsvHistoryTables& t);
void ClearCsvDigitalChannelTest(CsvHistoryTables& t);
void ClearCsvTilt(CsvHistoryTables& t);
void ClearCsvSpectrum(CsvHistoryTables& t);
void ClearCsvSpectrumSetting(CsvHistoryTables& t);
void ClearCsvConstellation(CsvHistoryTables& t);
void ClearCsvCmInformation(CsvHistoryTables& t);
void ClearCsvCmDownstream(CsvHistoryTables& t);
void ClearCsvCmUpstream(CsvHistoryTables& t);
void ClearCsvCmConfigureFile(CsvHistoryTables& t);
void ClearCsvEqualizerTaps(CsvHistoryTables& t);
void ClearCsvGisInformation(CsvHistoryTables& t);
