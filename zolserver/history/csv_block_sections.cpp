/*
 * Reads a section of repeated channel and measurement blocks from a parsed CSV table into the
 * connection's history tables. The four public parsers differ only in the constant BlockSection
 * they hand to BlockSectionPass. The pass finds the title, reads the channel header below it, then
 * takes each following row as a measurement header, a channel header or data under the header read
 * last. While storing cells it collects the start and end rows of both halves of a block, and
 * writes them to the record only when they pair up. A failure clears the section's tables again.
 */
#include "history/csv_block_sections.h"

#include <span>
#include <string>
#include <vector>

#include "core/log.h"
#include "history/csv_cell_text.h"
#include "history/history_records.h"
#include "platform/codepage.h"

namespace {

constexpr int kNotStored = -1;

// Maps one accepted header text to the column its cells go to. Several texts may share a column,
// as the three level units do; the unit is then kept only in the stored header names.
struct BlockName {
    std::u16string_view name;
    int column;  // in the channel-info or the measurement columns; kNotStored for "No."
};

// References and spans into the connection's tables, not copies, so they hold only while those
// tables stay in place. They give the pass one shape for records of different types.
struct BlockRecordView {
    TextList& channelRows;
    TextList& measureRows;
    std::span<TextList> channelColumns;
    std::span<TextList> measureColumns;
};

template <auto Table>
BlockRecordView RecordOf(CsvHistoryTables& t) {
    auto& record = t.*Table;
    return {record.channelRows, record.measureRows, record.channelInfo.columns, record.measures.columns};
}

struct BlockSection {
    std::u16string_view title;
    const char* word;  // the section's word in the log lines
    std::span<const BlockName> channelNames;
    // First-cell texts that mark a later row as a channel header; the header right under the title
    // is read without this test.
    std::span<const BlockName> channelStartWords;
    std::span<const BlockName> measureNames;
    // When set, a channel block without measurement rows is removed once the next channel header
    // arrives; otherwise that header fails the section.
    bool dropsBlocksWithoutMeasures;
    void (*clear)(CsvHistoryTables& t);
    BlockRecordView (*record)(CsvHistoryTables& t);
    StringColumns2Record CsvHistoryTables::*columnNames;
};

// "Ch" must stay first: the equalizer's list is this array without its first entry.
const BlockName kBlockChannelNames[] = {
    {u"Ch", kBlockCh},           {u"STD CH", kBlockCh}, {u"EIA CH", kBlockEiaCh}, {u"Type", kBlockType},
    {u"Freq (MHz)", kBlockFreq}, {u"STD", kBlockStd},   {u"Mode", kBlockMode},    {u"SR (MS/s)", kBlockSr}};
// Narrower than the names a channel header may hold: a later row that opens with "Type" or "Mode"
// is taken as data, not as a header.
const BlockName kConstellationStartWords[] = {{u"Ch", kBlockCh}, {u"STD CH", kBlockCh}};
const BlockName kConstellationMeasureNames[] = {
    {u"No.", kNotStored}, {u"Point x", kPointX}, {u"Point y", kPointY}};

const BlockName kCmChannelNames[] = {{u"STD CH", kCmChannelStdCh},
                                     {u"EIA CH", kCmChannelEiaCh},
                                     {u"Freq (MHz)", kCmChannelFreq},
                                     {u"ID", kCmChannelId}};
const BlockName kCmDownstreamMeasureNames[] = {
    {u"No.", kNotStored},         {u"Freq (MHz)", kDownFreq},    {u"Mode", kDownMode},
    {u"Primary", kDownPrimary},   {u"Level (dBμV)", kDownLevel}, {u"Level (dBmV)", kDownLevel},
    {u"Level (dBm)", kDownLevel}, {u"MER (dB)", kDownMer},       {u"SR (MS/s)", kDownSr},
    {u"Pre-BER", kDownPreBer},    {u"Post-BER", kDownPostBer}};
const BlockName kCmUpstreamMeasureNames[] = {{u"No.", kNotStored},        {u"ID", kUpId},
                                             {u"Freq (MHz)", kUpFreq},    {u"Mode", kUpMode},
                                             {u"Level (dBμV)", kUpLevel}, {u"Level (dBmV)", kUpLevel},
                                             {u"Level (dBm)", kUpLevel},  {u"BW (MHz)", kUpBw}};

// The equalizer's channel header knows "STD CH" only, not "Ch".
const std::span<const BlockName> kEqualizerChannelNames = std::span(kBlockChannelNames).subspan(1);
const BlockName kEqualizerMeasureNames[] = {{u"No.", kNotStored},
                                            {u"Delay (μs)", kTapDelay},
                                            {u"Distance (m/ft)", kTapDistance},
                                            {u"Attenuation (dB)", kTapAttenuation},
                                            {u"Freq (MHz)", kTapFreq},
                                            {u"Frequency Response (dB)", kTapFrequencyResponse},
                                            {u"Group Delay (ns)", kTapGroupDelay}};

const BlockSection kConstellationSection{u"Constellation",
                                         "星座图",
                                         kBlockChannelNames,
                                         kConstellationStartWords,
                                         kConstellationMeasureNames,
                                         false,
                                         ClearCsvConstellation,
                                         RecordOf<&CsvHistoryTables::constellations>,
                                         &CsvHistoryTables::constellationColumns};
const BlockSection kCmDownstreamSection{u"CM Downstream",
                                        "CM下行",
                                        kCmChannelNames,
                                        kCmChannelNames,
                                        kCmDownstreamMeasureNames,
                                        true,
                                        ClearCsvCmDownstream,
                                        RecordOf<&CsvHistoryTables::cmDownstreams>,
                                        &CsvHistoryTables::cmDownstreamColumns};
const BlockSection kCmUpstreamSection{u"CM Upstream",
                                      "CM上行",
                                      kCmChannelNames,
                                      kCmChannelNames,
                                      kCmUpstreamMeasureNames,
                                      true,
                                      ClearCsvCmUpstream,
                                      RecordOf<&CsvHistoryTables::cmUpstreams>,
                                      &CsvHistoryTables::cmUpstreamColumns};
const BlockSection kEqualizerTapsSection{u"Equalizer Taps",
                                         "均衡器",
                                         kEqualizerChannelNames,
                                         kEqualizerChannelNames,
                                         kEqualizerMeasureNames,
                                         false,
                                         ClearCsvEqualizerTaps,
                                         RecordOf<&CsvHistoryTables::equalizerTaps>,
                                         &CsvHistoryTables::equalizerColumns};

// Removes rows [start, end) from the columns. A column the header did not name can be shorter than
// the range, so both bounds are clamped to its size: 1 and 2 become 0 and 0 on an empty column,
// and nothing is erased.
void EraseRows(std::span<TextList> columns, int start, int end) {
    if (start < 0 || end <= start) return;
    for (TextList& column : columns) {
        const std::size_t first = std::min<std::size_t>(static_cast<std::size_t>(start), column.size());
        const std::size_t last = std::min<std::size_t>(static_cast<std::size_t>(end), column.size());
        column.erase(column.begin() + first, column.begin() + last);
    }
}

void ClearColumns(std::span<TextList> columns) {
    for (TextList& column : columns) column.clear();
}

// One pass over a block section.
class BlockSectionPass {
public:
    // The section, the tables and the CSV table are kept by reference and must outlive the pass.
    // Run does not reset the counters and index lists, so each parse needs a new object.
    BlockSectionPass(const BlockSection& section, CsvHistoryTables& t, const CsvTextTable& table)
        : m_section(section),
          m_t(t),
          m_table(table),
          m_codePage(t.csvCodePages),
          m_word(platform::Utf8ToGbkLossy(section.word)),
          m_record(section.record(t)),
          m_names(t.*section.columnNames) {}

    bool Run(int startRow) {
        // Cleared first, so rows of an earlier upload are gone even when the title is not found.
        m_section.clear(m_t);
        int row = startRow;
        // Cell columns count from 1. The title may be bare or in brackets, and a null first cell
        // ends the search as a failure.
        for (;; ++row) {
            const std::string* first = m_table.GetCell(row, 1);
            if (first == nullptr) return Fail();
            if (CsvCellEqualsBareOrBracketed(first, m_codePage, m_section.title, u'[', u']')) break;
        }
        ++row;
        if (m_table.GetCell(row, 1) == nullptr) return Fail();
        if (!ReadHeader(row, m_section.channelNames, m_names[0], m_channelPositions, 2)) return Fail();
        ++row;
        // A header with no data below it is a valid empty section. EndSection is skipped then,
        // since for a constellation it would add a lone 0 to m_channelIndex and the final check
        // would fail.
        if (IsDataRow(row)) {
            do {
                if (!ReadRow(row)) return Fail();
            } while (IsDataRow(++row));
            EndSection();
        }
        return FinalCheck();
    }

private:
    bool IsDataRow(int row) const {
        const std::string* first = m_table.GetCell(row, 1);
        return first != nullptr && !IsEmptyLineCell(first);
    }

    static const BlockName* Find(std::span<const BlockName> names, const std::string* cell, int codePage) {
        for (const BlockName& name : names) {
            if (CsvCellEquals(cell, codePage, name.name)) return &name;
        }
        return nullptr;
    }

    // Fills positions so that entry i is the target column of CSV column i + 1, and nameList with
    // the table's spelling rather than the file's. The first missing or empty cell ends the
    // header, so names after a gap are not read, and a header that opens with an empty cell
    // succeeds with no names. For an unknown name, failureCode tells the log which header it was:
    // 2 under the title, 4 a measurement header, 6 a later channel header.
    bool ReadHeader(int row, std::span<const BlockName> names, TextList& nameList,
                    std::vector<int>& positions, int failureCode) {
        nameList.clear();
        positions.clear();
        std::u16string joined;
        for (int column = 1;; ++column) {
            const std::string* cell = m_table.GetCell(row, column);
            if (cell == nullptr || cell->empty() || IsEmptyLineCell(cell)) return true;
            const BlockName* name = Find(names, cell, m_codePage);
            if (name == nullptr) {
                if (!joined.empty()) joined.pop_back();
                WriteLog(
                    "ZolServer(解析KT310历史记录(CSV)数据) 解析%s内容目录(%s)异常失败(失败位置:%s)(%d)...",
                    m_word.c_str(), ToLogText(joined, 256).c_str(),
                    ToLogText(DecodeCsvCell(*cell, m_codePage), 256).c_str(), failureCode);
                return false;
            }
            nameList.emplace_back(name->name);
            positions.push_back(name->column);
            joined.append(name->name);
            joined.push_back(u',');
        }
    }

    void LogPairing(const char* what) const {
        WriteLog(
            "ZolServer(解析KT310历史记录(CSV)数据) 解析%s%s异常(测量频道信息和测量数据不是成套配对出现)...",
            m_word.c_str(), platform::Utf8ToGbkLossy(what).c_str());
    }

    bool ReadRow(int row) {
        const std::string* first = m_table.GetCell(row, 1);
        // Measurement names are tried first, because some of them, such as "ID" and "Freq (MHz)"
        // in the upstream section, are channel start words too.
        if (Find(m_section.measureNames, first, m_codePage) != nullptr) {
            if (!ReadHeader(row, m_section.measureNames, m_names[1], m_measurePositions, 4)) return false;
            m_inMeasures = true;
            m_firstRowPending = true;
            // An odd size means that a channel block is open, with its start stored and its end
            // still due. An even size means that no channel row came before this header.
            if (m_channelIndex.size() % 2 == 0) {
                LogPairing("测量标题");
                return false;
            }
            m_channelIndex.push_back(m_channelCount);
            return true;
        }
        if (Find(m_section.channelStartWords, first, m_codePage) != nullptr) {
            if (!ReadHeader(row, m_section.channelNames, m_names[0], m_channelPositions, 6)) return false;
            m_inMeasures = false;
            m_firstRowPending = true;
            // An odd size means the previous block had measurement rows, whose range is closed
            // here. With an even size it had none, and the block is dropped or refused.
            if (m_measureIndex.size() % 2 == 1) {
                m_measureIndex.push_back(m_measureCount);
            } else if (m_section.dropsBlocksWithoutMeasures) {
                DropBlockWithoutMeasures();
            } else {
                LogPairing("测量频道标题");
                return false;
            }
            return true;
        }
        if (m_inMeasures) {
            return ReadDataRow(row, m_measurePositions, m_record.measureColumns, m_measureIndex,
                               m_measureCount, "测量数据");
        }
        return ReadDataRow(row, m_channelPositions, m_record.channelColumns, m_channelIndex, m_channelCount,
                           "测量频道信息");
    }

    // Stores the cells of a row and, for the first row after a header, the start of the block in
    // index. A missing cell becomes empty text, so a column does not fall behind the row count.
    // The row is counted even if the header named no column.
    bool ReadDataRow(int row, const std::vector<int>& positions, std::span<TextList> columns,
                     std::vector<int>& index, int& count, const char* pairingWord) {
        for (std::size_t i = 0; i < positions.size(); ++i) {
            if (positions[i] == kNotStored) continue;
            const std::string* cell = m_table.GetCell(row, static_cast<int>(i) + 1);
            columns[positions[i]].push_back(cell ? DecodeCsvCell(*cell, m_codePage) : std::u16string());
        }
        if (m_firstRowPending) {
            if (index.size() % 2 != 0) {
                LogPairing(pairingWord);
                return false;
            }
            index.push_back(count);
            m_firstRowPending = false;
        }
        ++count;
        return true;
    }

    // A cable-modem block that had channel rows but no measurement rows is dropped.
    void DropBlockWithoutMeasures() {
        if (m_channelIndex.empty()) return;
        // The last two entries are the end and the start of the block: {0, 1, 1, 2} gives rows [1,
        // 2) and leaves {0, 1}.
        const int end = m_channelIndex.back();
        m_channelIndex.pop_back();
        int start = 0;
        if (!m_channelIndex.empty()) {
            start = m_channelIndex.back();
            m_channelIndex.pop_back();
        }
        if (m_channelIndex.empty()) {
            ClearColumns(m_record.channelColumns);
            m_channelCount = 0;
            return;
        }
        EraseRows(m_record.channelColumns, start, end);
        // The count must fall with the erased rows, or the next block's start would point past its
        // first stored row. In the example above it goes from 2 back to 1.
        if (end > start) m_channelCount = std::max(0, m_channelCount - (end - start));
    }

    // Adds the end that no further header will supply. When a cable-modem section has nothing in
    // the list of the half it ended in, both halves are left empty instead and the section passes
    // as empty. A last block without measurements after a complete one still gets its end here,
    // and then fails the final check.
    void EndSection() {
        const bool drops = m_section.dropsBlocksWithoutMeasures;
        if (!m_inMeasures) {
            if (drops && m_channelIndex.empty()) {
                ClearColumns(m_record.measureColumns);
                m_measureIndex.clear();
            } else {
                m_channelIndex.push_back(m_channelCount);
            }
        } else {
            if (drops && m_measureIndex.empty()) {
                ClearColumns(m_record.channelColumns);
                m_channelIndex.clear();
            } else {
                m_measureIndex.push_back(m_measureCount);
            }
        }
    }

    // Equal, even sizes mean that each channel range has its measurement range; entries 2k and 2k
    // + 1 bound block k in both lists. A mismatch is logged and cleared here without going through
    // Fail, so it writes one line only.
    bool FinalCheck() {
        if (m_channelIndex.size() % 2 != 0 || m_channelIndex.size() != m_measureIndex.size()) {
            WriteLog(
                "ZolServer(解析KT310历史记录(CSV)数据) "
                "解析%s数据异常(测量频道信息和测量数据不是成套配对出现)...",
                m_word.c_str());
            m_section.clear(m_t);
            return false;
        }
        for (int i : m_channelIndex) m_record.channelRows.push_back(ToText(i));
        for (int i : m_measureIndex) m_record.measureRows.push_back(ToText(i));
        return true;
    }

    // Also runs after ReadHeader or LogPairing has logged the exact cause, so those failures write
    // two lines.
    bool Fail() {
        m_section.clear(m_t);
        WriteLog("ZolServer(解析KT310历史记录(CSV)数据) 解析%s数据异常为空值...", m_word.c_str());
        return false;
    }

    static std::u16string ToText(int value) {
        const std::string digits = std::to_string(value);
        return std::u16string(digits.begin(), digits.end());
    }

    const BlockSection& m_section;
    CsvHistoryTables& m_t;
    const CsvTextTable& m_table;
    const int m_codePage;
    const std::string m_word;
    BlockRecordView m_record;
    StringColumns2Record& m_names;
    std::vector<int> m_channelPositions;
    std::vector<int> m_measurePositions;
    // Flat lists of start, end, start, end: {0, 1, 1, 2} is row 0 for the first block and row 1
    // for the second. The parity of the size tells whether a range is open.
    std::vector<int> m_channelIndex;
    std::vector<int> m_measureIndex;
    int m_channelCount = 0;
    int m_measureCount = 0;
    bool m_inMeasures = false;
    // Set by each header and cleared by the first row after it. It starts out true because Run
    // reads the first header itself, outside ReadRow.
    bool m_firstRowPending = true;
};

bool ParseBlockSection(const BlockSection& section, CsvHistoryTables& t, const CsvTextTable& table,
                       int startRow) {
    return BlockSectionPass(section, t, table).Run(startRow);
}

}  // namespace

bool ParseCsvConstellation(CsvHistoryTables& t, const CsvTextTable& table, int startRow) {
    return ParseBlockSection(kConstellationSection, t, table, startRow);
}

bool ParseCsvCmDownstream(CsvHistoryTables& t, const CsvTextTable& table, int startRow) {
    return ParseBlockSection(kCmDownstreamSection, t, table, startRow);
}

bool ParseCsvCmUpstream(CsvHistoryTables& t, const CsvTextTable& table, int startRow) {
    return ParseBlockSection(kCmUpstreamSection, t, table, startRow);
}

bool ParseCsvEqualizerTaps(CsvHistoryTables& t, const CsvTextTable& table, int startRow) {
    return ParseBlockSection(kEqualizerTapsSection, t, table, startRow);
}
