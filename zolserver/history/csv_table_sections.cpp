/*
 * Turns the plain-table sections of an uploaded history CSV into string columns of
 * CsvHistoryTables. A constant TableSection describes each section, and a TableSectionReader built
 * for one call clears the section's tables, finds the title, matches the header cells to known
 * names and then copies cells row by row. ReadHead has to succeed before any row is read, because
 * it sets the title row and the name positions that the row loops rely on. Most parsers are
 * ParsePlainSection with a different constant; the spectrum setting, configuration file and GIS
 * parsers share the head step but walk their rows themselves. Failures end in Fail, which empties
 * the section again and writes its closing log line.
 */
#include "history/csv_table_sections.h"

#include <span>
#include <string>
#include <vector>

#include "core/log.h"
#include "history/csv_cell_text.h"
#include "history/history_records.h"
#include "platform/codepage.h"

namespace {

using ColumnOfFn = TextList* (*)(CsvHistoryTables& t, std::size_t column);

// Taking the record as a template argument gives records of different types one common function
// pointer type, so a name table can mix them. Each record has its own instantiation, and its
// address also serves SameColumn as the identity of the record. The column index is passed
// straight on, so the indexes in the name tables must fit their records.
template <auto Table>
TextList* ColumnOf(CsvHistoryTables& t, std::size_t column) {
    return &(t.*Table)[column];
}

// One name that a column-header row may hold, and the record column that stores its cells
// (none for "No." and "SAVE CONS"). Names with the same table and column name one column.
struct SectionColumn {
    // This spelling, not the file's, goes into the column list: a header cell "level/power (dbmv)"
    // is stored as "Level/Power (dBmV)".
    std::u16string_view name;
    ColumnOfFn table = nullptr;
    std::size_t column = 0;
    int secondLevelCode = 0;  // [Channel Scan]: the code of the line that refuses a second level name

    bool Stored() const { return table != nullptr; }
    // Stored() comes first because unstored names all have a null table and column 0; without it a
    // second "No." would count as a duplicate. "Ch" and "STD CH" of one section share accessor and
    // index, so they are the same column.
    bool SameColumn(const SectionColumn& other) const {
        return Stored() && table == other.table && column == other.column;
    }
};

struct TableSection {
    std::u16string_view title;
    std::span<const SectionColumn> names;
    // Column 0 of this record receives the accepted header names in file order, unstored ones
    // included.
    StringColumns1Record CsvHistoryTables::*columnList;
    // Runs before reading and again on failure. The promise of empty tables after a false result
    // rests on it, so it has to cover each record that the section's names point to as well as the
    // column list.
    void (*clear)(CsvHistoryTables& t);
    // Last log line of a failure, written after any line that gives the exact reason.
    const char* closingLine;
    // Used directly as the format of WriteLog with two text arguments, so a new section's line
    // needs exactly two %s in this order. A number such as (7) in it is plain text.
    const char* wrongNameLine;  // %s the names read so far, %s the cell
};

constexpr auto kScan = &ColumnOf<&CsvHistoryTables::channelScans>;
// The unit variants of a level share one column, so a header may hold just one of them, and the
// stored values carry no unit; only the name kept in the column list tells it. The codes belong to
// the refused name, not to the earlier one: "Level/Power (dBμV),Level/Power (dBm)" is logged with
// 3.
const SectionColumn kChannelScanNames[] = {
    {u"No."},
    {u"Ch", kScan, kScanCh},
    {u"STD CH", kScan, kScanCh},
    {u"EIA CH", kScan, kScanEiaCh},
    {u"Type", kScan, kScanType},
    {u"Freq (MHz)", kScan, kScanFreq},
    {u"Audio/BW (MHz)", kScan, kScanAudioBw},
    {u"Level/Power (dBμV)", kScan, kScanLevelPower, 1},
    {u"Level/Power (dBmV)", kScan, kScanLevelPower, 2},
    {u"Level/Power (dBm)", kScan, kScanLevelPower, 3},
    {u"Audio.Level (dBμV)", kScan, kScanAudioLevel, 4},
    {u"Audio.Level (dBmV)", kScan, kScanAudioLevel, 5},
    {u"Audio.Level (dBm)", kScan, kScanAudioLevel, 6},
    {u"MER (dB)", kScan, kScanMer},
    {u"Pre-BER", kScan, kScanPreBer},
    {u"Post-BER", kScan, kScanPostBer},
};

constexpr auto kScanResult = &ColumnOf<&CsvHistoryTables::channelScanResults>;
// "Ch" and "STD CH" both lead to column 2, so a header with both is refused.
const SectionColumn kChannelScanResultNames[] = {
    {u"Item", kScanResult, 0},   {u"Result", kScanResult, 1}, {u"Ch", kScanResult, 2},
    {u"STD CH", kScanResult, 2}, {u"EIA CH", kScanResult, 3}, {u"QLTY", kScanResult, 4},
};

constexpr auto kAnalog = &ColumnOf<&CsvHistoryTables::analogTestChannels>;
constexpr auto kAnalogLevel = &ColumnOf<&CsvHistoryTables::analogTestLevels>;
constexpr auto kAnalogHum = &ColumnOf<&CsvHistoryTables::analogTestHums>;
constexpr auto kAnalogBeat = &ColumnOf<&CsvHistoryTables::analogTestBeats>;
constexpr auto kAnalogDgDp = &ColumnOf<&CsvHistoryTables::analogTestDgDps>;
constexpr auto kAnalogFmDev = &ColumnOf<&CsvHistoryTables::analogTestFmDevs>;
// One header row feeds ten records here. Index 0 appears under several accessors, as for "DOM" and
// "CNR (dB)", without a clash, since the accessor is compared along with the index. A record with
// no name in the header stays empty, so row counts may differ from record to record.
const SectionColumn kAnalogChannelTestNames[] = {
    {u"No."},
    {u"Ch", kAnalog, kAnalogCh},
    {u"STD CH", kAnalog, kAnalogCh},
    {u"EIA CH", kAnalog, kAnalogEiaCh},
    {u"Type", kAnalog, kAnalogType},
    {u"Freq (MHz)", kAnalog, kAnalogFreq},
    {u"Audio (MHz)", kAnalog, kAnalogAudio},
    {u"QLTY", kAnalog, kAnalogQlty},
    {u"Level (dBμV)", kAnalogLevel, 0},
    {u"Level (dBmV)", kAnalogLevel, 0},
    {u"Level (dBm)", kAnalogLevel, 0},
    {u"Audio.Level (dBμV)", kAnalogLevel, 1},
    {u"Audio.Level (dBmV)", kAnalogLevel, 1},
    {u"Audio.Level (dBm)", kAnalogLevel, 1},
    {u"HUM (LPF)", kAnalogHum, 0},
    {u"HUM (50/60Hz)", kAnalogHum, 1},
    {u"HUM (100/120Hz)", kAnalogHum, 2},
    {u"HUM (150/180Hz)", kAnalogHum, 3},
    {u"HUM (200/240Hz)", kAnalogHum, 4},
    {u"DOM", &ColumnOf<&CsvHistoryTables::analogTestDoms>, 0},
    {u"CNR (dB)", &ColumnOf<&CsvHistoryTables::analogTestCnrs>, 0},
    {u"C/CTB (dB)", kAnalogBeat, 0},
    {u"C/CSO (dB)", kAnalogBeat, 1},
    {u"DP (°)", kAnalogDgDp, 0},
    {u"DG (%)", kAnalogDgDp, 1},
    {u"CLDI (ns)", &ColumnOf<&CsvHistoryTables::analogTestCldis>, 0},
    {u"ICR (dB)", &ColumnOf<&CsvHistoryTables::analogTestIcrs>, 0},
    {u"FM Dev", kAnalogFmDev, 0},
    {u"FM Max Dev", kAnalogFmDev, 1},
};

constexpr auto kDigital = &ColumnOf<&CsvHistoryTables::digitalTestChannels>;
constexpr auto kQuality = &ColumnOf<&CsvHistoryTables::digitalTestQualities>;
constexpr auto kDigitalHum = &ColumnOf<&CsvHistoryTables::digitalTestHums>;
constexpr auto kCounter = &ColumnOf<&CsvHistoryTables::digitalTestCounters>;
// "SAVE CONS" is accepted but its cells are dropped. It still has to be listed: an unlisted name
// would make the whole section fail.
const SectionColumn kDigitalChannelTestNames[] = {
    {u"No."},
    {u"SAVE CONS"},
    {u"Ch", kDigital, kDigitalCh},
    {u"STD CH", kDigital, kDigitalCh},
    {u"EIA CH", kDigital, kDigitalEiaCh},
    {u"Type", kDigital, kDigitalType},
    {u"Freq (MHz)", kDigital, kDigitalFreq},
    {u"BW (MHz)", kDigital, kDigitalBw},
    {u"STD", kDigital, kDigitalStd},
    {u"Mode", kDigital, kDigitalMode},
    {u"SR (MS/s)", kDigital, kDigitalSr},
    {u"QLTY", kDigital, kDigitalQlty},
    {u"Interleaver", kQuality, kQualityInterleaver},
    {u"Power (dBμV)", kQuality, kQualityPower},
    {u"Power (dBmV)", kQuality, kQualityPower},
    {u"Power (dBm)", kQuality, kQualityPower},
    {u"Lock Status", kQuality, kQualityLockStatus},
    {u"SNR (dB)", kQuality, kQualitySnr},
    {u"EVM", kQuality, kQualityEvm},
    {u"MER (dB)", kQuality, kQualityMer},
    {u"Pre-BER", kQuality, kQualityPreBer},
    {u"Post-BER", kQuality, kQualityPostBer},
    {u"HUM (LPF)", kDigitalHum, 0},
    {u"HUM (50/60Hz)", kDigitalHum, 1},
    {u"HUM (100/120Hz)", kDigitalHum, 2},
    {u"HUM (150/180Hz)", kDigitalHum, 3},
    {u"HUM (200/240Hz)", kDigitalHum, 4},
    {u"Total Time(s)", kCounter, 0},
    {u"Total Bits", kCounter, 1},
    {u"UnCorr Bits", kCounter, 2},
    {u"Corr Bits", kCounter, 3},
};

constexpr auto kTilt = &ColumnOf<&CsvHistoryTables::tilts>;
// The level units share a column as in the channel scan, but without second level codes, so a
// second unit is reported by the section's wrong-name line.
const SectionColumn kTiltNames[] = {
    {u"No."},
    {u"Ch", kTilt, kTiltCh},
    {u"STD CH", kTilt, kTiltCh},
    {u"EIA CH", kTilt, kTiltEiaCh},
    {u"Type", kTilt, kTiltType},
    {u"Freq (MHz)", kTilt, kTiltFreq},
    {u"Level/Power (dBμV)", kTilt, kTiltLevelPower},
    {u"Level/Power (dBmV)", kTilt, kTiltLevelPower},
    {u"Level/Power (dBm)", kTilt, kTiltLevelPower},
    {u"TILT (dB)", kTilt, kTiltTilt},
    {u"QLTY", kTilt, kTiltQlty},
};

constexpr auto kPoint = &ColumnOf<&CsvHistoryTables::spectrumPoints>;
const SectionColumn kSpectrumNames[] = {
    {u"No."},
    {u"Freq (MHz)", kPoint, 0},
    {u"Level (dBμV)", kPoint, 1},
    {u"Level (dBmV)", kPoint, 1},
    {u"Level (dBm)", kPoint, 1},
    {u"QLTY", kPoint, 2},
};

// None of these names is stored, so ReadDataRow would keep nothing; the parser takes cells 2 and 3
// of each row itself.
const SectionColumn kSpectrumSettingNames[] = {{u"No."}, {u"Item"}, {u"Value"}};

constexpr auto kCmInfo = &ColumnOf<&CsvHistoryTables::cmInfos>;
// There is no plain "Ch" in this list, so a header that uses it in place of "STD CH" is refused.
const SectionColumn kCmInformationNames[] = {
    {u"No."},
    {u"STD CH", kCmInfo, kCmInfoStdCh},
    {u"EIA CH", kCmInfo, kCmInfoEiaCh},
    {u"Freq (MHz)", kCmInfo, kCmInfoFreq},
    {u"ID", kCmInfo, kCmInfoId},
    {u"CM State", kCmInfo, kCmInfoState},
    {u"Type", kCmInfo, kCmInfoType},
    {u"Standard", kCmInfo, kCmInfoStandard},
    {u"CM Version", kCmInfo, kCmInfoVersion},
    {u"CM MAC", kCmInfo, kCmInfoMac},
    {u"CM IP", kCmInfo, kCmInfoIp},
    {u"IP ADDR", kCmInfo, kCmInfoIpAddr},
    {u"NET MASK", kCmInfo, kCmInfoNetMask},
    {u"GATEWAY", kCmInfo, kCmInfoGateway},
    {u"DNS", kCmInfo, kCmInfoDns},
    {u"TFTP IP", kCmInfo, kCmInfoTftpIp},
    {u"Level Correction", kCmInfo, kCmInfoLevelCorrection},
};

// Column 5 of the configuration-file record collects the text lines; no header name names it.
constexpr std::size_t kConfigTextColumn = 4;
constexpr auto kConfig = &ColumnOf<&CsvHistoryTables::cmConfigFiles>;
// The parser depends on these indexes: 0 marks the cell that also carries the text lines, and 3
// ends a channel row.
const SectionColumn kCmConfigureFileNames[] = {
    {u"STD CH", kConfig, 0}, {u"EIA CH", kConfig, 1}, {u"Freq (MHz)", kConfig, 2}, {u"ID", kConfig, 3}};

constexpr auto kGis = &ColumnOf<&CsvHistoryTables::gisInfos>;
const SectionColumn kGisInformationNames[] = {{u"SMID", kGis, 0}, {u"CODE", kGis, 1}, {u"ADDRESS", kGis, 2}};

// The fixed (7) continues the second level codes 1 to 6, which ReadHead prints with a format of
// its own.
const TableSection kChannelScanSection{
    u"Channel Scan",
    kChannelScanNames,
    &CsvHistoryTables::channelScanColumns,
    ClearCsvChannelScan,
    "ZolServer(解析KT310历史记录(CSV)数据) 解析频道扫描内容数据异常为空值...",
    "ZolServer(解析KT310历史记录(CSV)数据) 解析频道扫描内容目录(%s)异常失败(失败位置:%s)(7)..."};
const TableSection kChannelScanResultSection{
    u"Channel Scan Result",
    kChannelScanResultNames,
    &CsvHistoryTables::channelScanResultColumns,
    ClearCsvChannelScanResult,
    "ZolServer(解析KT310历史记录(CSV)数据) 解析频道扫描结果数据异常为空值...",
    "ZolServer(解析KT310历史记录(CSV)数据) 解析频道扫描结果目录(%s)异常失败(失败位置:%s)..."};
const TableSection kAnalogChannelTestSection{
    u"Analog Channel Test",
    kAnalogChannelTestNames,
    &CsvHistoryTables::analogTestColumns,
    ClearCsvAnalogChannelTest,
    "ZolServer(解析KT310历史记录(CSV)数据) 解析模拟频道测量数据异常为空值...",
    "ZolServer(解析KT310历史记录(CSV)数据) 解析模拟频道测量内容目录(%s)异常失败(失败位置:%s)(10)..."};
const TableSection kDigitalChannelTestSection{
    u"Digital Channel Test",
    kDigitalChannelTestNames,
    &CsvHistoryTables::digitalTestColumns,
    ClearCsvDigitalChannelTest,
    "ZolServer(解析KT310历史记录(CSV)数据) 解析数字频道测量数据异常为空值...",
    "ZolServer(解析KT310历史记录(CSV)数据) 解析数字频道测量内容目录(%s)异常失败(失败位置:%s)(6)..."};
const TableSection kTiltSection{
    u"Tilt",
    kTiltNames,
    &CsvHistoryTables::tiltColumns,
    ClearCsvTilt,
    "ZolServer(解析KT310历史记录(CSV)数据) 解析斜率数据异常为空值...",
    "ZolServer(解析KT310历史记录(CSV)数据) 解析斜率内容目录(%s)异常失败(失败位置:%s)(2)..."};
const TableSection kSpectrumSettingSection{
    u"Spectrum Setting",
    kSpectrumSettingNames,
    &CsvHistoryTables::spectrumSettingColumns,
    ClearCsvSpectrumSetting,
    "ZolServer(解析KT310历史记录(CSV)数据) 解析频谱设置数据异常为空值...",
    "ZolServer(解析KT310历史记录(CSV)数据) 解析频谱设置内容目录(%s)异常失败(失败位置:%s)(2)..."};
const TableSection kSpectrumSection{
    u"Spectrum",
    kSpectrumNames,
    &CsvHistoryTables::spectrumColumns,
    ClearCsvSpectrum,
    "ZolServer(解析KT310历史记录(CSV)数据) 解析频谱数据异常为空值...",
    "ZolServer(解析KT310历史记录(CSV)数据) 解析频谱内容目录(%s)异常失败(失败位置:%s)(2)..."};
const TableSection kCmInformationSection{
    u"CM Information",
    kCmInformationNames,
    &CsvHistoryTables::cmInfoColumns,
    ClearCsvCmInformation,
    "ZolServer(解析KT310历史记录(CSV)数据) 解析CM信息内容数据异常为空值...",
    "ZolServer(解析KT310历史记录(CSV)数据) 解析CM信息内容目录(%s)异常失败(失败位置:%s)(2)..."};
const TableSection kCmConfigureFileSection{
    u"CM Configure File",
    kCmConfigureFileNames,
    &CsvHistoryTables::cmConfigColumns,
    ClearCsvCmConfigureFile,
    "ZolServer(解析KT310历史记录(CSV)数据) 解析CM配置文件内容数据异常为空值...",
    "ZolServer(解析KT310历史记录(CSV)数据) 解析CM配置文件内容目录(%s)异常失败(失败位置:%s)(2)..."};
const TableSection kGisInformationSection{
    u"Gis Information",
    kGisInformationNames,
    &CsvHistoryTables::gisInfoColumns,
    ClearCsvGisInformation,
    "ZolServer(解析KT310历史记录(CSV)数据GIS) 解析GIS文件信息内容数据异常为空值...",
    "ZolServer(解析KT310历史记录(CSV)数据GIS) 解析GIS文件信息内容目录(%s)异常失败(失败位置:%s)(2)..."};

// The names arrive with a comma after each, as in "No.,Ch,". Without keepLastComma the result is
// "No.,Ch". The empty check matters when the very first header cell is refused: remove_suffix on
// an empty view is undefined. The view is passed by value, so the caller's string keeps its comma.
std::string JoinedForLog(std::u16string_view joined, bool keepLastComma) {
    if (!keepLastComma && !joined.empty()) joined.remove_suffix(1);
    return ToLogText(joined, 256);
}

// An empty first cell alone does not end the data: ",Digital,ok" is still a row. Only a missing
// cell 1 or an empty line does, so a title that follows without an empty line between is read as
// data.
bool IsDataRow(const CsvTextTable& table, int row) {
    const std::string* first = table.GetCell(row, 1);
    return first != nullptr && !IsEmptyLineCell(first);
}

// One pass over a section: the title, its column-header row, then the data rows.
class TableSectionReader {
public:
    // Keeps references only, so the tables and the CSV text must outlive the reader. The code page
    // is copied here, which means it has to be set in the tables before a reader is built.
    TableSectionReader(const TableSection& section, CsvHistoryTables& t, const CsvTextTable& table)
        : m_section(section), m_t(t), m_table(table), m_codePage(t.csvCodePages) {}

    // Steps shared by every member: clear, find the title, read the column-header row. On a
    // false result the failure is logged and the tables are empty.
    bool ReadHead(int startRow) {
        // The parsers append, so rows left from an earlier upload on the same tables would
        // otherwise stay in front of the new ones.
        m_section.clear(m_t);
        int row = startRow;
        // Ends at a match or at a row without cell 1, never at a merely empty cell. The first
        // match wins, even if it is a data cell of an earlier section, so startRow should lie
        // close to the wanted title.
        for (;; ++row) {
            const std::string* first = m_table.GetCell(row, 1);
            if (first == nullptr) return Fail();
            if (CsvCellEqualsBareOrBracketed(first, m_codePage, m_section.title, u'[', u']')) break;
        }
        m_titleRow = row;
        const int headerRow = row + 1;
        // The header must stand directly under the title. A present but empty first cell is no
        // failure: the loop below then ends at once with no names, and a plain section stores
        // nothing.
        if (m_table.GetCell(headerRow, 1) == nullptr) return Fail();
        std::u16string joined;
        for (int column = 1;; ++column) {
            const std::string* cell = m_table.GetCell(headerRow, column);
            // An empty cell closes the header, and data cells to the right of it are ignored as
            // well, because rows are read only as far as there are positions. "Ch,EIA CH,,Type"
            // therefore yields two columns.
            if (cell == nullptr || cell->empty() || IsEmptyLineCell(cell)) break;
            const SectionColumn* name = FindName(cell);
            if (name == nullptr) {
                // Logged before Fail, so that the exact reason stands above the closing line. For
                // "No.,Ch,Foo" the two arguments are "No.,Ch" and "Foo".
                WriteLog(m_section.wrongNameLine, JoinedForLog(joined, false).c_str(),
                         ToLogText(DecodeCsvCell(*cell, m_codePage), 256).c_str());
                return Fail();
            }
            if (const SectionColumn* earlier = FindStoredColumn(*name)) {
                // A column named twice would get two cells per row against one in the others.
                if (name->secondLevelCode != 0 && earlier->secondLevelCode != 0) {
                    // The text names the channel scan because only that name table sets codes.
                    // This line keeps the comma after the last accepted name, unlike the
                    // wrong-name line.
                    WriteLog(
                        "ZolServer(解析KT310历史记录(CSV)数据) "
                        "解析频道扫描内容目录(%s)异常失败(失败位置:%s)(%d)...",
                        JoinedForLog(joined, true).c_str(),
                        ToLogText(DecodeCsvCell(*cell, m_codePage), 256).c_str(), name->secondLevelCode);
                } else {
                    WriteLog(m_section.wrongNameLine, JoinedForLog(joined, false).c_str(),
                             ToLogText(DecodeCsvCell(*cell, m_codePage), 256).c_str());
                }
                return Fail();
            }
            // Unstored names are added too. Entry i must describe cell i + 1, and leaving out
            // "No." would shift the later columns by one.
            m_positions.push_back(name);
            (m_t.*m_section.columnList)[0].emplace_back(name->name);
            joined.append(name->name);
            joined.push_back(u',');
        }
        return true;
    }

    // Title, header, data: a title in row 4 puts the header in row 5 and the first data in row 6.
    // Meaningful only after ReadHead has returned true.
    int FirstDataRow() const { return m_titleRow + 2; }
    const std::vector<const SectionColumn*>& Positions() const { return m_positions; }
    int CodePage() const { return m_codePage; }

    // A cell missing from a short row reads as empty text, which lets the callers store an entry
    // for it and keep the columns equally long.
    std::u16string CellText(int row, int column) const {
        const std::string* cell = m_table.GetCell(row, column);
        return cell ? DecodeCsvCell(*cell, m_codePage) : std::u16string();
    }

    // Step 4: every cell under a stored name goes to its column.
    void ReadDataRow(int row) const {
        // Each stored name gets exactly one entry per row, so entry n of all columns named in the
        // header comes from the same data row. Cells beyond the last name are not looked at.
        for (std::size_t i = 0; i < m_positions.size(); ++i) {
            const SectionColumn& name = *m_positions[i];
            if (!name.Stored()) continue;
            name.table(m_t, name.column)->push_back(CellText(row, static_cast<int>(i) + 1));
        }
    }

    // Clears first because rows may already have been stored when a later one is refused. The
    // literal is converted to GBK for the log call that takes that encoding. The constant false
    // lets callers write "return Fail()".
    bool Fail() const {
        m_section.clear(m_t);
        WriteLogGbk(platform::Utf8ToGbkLossy(m_section.closingLine));
        return false;
    }

private:
    // The result points into a name array of static lifetime, so m_positions may keep it.
    const SectionColumn* FindName(const std::string* cell) const {
        for (const SectionColumn& name : m_section.names) {
            if (CsvCellEquals(cell, m_codePage, name.name)) return &name;
        }
        return nullptr;
    }

    // Looks only at names accepted so far, and so has to run before the new name is added, or the
    // name would find itself.
    const SectionColumn* FindStoredColumn(const SectionColumn& name) const {
        for (const SectionColumn* earlier : m_positions) {
            if (earlier->SameColumn(name)) return earlier;
        }
        return nullptr;
    }

    const TableSection& m_section;
    CsvHistoryTables& m_t;
    const CsvTextTable& m_table;
    const int m_codePage;
    // Stays 0 until ReadHead has found the title.
    int m_titleRow = 0;
    std::vector<const SectionColumn*> m_positions;
};

// A header without data rows is a success that leaves just the column list filled. When ReadHead
// fails it has already logged and cleared, so nothing is left to do here.
bool ParsePlainSection(const TableSection& section, CsvHistoryTables& t, const CsvTextTable& table,
                       int startRow) {
    TableSectionReader reader(section, t, table);
    if (!reader.ReadHead(startRow)) return false;
    for (int row = reader.FirstDataRow(); IsDataRow(table, row); ++row) reader.ReadDataRow(row);
    return true;
}

// The position in this list is the column of t.spectrumSettings: "RBW" stands seventh, so its
// value goes to column 6. Reordering or inserting items changes where values are stored and must
// go together with the kSetting constants.
constexpr std::u16string_view kSpectrumSettingItems[] = {u"Center Frequency",
                                                         u"Span",
                                                         u"Start Frequency",
                                                         u"Stop Frequency",
                                                         u"Reference Level",
                                                         u"Scale",
                                                         u"RBW",
                                                         u"VBW",
                                                         u"Detector",
                                                         u"Sweep Time",
                                                         u"Sweep Mode",
                                                         u"AMP",
                                                         u"ATT"};

}  // namespace

// The wrappers that follow in this form choose the section constant and nothing else; a change to
// title search, header check or row end belongs in the reader.
bool ParseCsvChannelScan(CsvHistoryTables& t, const CsvTextTable& table, int startRow) {
    return ParsePlainSection(kChannelScanSection, t, table, startRow);
}

bool ParseCsvChannelScanResult(CsvHistoryTables& t, const CsvTextTable& table, int startRow) {
    return ParsePlainSection(kChannelScanResultSection, t, table, startRow);
}

bool ParseCsvAnalogChannelTest(CsvHistoryTables& t, const CsvTextTable& table, int startRow) {
    return ParsePlainSection(kAnalogChannelTestSection, t, table, startRow);
}

bool ParseCsvDigitalChannelTest(CsvHistoryTables& t, const CsvTextTable& table, int startRow) {
    return ParsePlainSection(kDigitalChannelTestSection, t, table, startRow);
}

bool ParseCsvTilt(CsvHistoryTables& t, const CsvTextTable& table, int startRow) {
    return ParsePlainSection(kTiltSection, t, table, startRow);
}

bool ParseCsvSpectrum(CsvHistoryTables& t, const CsvTextTable& table, int startRow) {
    return ParsePlainSection(kSpectrumSection, t, table, startRow);
}

bool ParseCsvCmInformation(CsvHistoryTables& t, const CsvTextTable& table, int startRow) {
    return ParsePlainSection(kCmInformationSection, t, table, startRow);
}

// Here the row, not the header, picks the target column. An item listed twice gives its column two
// entries, and one that is absent leaves its column empty. Unlike in the plain tables, one bad row
// discards the whole section.
bool ParseCsvSpectrumSetting(CsvHistoryTables& t, const CsvTextTable& table, int startRow) {
    TableSectionReader reader(kSpectrumSettingSection, t, table);
    if (!reader.ReadHead(startRow)) return false;
    // The rows are read by position: cell 2 the item, cell 3 the value, up to a row without cell 2.
    for (int row = reader.FirstDataRow();; ++row) {
        const std::string* item = table.GetCell(row, 2);
        if (item == nullptr) break;
        // A present but empty item is an error, whereas a missing one is the normal end of the
        // table.
        if (item->empty()) {
            WriteLog("ZolServer(解析KT310历史记录(CSV)数据) 解析频谱设置异常失败(失败位置为空值)...");
            return reader.Fail();
        }
        std::size_t column = 0;
        // Items may stand in angle brackets, as in "<Span>", while titles use square ones. If
        // nothing matches, column ends at the list size, which the next check turns into a failure
        // before it could be used as an index.
        while (column < std::size(kSpectrumSettingItems) &&
               !CsvCellEqualsBareOrBracketed(item, reader.CodePage(), kSpectrumSettingItems[column], u'<',
                                             u'>')) {
            ++column;
        }
        if (column == std::size(kSpectrumSettingItems)) {
            WriteLog("ZolServer(解析KT310历史记录(CSV)数据) 解析频谱设置异常失败(失败位置:%s)...",
                     ToLogText(reader.CellText(row, 2), 256).c_str());
            return reader.Fail();
        }
        // A row without cell 3 stores an empty text for its item.
        t.spectrumSettings[column].push_back(reader.CellText(row, 3));
    }
    return true;
}

bool ParseCsvCmConfigureFile(CsvHistoryTables& t, const CsvTextTable& table, int startRow) {
    TableSectionReader reader(kCmConfigureFileSection, t, table);
    if (!reader.ReadHead(startRow)) return false;
    // Rows alternate between a channel row and the lines of that modem's configuration file; a
    // repeated column-header row starts the next channel.
    StringColumns5Record& record = t.cmConfigFiles;
    // Starts true because ReadHead has consumed the first header row, so the first data row
    // describes a channel.
    bool channelMode = true;
    // Keeps a section without rows from getting a text entry that belongs to no channel.
    bool anyRow = false;
    std::u16string collected;
    for (int row = reader.FirstDataRow(); IsDataRow(table, row); ++row) {
        anyRow = true;
        const auto& positions = reader.Positions();
        for (std::size_t i = 0; i < positions.size(); ++i) {
            const SectionColumn& name = *positions[i];
            std::u16string cell = reader.CellText(row, static_cast<int>(i) + 1);
            // All names of this section are stored, so column 0 can only mean STD CH and not the
            // default of an unstored name.
            if (name.column == 0) {  // STD CH
                if (EqualsIgnoreAsciiCase(cell, name.name)) {
                    // A repeated header closes the channel before it. The clear is needed because
                    // a moved-from string has unspecified content and is filled again for the next
                    // channel.
                    record[kConfigTextColumn].push_back(std::move(collected));
                    collected.clear();
                    channelMode = true;
                } else if (!channelMode) {
                    // Only the cell under STD CH counts as text; the other cells of a text row are
                    // skipped because channelMode is false. The break follows each line, the last
                    // one included: "A<br />B<br />".
                    collected += cell;
                    collected += u"<br />";
                } else {
                    record[0].push_back(std::move(cell));
                }
            } else if (channelMode && !EqualsIgnoreAsciiCase(cell, name.name)) {
                // In a repeated header row the STD CH cell has just switched channelMode on, so
                // the comparison above is what keeps "EIA CH" and the other names from being
                // stored as values.
                record[name.column].push_back(std::move(cell));
                if (name.column == 3) channelMode = false;  // after the ID come the text lines
            }
        }
    }
    // The last channel has no header row after it, so its text is stored here. This gives the text
    // column one entry per channel, even for a channel without text lines.
    if (anyRow) record[kConfigTextColumn].push_back(std::move(collected));
    return true;
}

// Accepts no row or one row. With none, the column list remains filled and the result is true.
bool ParseCsvGisInformation(CsvHistoryTables& t, const CsvTextTable& table, int startRow) {
    TableSectionReader reader(kGisInformationSection, t, table);
    if (!reader.ReadHead(startRow)) return false;
    const int row = reader.FirstDataRow();
    if (!IsDataRow(table, row)) return true;
    // Checked before anything is stored. A second row makes the section fail instead of keeping
    // the first.
    if (IsDataRow(table, row + 1)) {
        WriteLog(
            "ZolServer(解析KT310历史记录(CSV)数据GIS) "
            "解析GIS文件信息内容数量超出一条记录,csv文件异常错误...");
        return reader.Fail();
    }
    reader.ReadDataRow(row);
    return true;
}
