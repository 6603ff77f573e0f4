/*
 * Stores the sections of a parsed CSV upload, one request code at a time, as rows of the section
 * tables in zol. RunCsvSectionRequest picks a description of the section, and StoreRows or
 * StoreBlocks walks the connection's parsed columns by it, matching header names to table columns;
 * the tilt result, the CM configuration files and the spectrum have routines of their own.
 * SectionWriter, which the routines here share, turns cells into slots, slots into a row of SQL
 * values, and batches of rows into inserts. The upload must already have its history id and the
 * connection its channel-id map, because rows carry the first and channel names are looked up in
 * the second.
 */
#include "dataservice/csv_section_requests.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <string>
#include <vector>

#include "connections/connection_tables.h"
#include "core/db_connections.h"
#include "core/log.h"
#include "core/request_codes_and_replies.h"
#include "core/text_helpers.h"
#include "dataservice/channel_id_map.h"
#include "dataservice/csv_spectrum_requests.h"
#include "dataservice/download_requests.h"
#include "dataservice/measured_values.h"
#include "dataservice/sql_transaction.h"
#include "history/csv_cell_text.h"
#include "platform/codepage.h"

namespace {

using Getter = const TextList& (*)(const CsvHistoryTables&);

// The record member and the column index are template arguments, so each use is a plain function
// whose address fits Getter. That lets the section tables below name their columns without
// touching any connection's data.
template <auto Member, std::size_t I>
const TextList& Col(const CsvHistoryTables& t) {
    return (t.*Member)[I];
}
// Block records hold two sets of columns with separate row numbers: this one reaches the channel
// part, Meas the measured part. A row index of one set means nothing in the other.
template <auto Member, std::size_t I>
const TextList& Chan(const CsvHistoryTables& t) {
    return (t.*Member).channelInfo[I];
}
template <auto Member, std::size_t I>
const TextList& Meas(const CsvHistoryTables& t) {
    return (t.*Member).measures[I];
}

// How a cell becomes its column or columns.
enum class Feed {
    kText,          // the text
    // The id lands in the column's slot, or in a variable of the caller when the table description
    // puts the channel id in front of the slots.
    kChannel,       // the id of the channel name
    kLevelPair,     // status and level in dBμV
    // The value keeps its own unit, so a ratio or a percentage is not shifted by the level offset
    // as kLevelPair would do.
    kMeasuredPair,  // status and value
    // The unit is read from the cell itself; the level unit of the upload plays no part here.
    kSplitResult,   // value in dBμV and unit
    kLevel,         // level in dBμV, no status
};

// A column's header names (the unit forms of one level column); unused places stay empty.
using HeaderNames = std::array<std::u16string_view, 3>;

// Ties header names of the CSV to a source column and to the place in the SQL row that its cells
// fill.
struct Column {
    // The unit forms share one slot because Fill brings levels to dBμV, whichever form the header
    // has.
    HeaderNames names;
    // Read by the same row index as the other columns of the section, through Cell, so a shorter
    // column simply yields empty cells.
    Getter cells;
    Feed feed;
    // Counted from 0 over the table columns after the history id, and after the channel id where
    // that is written separately. In the channel scan, slot 2 therefore fills audio_level_status
    // and slot 3 audio_level.
    int slot;  // pairs fill slot and slot + 1
};

// Byte limit that AddRow hands to Utf8Text for each slot unless the section sets another one.
constexpr std::size_t kValueBytes = 255;
constexpr std::size_t kConfigBytes = 999;
constexpr int kRowsPerStatement = 2000;
// Rows are sent before they would pass the statement buffer, whatever their length.
constexpr std::size_t kValuesLimit = 1000000;

// Lives as long as the program, so that Cell can return a reference even for a row its column does
// not have.
const std::u16string kEmpty;

// Columns of one section may differ in length; a row past the end of a column counts as an empty
// cell instead of an access out of range.
const std::u16string& Cell(const TextList& column, std::size_t i) {
    return i < column.size() ? column[i] : kEmpty;
}

bool SameName(std::u16string_view a, std::u16string_view b) { return EqualsIgnoreAsciiCase(a, b); }

bool Names(const Column& column, const std::u16string& name) {
    for (std::u16string_view n : column.names) {
        // Unused places are passed over, otherwise a blank header cell would match each column
        // that has fewer than three names.
        if (!n.empty() && SameName(n, name)) return true;
    }
    return false;
}

// Text that cannot be converted becomes empty, and an empty slot is stored as NULL, so such a cell
// does not fail the request.
std::string U8(const std::u16string& text) {
    std::string utf8;
    if (!platform::Utf16ToUtf8(text, utf8)) utf8.clear();
    return utf8;
}

// Writes six decimals, so 70.5 becomes "70.500000". A computed level thus has a different spelling
// from one that is passed through as text.
std::string Fixed(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%f", v);
    return text;
}

// A decimal number text; false when it is none.
bool Number(const std::string& text, double& v) {
    // The number must reach the end of the text: "10.5" is accepted, "10.5 dB" is not, and neither
    // is an empty text.
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, v);
    return ec == std::errc() && ptr == end;
}

// The offset that turns a level of the upload's unit into dBμV.
double LevelOffset(int unit) { return unit == kLevelDbmv ? 60.0 : unit == kLevelDbm ? 108.8 : 0.0; }

// A level in dBμV; the number text unchanged when the upload's unit is dBμV.
std::string Level(const std::u16string& normalized, int unit) {
    const std::string text = U8(normalized);
    // Without a conversion the digits stay as they were sent, so "70.5" is not rewritten to
    // "70.500000".
    if (unit != kLevelDbmv && unit != kLevelDbm) return text;
    double v = 0;
    // An empty result tells Fill that there is no level, which leaves the pair NULL instead of
    // storing the bare offset.
    if (!Number(text, v)) return std::string();
    // For example, "10.5" in dBmV gives 10.5 + 60 = "70.500000", and "-50" in dBm gives -50 +
    // 108.8 = "58.800000".
    return Fixed(v + LevelOffset(unit));
}

// Builds the insert statements of one section. The working cycle is Check once, then for each row
// Clear, fill the slots and AddRow, and at the end Done or Flush. Nothing is sent on destruction,
// so rows still buffered when a caller returns early are dropped; the failure paths rely on this
// to leave out the rows before a refused one.
class SectionWriter {
public:
    // The number of slots must equal the columns named in `columns` less the history id, and less
    // the channel id if AddRow is given one. A mismatch yields rows whose value count differs from
    // the column list.
    SectionWriter(int n, int code, const char* table, const char* columns, const char* tag, int slots,
                  std::size_t valueBytes = kValueBytes, int rowsPerStatement = kRowsPerStatement)
        : n_(n),
          code_(code),
          c_(g_kt310Connections.At(n)),
          t_(c_.csvHistory),
          txn_(g_dbZol, ReconnectZolDb, "zol", tag),
          table_(table),
          columns_(columns),
          slots_(static_cast<std::size_t>(slots)),
          valueBytes_(valueBytes),
          rowsPerStatement_(rowsPerStatement) {}

    // Callers run this before reading any row and give up when it fails.
    bool Check() { return txn_.CheckTable(table_); }
    const CsvHistoryTables& tables() const { return t_; }
    int code() const { return code_; }

    // Needed before each row: Fill leaves a slot untouched when its cell holds no value, so
    // without this the value of the row before would be stored again.
    void Clear() {
        for (std::string& s : slots_) s.clear();
    }
    std::string& Slot(int i) { return slots_[static_cast<std::size_t>(i)]; }

    // The channel id of a name; 0 fails the request with its line.
    bool Channel(const std::u16string& name, std::uint32_t& id) {
        // Id 0 is the map's answer for a name it does not hold. Returning false here ends the
        // whole request, not just the row, so a section is not stored with a channel missing from
        // it.
        id = FindChannelIdMapping(n_, name);
        if (id != 0) return true;
        txn_.Log("%s", platform::Utf8ToGbkLossy("KT310历史记录频道名称转为频道ID号为零异常错误...").c_str());
        return false;
    }

    // Fills the slots of one cell.
    bool Fill(const Column& column, const std::u16string& cell, std::uint32_t* channel) {
        // False comes back for an unknown channel name only. A cell that cannot be read as a
        // measured value returns true with its slots still empty, so the row is stored with NULL
        // in those columns.
        switch (column.feed) {
            case Feed::kText:
                Slot(column.slot) = U8(cell);
                return true;
            case Feed::kChannel: {
                std::uint32_t id = 0;
                if (!Channel(cell, id)) return false;
                // With a target given, the slot stays unused, and its number may then be shared
                // with another column, as slot 0 is in the channel scan.
                if (channel != nullptr) {
                    *channel = id;
                } else {
                    Slot(column.slot) = std::to_string(id);
                }
                return true;
            }
            case Feed::kLevelPair:
            case Feed::kMeasuredPair:
            case Feed::kLevel: {
                int relation = 0;
                std::u16string normalized;
                // Both a text that does not parse and one that parses to no value at all end here,
                // before anything is written, so status and value stay NULL together.
                if (!FrequencyTextToHz(cell, relation, normalized) ||
                    (relation == kRelationNoValue && normalized.empty())) {
                    return true;
                }
                // Only the two level feeds are shifted into dBμV, by the unit recorded for the
                // whole upload.
                const std::string value =
                    column.feed == Feed::kMeasuredPair ? U8(normalized) : Level(normalized, t_.csvLevelUnits);
                // The table has no status column for this level, so the relation found in the cell
                // is dropped.
                if (column.feed == Feed::kLevel) {
                    Slot(column.slot) = value;
                } else if (!value.empty()) {
                    // Both halves are written or neither: a status beside a missing value would
                    // look like a measurement. A plain "70.5" in dBμV fills the two slots with "0"
                    // and "70.5".
                    Slot(column.slot) = std::to_string(relation);
                    Slot(column.slot + 1) = value;
                }
                return true;
            }
            case Feed::kSplitResult: {
                std::u16string value;
                std::u16string unit;
                // A result such as "Pass" is no measured value and leaves result and unit NULL;
                // the row itself is still stored if its other cells give reason to.
                if (!IsMeasuredValueText(cell, value, unit) || (value.empty() && unit.empty())) return true;
                double v = 0;
                // The marker -1 means that no offset applies and the value keeps the unit it came
                // with.
                const int levelUnit = SameName(unit, u"dBmV")  ? kLevelDbmv
                                      : SameName(unit, u"dBm") ? kLevelDbm
                                                               : -1;
                // A value of 10 with unit dBmV is stored as "70.000000" with unit dBμV. If the
                // number does not parse, value and unit go in unchanged, so the pair still agrees.
                if (levelUnit >= 0 && Number(U8(value), v)) {
                    Slot(column.slot) = Fixed(v + LevelOffset(levelUnit));
                    Slot(column.slot + 1) = "dBμV";
                } else {
                    Slot(column.slot) = U8(value);
                    Slot(column.slot + 1) = U8(unit);
                }
                return true;
            }
        }
        return true;
    }

    // Appends one row: the history id, the channel id when given, then the slots.
    bool AddRow(const std::uint32_t* channel) {
        // The slot order is the column order of the insert. With history id 17, channel id 5 and
        // the slots 0, 70.5, empty, empty, the row reads ('17','5','0','70.5',NULL,NULL).
        std::string row = "('" + std::to_string(t_.uploadHistoryIds) + "'";
        if (channel != nullptr) row += ",'" + std::to_string(*channel) + "'";
        for (const std::string& slot : slots_) {
            // An empty slot is written as NULL, not as an empty string, so a missing measurement
            // can be told from a stored one.
            if (slot.empty()) {
                row += ",NULL";
                continue;
            }
            std::string sql;
            // Raw cell text goes through Utf8Text before it is put between quotes; it gets the
            // byte limit too, and a refusal fails the request instead of storing the row without
            // that value.
            if (!txn_.Utf8Text(slot, sql, valueBytes_)) return false;
            row += ",'" + sql + "'";
        }
        row += ")";
        // The size is checked before the row is appended, counting the comma, so the pending rows
        // go out first and this one starts the next statement. A batch is never flushed for its
        // first row.
        if (count_ > 0 && values_.size() + 1 + row.size() > kValuesLimit && !Flush()) return false;
        if (count_ > 0) values_ += ",";
        values_ += row;
        // The row that brings the count to the limit is sent together with its batch, so with the
        // default limit row 2000 triggers the first insert.
        return ++count_ < rowsPerStatement_ || Flush();
    }

    bool Flush() {
        // An empty batch is a success, which lets a section or block without any stored row end as
        // done and keeps an insert without values from being sent.
        if (count_ == 0) return true;
        const bool ok = txn_.InsertRows(table_, columns_, values_);
        // The buffer is emptied even when the insert failed, so a second Flush cannot send the
        // same rows again; the caller has to act on the returned false.
        values_.clear();
        count_ = 0;
        return ok;
    }

    // The fail of a block pair outside its columns: no log line.
    TxnResult Done(bool ok) { return ok && Flush() ? TxnResult::kDone : TxnResult::kFailed; }

private:
    int n_;
    int code_;
    // A reference into the connection table, not a copy: the history id and the cells are read
    // from the live connection while rows are built.
    Kt310Connection& c_;
    const CsvHistoryTables& t_;
    SqlTransaction txn_;
    const char* table_;
    const char* columns_;
    // One text for each table column after the leading ids. The vector keeps its size for the
    // writer's lifetime; Clear empties only the texts.
    std::vector<std::string> slots_;
    std::size_t valueBytes_;
    int rowsPerStatement_;
    // Row tuples joined by commas that have not been sent yet; count_ is their number, and the two
    // are reset together.
    std::string values_;
    int count_ = 0;
};

// The plain sections of one table row per data row (38 to 42 and 46).
struct RowSection {
    // Describes a section whose table row comes from one data row, so that StoreRows needs no code
    // of its own for each table.
    const char* table;
    const char* columns;
    const char* tag;
    int slots;
    bool leadingChannel;  // the channel id follows the history id and is carried to the next row
    // The length of this column is the number of data rows visited.
    Getter rows;
    // The header names found in the upload. A table column whose name is not among them stays NULL
    // whatever its cells hold.
    Getter names;
    // The cells that decide whether a data row is worth storing. It must not be empty, since with
    // no cell to look at a row counts as entirely empty.
    std::vector<Getter> skip;
    bool skipWhenAnyEmpty;
    std::vector<Column> columnsFed;
};

// Visits the data rows in file order and lets the upload's own header decide which columns are
// filled, so the order of the CSV columns does not matter. The first unknown channel or refused
// value ends the request.
TxnResult StoreRows(int n, int code, const RowSection& s) {
    SectionWriter w(n, code, s.table, s.columns, s.tag, s.slots);
    if (!w.Check()) return TxnResult::kFailed;
    const CsvHistoryTables& t = w.tables();
    const TextList& names = s.names(t);
    std::uint32_t channel = 0;
    for (std::size_t i = 0; i < s.rows(t).size(); ++i) {
        bool anyEmpty = false;
        bool allEmpty = true;
        for (Getter g : s.skip) {
            const bool empty = Cell(g(t), i).empty();
            anyEmpty = anyEmpty || empty;
            allEmpty = allEmpty && empty;
        }
        // Most sections drop a row only when none of its listed cells has text; the tilt section
        // needs them all, so a channel without a level is dropped there.
        if (s.skipWhenAnyEmpty ? anyEmpty : allEmpty) continue;
        w.Clear();
        for (const std::u16string& name : names) {
            for (const Column& column : s.columnsFed) {
                if (!Names(column, name)) continue;
                // The id goes to the local variable only where it is written in front of the
                // slots; elsewhere chan_id is an ordinary slot.
                const bool carried = column.feed == Feed::kChannel && s.leadingChannel;
                if (!w.Fill(column, Cell(column.cells(t), i), carried ? &channel : nullptr))
                    return TxnResult::kFailed;
            }
        }
        if (!w.AddRow(s.leadingChannel ? &channel : nullptr)) return TxnResult::kFailed;
    }
    // Sends the last batch, which has not reached the row limit.
    return w.Done(true);
}

// The sections of repeated blocks (45, 47, 48, 50, 51): a channel part and its measured rows.
struct BlockSection {
    // Describes a section made of blocks, where one channel applies to many measured rows.
    // StoreBlocks reads it.
    const char* table;
    const char* columns;
    const char* tag;
    int slots;
    // Start and end row numbers as text, two entries to a block, the end not included. Entries e
    // and e + 1 here belong to the same entries of measureRows.
    const TextList& (*channelRows)(const CsvHistoryTables&);
    const TextList& (*measureRows)(const CsvHistoryTables&);
    Getter channelColumn;
    Getter channelNames;
    // Header words under which the channel column may appear; if the upload has none of them, no
    // channel name is looked up.
    HeaderNames channelWords;
    Getter measureNames;
    // The column whose length bounds the measured row numbers; longer columns beside it are not
    // read past that length.
    Getter range;
    std::vector<Getter> skip;
    std::vector<Column> columnsFed;
};

int Decimal(const std::u16string& text) { return static_cast<int>(DecimalValueOf(U8(text))); }

// Takes the blocks pair by pair. With channelRows {0, 1, 1, 2} and measureRows {0, 64, 64, 128},
// the second block starts at e = 2, takes its channel from channel row 1 and stores the measured
// rows 64 to 127 under it.
TxnResult StoreBlocks(int n, int code, const BlockSection& s) {
    SectionWriter w(n, code, s.table, s.columns, s.tag, s.slots);
    if (!w.Check()) return TxnResult::kFailed;
    const CsvHistoryTables& t = w.tables();
    const TextList& channelRows = s.channelRows(t);
    const TextList& measureRows = s.measureRows(t);
    bool channelNamed = false;
    for (const std::u16string& name : s.channelNames(t)) {
        for (std::u16string_view word : s.channelWords)
            channelNamed = channelNamed || (!word.empty() && SameName(word, name));
    }
    // Declared outside the block loop on purpose: a block whose channel cells are all empty keeps
    // the id of the block before it.
    std::uint32_t channel = 0;
    const TextList& channels = s.channelColumn(t);
    for (std::size_t e = 0; e + 1 < channelRows.size() + 1 && e < channelRows.size(); e += 2) {
        // A start without its end, or a channel pair without a measured pair, ends the loop
        // quietly; the complete blocks before it remain stored and the request still succeeds.
        if (e + 1 >= measureRows.size() || e + 1 >= channelRows.size()) break;
        const int cs = Decimal(channelRows[e]);
        const int ce = Decimal(channelRows[e + 1]);
        // The start must name an existing row even when the range is empty, while the end may
        // equal the column length because it is not included. This keeps the indexing below in
        // range.
        if (cs < 0 || static_cast<std::size_t>(cs) >= channels.size() || ce < cs ||
            static_cast<std::size_t>(ce) > channels.size())
            return TxnResult::kFailed;
        // The first channel name with text in the range stands for the block; later names are not
        // looked at.
        for (int r = cs; r < ce && channelNamed; ++r) {
            if (channels[static_cast<std::size_t>(r)].empty()) continue;
            if (!w.Channel(channels[static_cast<std::size_t>(r)], channel)) return TxnResult::kFailed;
            break;
        }
        const TextList& range = s.range(t);
        const int ms = Decimal(measureRows[e]);
        const int me = Decimal(measureRows[e + 1]);
        // The same bounds rule for the measured part. Earlier blocks have already gone through
        // InsertRows when a later one is refused here.
        if (ms < 0 || static_cast<std::size_t>(ms) >= range.size() || me < ms ||
            static_cast<std::size_t>(me) > range.size())
            return TxnResult::kFailed;
        for (int m = ms; m < me; ++m) {
            const std::size_t i = static_cast<std::size_t>(m);
            bool allEmpty = true;
            for (Getter g : s.skip) allEmpty = allEmpty && Cell(g(t), i).empty();
            if (allEmpty) continue;
            w.Clear();
            for (const std::u16string& name : s.measureNames(t)) {
                for (const Column& column : s.columnsFed) {
                    // Measured columns have no carried channel, hence the null target; the block's
                    // id is added by AddRow instead.
                    if (Names(column, name) && !w.Fill(column, Cell(column.cells(t), i), nullptr))
                        return TxnResult::kFailed;
                }
            }
            if (!w.AddRow(&channel)) return TxnResult::kFailed;
        }
        // Blocks are never mixed in one statement.
        if (!w.Flush()) return TxnResult::kFailed;
    }
    // Nothing is pending at this point because each block has been flushed in the loop.
    return TxnResult::kDone;
}

// The order is that of the five hum columns in both channel test records, so one index serves the
// name and the cells.
constexpr std::u16string_view kHumNames[5] = {u"HUM (LPF)", u"HUM (50/60Hz)", u"HUM (100/120Hz)",
                                              u"HUM (150/180Hz)", u"HUM (200/240Hz)"};

using T = CsvHistoryTables;

// Built on the first call and shared by the connections afterwards, which works because it holds
// getters and literals but no upload data. The same goes for the section functions that follow.
const RowSection& ChannelScan() {
    static const RowSection s{
        "histdata_310_chscan",
        "`hist_id`,`chan_id`,`level/power_status`,`level/power`,`audio_level_status`,`audio_level`",
        "KT310设备自动测试历史数据频道扫描内容",
        4,
        true,
        Col<&T::channelScans, kScanCh>,
        Col<&T::channelScanColumns, 0>,
        {Col<&T::channelScans, kScanCh>, Col<&T::channelScans, kScanLevelPower>,
         Col<&T::channelScans, kScanAudioLevel>},
        false,
        {{{u"Ch", u"STD CH"}, Col<&T::channelScans, kScanCh>, Feed::kChannel, 0},
         {{u"Level/Power (dBμV)", u"Level/Power (dBmV)", u"Level/Power (dBm)"},
          Col<&T::channelScans, kScanLevelPower>,
          Feed::kLevelPair,
          0},
         {{u"Audio.Level (dBμV)", u"Audio.Level (dBmV)", u"Audio.Level (dBm)"},
          Col<&T::channelScans, kScanAudioLevel>,
          Feed::kLevelPair,
          2}}};
    return s;
}

// The channel is kept here as the text of the file in `ch`, so a name unknown to the project does
// not fail this section. Result fills slots 1 and 2, value and unit.
const RowSection& ChannelScanResult() {
    static const RowSection s{"histdata_310_chscan_rst",
                              "`hist_id`,`item`,`result`,`unit`,`ch`,`qlty`",
                              "KT310设备自动测试历史数据频道扫描结果",
                              5,
                              false,
                              Col<&T::channelScanResults, 0>,
                              Col<&T::channelScanResultColumns, 0>,
                              {Col<&T::channelScanResults, 0>, Col<&T::channelScanResults, 1>,
                               Col<&T::channelScanResults, 2>, Col<&T::channelScanResults, 4>},
                              false,
                              {{{u"Item"}, Col<&T::channelScanResults, 0>, Feed::kText, 0},
                               {{u"Result"}, Col<&T::channelScanResults, 1>, Feed::kSplitResult, 1},
                               {{u"Ch", u"STD CH"}, Col<&T::channelScanResults, 2>, Feed::kText, 3},
                               {{u"QLTY"}, Col<&T::channelScanResults, 4>, Feed::kText, 4}}};
    return s;
}

// The 36 slots are the channel id, 17 pairs of status and value in slots 1 to 34, and the quality
// in slot 35. A column added in the middle shifts each slot number after it.
const RowSection& AnalogTest() {
    static const RowSection s{
        "histdata_310_chtest_a",
        "`hist_id`,`chan_id`,`level_status`,`level`,`audio_level_status`,`audio_level`,`hum_lpf_status`,`hum_"
        "lpf`,"
        "`hum_50/60_status`,`hum_50/60`,`hum_100/120_status`,`hum_100/120`,`hum_150/180_status`,`hum_150/"
        "180`,"
        "`hum_200/240_status`,`hum_200/"
        "240`,`dom_status`,`dom`,`cnr_status`,`cnr`,`ctb_status`,`ctb`,`cso_status`,"
        "`cso`,`dp_status`,`dp`,`dg_status`,`dg`,`cldi_status`,`cldi`,`icr_status`,`icr`,`fm_dev_status`,`fm_"
        "dev`,"
        "`fm_max_dev_status`,`fm_max_dev`,`qlty`",
        "KT310设备自动测试历史数据模拟频道测量内容",
        36,
        false,
        Col<&T::analogTestChannels, kAnalogCh>,
        Col<&T::analogTestColumns, 0>,
        {Col<&T::analogTestChannels, kAnalogCh>, Col<&T::analogTestChannels, kAnalogQlty>,
         Col<&T::analogTestLevels, 0>, Col<&T::analogTestLevels, 1>, Col<&T::analogTestHums, 0>,
         Col<&T::analogTestHums, 1>, Col<&T::analogTestHums, 2>, Col<&T::analogTestHums, 3>,
         Col<&T::analogTestHums, 4>, Col<&T::analogTestDoms, 0>, Col<&T::analogTestCnrs, 0>,
         Col<&T::analogTestBeats, 0>, Col<&T::analogTestBeats, 1>, Col<&T::analogTestDgDps, 0>,
         Col<&T::analogTestDgDps, 1>, Col<&T::analogTestCldis, 0>, Col<&T::analogTestIcrs, 0>,
         Col<&T::analogTestFmDevs, 0>, Col<&T::analogTestFmDevs, 1>},
        false,
        {{{u"Ch", u"STD CH"}, Col<&T::analogTestChannels, kAnalogCh>, Feed::kChannel, 0},
         {{u"Level (dBμV)", u"Level (dBmV)", u"Level (dBm)"},
          Col<&T::analogTestLevels, 0>,
          Feed::kLevelPair,
          1},
         {{u"Audio.Level (dBμV)", u"Audio.Level (dBmV)", u"Audio.Level (dBm)"},
          Col<&T::analogTestLevels, 1>,
          Feed::kLevelPair,
          3},
         {{kHumNames[0]}, Col<&T::analogTestHums, 0>, Feed::kMeasuredPair, 5},
         {{kHumNames[1]}, Col<&T::analogTestHums, 1>, Feed::kMeasuredPair, 7},
         {{kHumNames[2]}, Col<&T::analogTestHums, 2>, Feed::kMeasuredPair, 9},
         {{kHumNames[3]}, Col<&T::analogTestHums, 3>, Feed::kMeasuredPair, 11},
         {{kHumNames[4]}, Col<&T::analogTestHums, 4>, Feed::kMeasuredPair, 13},
         {{u"DOM"}, Col<&T::analogTestDoms, 0>, Feed::kMeasuredPair, 15},
         {{u"CNR (dB)"}, Col<&T::analogTestCnrs, 0>, Feed::kMeasuredPair, 17},
         {{u"C/CTB (dB)"}, Col<&T::analogTestBeats, 0>, Feed::kMeasuredPair, 19},
         {{u"C/CSO (dB)"}, Col<&T::analogTestBeats, 1>, Feed::kMeasuredPair, 21},
         {{u"DP (°)"}, Col<&T::analogTestDgDps, 0>, Feed::kMeasuredPair, 23},
         {{u"DG (%)"}, Col<&T::analogTestDgDps, 1>, Feed::kMeasuredPair, 25},
         {{u"CLDI (ns)"}, Col<&T::analogTestCldis, 0>, Feed::kMeasuredPair, 27},
         {{u"ICR (dB)"}, Col<&T::analogTestIcrs, 0>, Feed::kMeasuredPair, 29},
         {{u"FM Dev"}, Col<&T::analogTestFmDevs, 0>, Feed::kMeasuredPair, 31},
         {{u"FM Max Dev"}, Col<&T::analogTestFmDevs, 1>, Feed::kMeasuredPair, 33},
         {{u"QLTY"}, Col<&T::analogTestChannels, kAnalogQlty>, Feed::kText, 35}}};
    return s;
}

// Unlike its neighbours, `lock_status` is a single text and no half of a pair, so the pairs start
// at odd slots after it: SNR in 5 and 6, up to the last hum in 23 and 24. The counters are stored
// as text in 25 to 28.
const RowSection& DigitalTest() {
    static const RowSection s{
        "histdata_310_chtest_d",
        "`hist_id`,`chan_id`,`interleaver`,`power_status`,`power`,`lock_status`,`snr_status`,`snr`,`evm_"
        "status`,"
        "`evm`,`mer_status`,`mer`,`pre_ber_status`,`pre_ber`,`post_ber_status`,`post_ber`,`hum_lpf_status`,"
        "`hum_lpf`,`hum_50/60_status`,`hum_50/60`,`hum_100/120_status`,`hum_100/120`,`hum_150/180_status`,"
        "`hum_150/180`,`hum_200/240_status`,`hum_200/240`,`ber_time`,`ber_total_bits`,`ber_uncorr_bits`,"
        "`ber_corr_bits`,`qlty`",
        "KT310设备自动测试历史数据数字频道测量内容",
        30,
        false,
        Col<&T::digitalTestChannels, kDigitalCh>,
        Col<&T::digitalTestColumns, 0>,
        {Col<&T::digitalTestChannels, kDigitalCh>, Col<&T::digitalTestChannels, kDigitalQlty>,
         Col<&T::digitalTestQualities, 0>, Col<&T::digitalTestQualities, 1>, Col<&T::digitalTestQualities, 2>,
         Col<&T::digitalTestQualities, 3>, Col<&T::digitalTestQualities, 4>, Col<&T::digitalTestQualities, 5>,
         Col<&T::digitalTestQualities, 6>, Col<&T::digitalTestQualities, 7>, Col<&T::digitalTestHums, 0>,
         Col<&T::digitalTestHums, 1>, Col<&T::digitalTestHums, 2>, Col<&T::digitalTestHums, 3>,
         Col<&T::digitalTestHums, 4>, Col<&T::digitalTestCounters, 0>, Col<&T::digitalTestCounters, 1>,
         Col<&T::digitalTestCounters, 2>, Col<&T::digitalTestCounters, 3>},
        false,
        {{{u"Ch", u"STD CH"}, Col<&T::digitalTestChannels, kDigitalCh>, Feed::kChannel, 0},
         {{u"Interleaver"}, Col<&T::digitalTestQualities, kQualityInterleaver>, Feed::kText, 1},
         {{u"Power (dBμV)", u"Power (dBmV)", u"Power (dBm)"},
          Col<&T::digitalTestQualities, kQualityPower>,
          Feed::kLevelPair,
          2},
         {{u"Lock Status"}, Col<&T::digitalTestQualities, kQualityLockStatus>, Feed::kText, 4},
         {{u"SNR (dB)"}, Col<&T::digitalTestQualities, kQualitySnr>, Feed::kMeasuredPair, 5},
         {{u"EVM"}, Col<&T::digitalTestQualities, kQualityEvm>, Feed::kMeasuredPair, 7},
         {{u"MER (dB)"}, Col<&T::digitalTestQualities, kQualityMer>, Feed::kMeasuredPair, 9},
         {{u"Pre-BER"}, Col<&T::digitalTestQualities, kQualityPreBer>, Feed::kMeasuredPair, 11},
         {{u"Post-BER"}, Col<&T::digitalTestQualities, kQualityPostBer>, Feed::kMeasuredPair, 13},
         {{kHumNames[0]}, Col<&T::digitalTestHums, 0>, Feed::kMeasuredPair, 15},
         {{kHumNames[1]}, Col<&T::digitalTestHums, 1>, Feed::kMeasuredPair, 17},
         {{kHumNames[2]}, Col<&T::digitalTestHums, 2>, Feed::kMeasuredPair, 19},
         {{kHumNames[3]}, Col<&T::digitalTestHums, 3>, Feed::kMeasuredPair, 21},
         {{kHumNames[4]}, Col<&T::digitalTestHums, 4>, Feed::kMeasuredPair, 23},
         {{u"Total Time(s)"}, Col<&T::digitalTestCounters, 0>, Feed::kText, 25},
         {{u"Total Bits"}, Col<&T::digitalTestCounters, 1>, Feed::kText, 26},
         {{u"UnCorr Bits"}, Col<&T::digitalTestCounters, 2>, Feed::kText, 27},
         {{u"Corr Bits"}, Col<&T::digitalTestCounters, 3>, Feed::kText, 28},
         {{u"QLTY"}, Col<&T::digitalTestChannels, kDigitalQlty>, Feed::kText, 29}}};
    return s;
}

// A row needs both its channel and its level to be stored; the quality is optional and is left
// NULL if absent.
const RowSection& Tilt() {
    static const RowSection s{"histdata_310_tilt",
                              "`hist_id`,`chan_id`,`level/power_status`,`level/power`,`qlty`",
                              "KT310设备自动测试历史数据斜率内容数据",
                              3,
                              true,
                              Col<&T::tilts, kTiltCh>,
                              Col<&T::tiltColumns, 0>,
                              {Col<&T::tilts, kTiltCh>, Col<&T::tilts, kTiltLevelPower>},
                              true,
                              {{{u"Ch", u"STD CH"}, Col<&T::tilts, kTiltCh>, Feed::kChannel, 0},
                               {{u"Level/Power (dBμV)", u"Level/Power (dBmV)", u"Level/Power (dBm)"},
                                Col<&T::tilts, kTiltLevelPower>,
                                Feed::kLevelPair,
                                0},
                               {{u"QLTY"}, Col<&T::tilts, kTiltQlty>, Feed::kText, 2}}};
    return s;
}

// The channel id precedes the 12 slots, so the channel column and CM State can both name slot 0
// without a clash.
const RowSection& CmInformation() {
    static const RowSection s{
        "histdata_310_cm_info",
        "`hist_id`,`chan_id`,`cm_state`,`type`,`cm_standard`,`cm_version`,`cm_mac`,`cm_ip`,`ip_addr`,`net_"
        "mask`,"
        "`gateway`,`dns`,`tftp_ip`,`level_correction`",
        "KT310设备自动测试历史数据CM信息内容",
        12,
        true,
        Col<&T::cmInfos, kCmInfoStdCh>,
        Col<&T::cmInfoColumns, 0>,
        {Col<&T::cmInfos, 0>, Col<&T::cmInfos, 2>, Col<&T::cmInfos, 3>, Col<&T::cmInfos, 4>,
         Col<&T::cmInfos, 5>, Col<&T::cmInfos, 6>, Col<&T::cmInfos, 7>, Col<&T::cmInfos, 8>,
         Col<&T::cmInfos, 9>, Col<&T::cmInfos, 10>, Col<&T::cmInfos, 11>, Col<&T::cmInfos, 12>,
         Col<&T::cmInfos, 13>, Col<&T::cmInfos, 14>, Col<&T::cmInfos, 15>},
        false,
        {{{u"STD CH"}, Col<&T::cmInfos, kCmInfoStdCh>, Feed::kChannel, 0},
         {{u"CM State"}, Col<&T::cmInfos, kCmInfoState>, Feed::kText, 0},
         {{u"Type"}, Col<&T::cmInfos, kCmInfoType>, Feed::kText, 1},
         {{u"Standard"}, Col<&T::cmInfos, kCmInfoStandard>, Feed::kText, 2},
         {{u"CM Version"}, Col<&T::cmInfos, kCmInfoVersion>, Feed::kText, 3},
         {{u"CM MAC"}, Col<&T::cmInfos, kCmInfoMac>, Feed::kText, 4},
         {{u"CM IP"}, Col<&T::cmInfos, kCmInfoIp>, Feed::kText, 5},
         {{u"IP ADDR"}, Col<&T::cmInfos, kCmInfoIpAddr>, Feed::kText, 6},
         {{u"NET MASK"}, Col<&T::cmInfos, kCmInfoNetMask>, Feed::kText, 7},
         {{u"GATEWAY"}, Col<&T::cmInfos, kCmInfoGateway>, Feed::kText, 8},
         {{u"DNS"}, Col<&T::cmInfos, kCmInfoDns>, Feed::kText, 9},
         {{u"TFTP IP"}, Col<&T::cmInfos, kCmInfoTftpIp>, Feed::kText, 10},
         {{u"Level Correction"}, Col<&T::cmInfos, kCmInfoLevelCorrection>, Feed::kText, 11}}};
    return s;
}

// The row pairs are plain lists of the record, not indexed columns, so the getter templates cannot
// reach them and each record needs a small function.
const TextList& ConsChannelRows(const T& t) { return t.constellations.channelRows; }
const TextList& ConsMeasureRows(const T& t) { return t.constellations.measureRows; }
const TextList& DownChannelRows(const T& t) { return t.cmDownstreams.channelRows; }
const TextList& DownMeasureRows(const T& t) { return t.cmDownstreams.measureRows; }
const TextList& UpChannelRows(const T& t) { return t.cmUpstreams.channelRows; }
const TextList& UpMeasureRows(const T& t) { return t.cmUpstreams.measureRows; }
const TextList& EquChannelRows(const T& t) { return t.equalizerTaps.channelRows; }
const TextList& EquMeasureRows(const T& t) { return t.equalizerTaps.measureRows; }

// Point x sets the valid row range; a point with only one coordinate is still stored, with NULL
// for the other.
const BlockSection& Constellation() {
    static const BlockSection s{"histdata_310_cons",
                                "`hist_id`,`chan_id`,`point_x`,`point_y`",
                                "KT310设备自动测试历史数据星座图内容",
                                2,
                                ConsChannelRows,
                                ConsMeasureRows,
                                Chan<&T::constellations, kBlockCh>,
                                Col<&T::constellationColumns, 0>,
                                {u"Ch", u"STD CH"},
                                Col<&T::constellationColumns, 1>,
                                Meas<&T::constellations, kPointX>,
                                {Meas<&T::constellations, kPointX>, Meas<&T::constellations, kPointY>},
                                {{{u"Point x"}, Meas<&T::constellations, kPointX>, Feed::kText, 0},
                                 {{u"Point y"}, Meas<&T::constellations, kPointY>, Feed::kText, 1}}};
    return s;
}

// The level has no status column here, hence kLevel in slot 3, while the two error rates keep
// theirs and take slots 6 to 9.
const BlockSection& CmDownstream() {
    static const BlockSection s{
        "histdata_310_cm_down",
        "`hist_id`,`chan_id`,`freq`,`mode`,`primary`,`level`,`mer`,`sr`,`pre_ber_status`,`pre_ber`,"
        "`post_ber_status`,`post_ber`",
        "KT310设备自动测试历史数据CM下行内容",
        10,
        DownChannelRows,
        DownMeasureRows,
        Chan<&T::cmDownstreams, kCmChannelStdCh>,
        Col<&T::cmDownstreamColumns, 0>,
        {u"STD CH"},
        Col<&T::cmDownstreamColumns, 1>,
        Meas<&T::cmDownstreams, kDownFreq>,
        {Meas<&T::cmDownstreams, 0>, Meas<&T::cmDownstreams, 1>, Meas<&T::cmDownstreams, 2>,
         Meas<&T::cmDownstreams, 3>, Meas<&T::cmDownstreams, 4>, Meas<&T::cmDownstreams, 5>,
         Meas<&T::cmDownstreams, 6>, Meas<&T::cmDownstreams, 7>},
        {{{u"Freq (MHz)"}, Meas<&T::cmDownstreams, kDownFreq>, Feed::kText, 0},
         {{u"Mode"}, Meas<&T::cmDownstreams, kDownMode>, Feed::kText, 1},
         {{u"Primary"}, Meas<&T::cmDownstreams, kDownPrimary>, Feed::kText, 2},
         {{u"Level (dBμV)", u"Level (dBmV)", u"Level (dBm)"},
          Meas<&T::cmDownstreams, kDownLevel>,
          Feed::kLevel,
          3},
         {{u"MER (dB)"}, Meas<&T::cmDownstreams, kDownMer>, Feed::kText, 4},
         {{u"SR (MS/s)"}, Meas<&T::cmDownstreams, kDownSr>, Feed::kText, 5},
         {{u"Pre-BER"}, Meas<&T::cmDownstreams, kDownPreBer>, Feed::kMeasuredPair, 6},
         {{u"Post-BER"}, Meas<&T::cmDownstreams, kDownPostBer>, Feed::kMeasuredPair, 8}}};
    return s;
}

// The table has two ids: `chan_id` is the database id found through the STD CH name, `channel_id`
// is the ID text that the file gives for the row.
const BlockSection& CmUpstream() {
    static const BlockSection s{"histdata_310_cm_up",
                                "`hist_id`,`chan_id`,`channel_id`,`freq`,`mode`,`level`,`bw`",
                                "KT310设备自动测试历史数据CM上行内容",
                                5,
                                UpChannelRows,
                                UpMeasureRows,
                                Chan<&T::cmUpstreams, kCmChannelStdCh>,
                                Col<&T::cmUpstreamColumns, 0>,
                                {u"STD CH"},
                                Col<&T::cmUpstreamColumns, 1>,
                                Meas<&T::cmUpstreams, kUpId>,
                                {Meas<&T::cmUpstreams, 0>, Meas<&T::cmUpstreams, 1>, Meas<&T::cmUpstreams, 2>,
                                 Meas<&T::cmUpstreams, 3>, Meas<&T::cmUpstreams, 4>},
                                {{{u"ID"}, Meas<&T::cmUpstreams, kUpId>, Feed::kText, 0},
                                 {{u"Freq (MHz)"}, Meas<&T::cmUpstreams, kUpFreq>, Feed::kText, 1},
                                 {{u"Mode"}, Meas<&T::cmUpstreams, kUpMode>, Feed::kText, 2},
                                 {{u"Level (dBμV)", u"Level (dBmV)", u"Level (dBm)"},
                                  Meas<&T::cmUpstreams, kUpLevel>,
                                  Feed::kLevel,
                                  3},
                                 {{u"BW (MHz)"}, Meas<&T::cmUpstreams, kUpBw>, Feed::kText, 4}}};
    return s;
}

// Requests 50 and 51 store one equalizer block in two tables, three of its tap columns each.
BlockSection EqualizerPart(const char* table, const char* columns, std::array<Column, 3> fed) {
    // The first column given sets the valid row range, and the three together decide whether a tap
    // is stored. A tap with values only for the other table therefore leaves no row in this one.
    // The columns must use the slots 0 to 2.
    return BlockSection{table,
                        columns,
                        "KT310设备自动测试历史数据均衡器内容",
                        3,
                        EquChannelRows,
                        EquMeasureRows,
                        Chan<&T::equalizerTaps, kBlockCh>,
                        Col<&T::equalizerColumns, 0>,
                        {u"STD CH"},
                        Col<&T::equalizerColumns, 1>,
                        fed[0].cells,
                        {fed[0].cells, fed[1].cells, fed[2].cells},
                        {fed.begin(), fed.end()}};
}

// True selects the delay, distance and attenuation table of request 50, false the frequency
// response table of request 51; both read the same taps.
const BlockSection& Equalizer(bool taps) {
    static const BlockSection equ = EqualizerPart(
        "histdata_310_equ", "`hist_id`,`chan_id`,`delay`,`distance`,`attenuation`",
        {Column{{u"Delay (μs)"}, Meas<&T::equalizerTaps, kTapDelay>, Feed::kText, 0},
         Column{{u"Distance (m/ft)"}, Meas<&T::equalizerTaps, kTapDistance>, Feed::kText, 1},
         Column{{u"Attenuation (dB)"}, Meas<&T::equalizerTaps, kTapAttenuation>, Feed::kText, 2}});
    static const BlockSection frgd = EqualizerPart(
        "histdata_310_frgd", "`hist_id`,`chan_id`,`freq`,`freq_resp`,`gp_dly`",
        {Column{{u"Freq (MHz)"}, Meas<&T::equalizerTaps, kTapFreq>, Feed::kText, 0},
         Column{{u"Frequency Response (dB)"}, Meas<&T::equalizerTaps, kTapFrequencyResponse>, Feed::kText, 1},
         Column{{u"Group Delay (ns)"}, Meas<&T::equalizerTaps, kTapGroupDelay>, Feed::kText, 2}});
    return taps ? equ : frgd;
}

// The result is not a section of its own in the parsed data: it is taken from the last row of the
// tilt columns and stored as a single row.
TxnResult StoreTiltResult(int n) {
    // This writer only checks the table and gives access to the parsed data. It has no columns or
    // slots, so no row may be added to it.
    SectionWriter w(n, TYPE_HISTORYCSV_TILTRESULT, "histdata_310_tilt_rst", "",
                    "KT310设备自动测试历史数据斜率内容结果", 0);
    if (!w.Check()) return TxnResult::kFailed;
    const TiltRecord& tilts = w.tables().tilts;
    // A [Tilt] without rows has no last row: nothing to store.
    if (tilts[kTiltCh].empty()) return TxnResult::kDone;
    const std::size_t last = tilts[kTiltCh].size() - 1;
    const std::u16string& ch = tilts[kTiltCh][last];
    // The tilt column may be shorter than the channel column; Cell then gives an empty text, and
    // nothing is stored.
    const std::u16string& tilt = Cell(tilts[kTiltTilt], last);
    if (ch.empty() || tilt.empty()) return TxnResult::kDone;
    const std::string tiltText = U8(tilt);
    double v = 0;
    // Reads a leading number and ignores what follows, so "1.5 dB" counts as 1.5, in contrast to
    // Number. A text that does not start with a number is stored as 0.
    const auto parsed = std::from_chars(tiltText.data(), tiltText.data() + tiltText.size(), v);
    if (parsed.ec != std::errc()) v = 0;
    const bool quality = !tilts[kTiltQlty].empty();
    // A second writer is needed because the column list depends on whether the upload has quality
    // cells. It goes without its own Check, as the first writer has checked the same table.
    SectionWriter row(n, TYPE_HISTORYCSV_TILTRESULT, "histdata_310_tilt_rst",
                      quality ? "`hist_id`,`ch`,`tilt`,`qlty`" : "`hist_id`,`ch`,`tilt`",
                      "KT310设备自动测试历史数据斜率内容结果", quality ? 3 : 2);
    row.Slot(0) = U8(ch);
    row.Slot(1) = Fixed(v);
    // Takes the last quality cell that exists, which need not be in the same row as the last
    // channel.
    if (quality) row.Slot(2) = U8(tilts[kTiltQlty].back());
    // If the row is refused, Done gets false and sends nothing.
    return row.Done(row.AddRow(nullptr));
}

// Stores one row for each configuration line, with room for 999 bytes instead of 255. Lines of
// full length reach the size limit of a statement first, after roughly 988 rows; short ones are
// sent at 1000 rows.
TxnResult StoreCmConfigFiles(int n) {
    SectionWriter w(n, TYPE_HISTORYCSV_CMCONFIGUREFILE, "histdata_310_cm_conf",
                    "`hist_id`,`chan_id`,`config_file`", "KT310设备自动测试历史数据CM配置文件内容", 1,
                    kConfigBytes, 1000);
    if (!w.Check()) return TxnResult::kFailed;
    const StringColumns5Record& files = w.tables().cmConfigFiles;
    for (std::size_t r = 0; r < files[0].size(); ++r) {
        const std::u16string& text = Cell(files[4], r);
        // Only a row without both name and text is dropped. A known channel with no text gets a
        // row whose config_file is NULL.
        if (files[0][r].empty() && text.empty()) continue;
        std::uint32_t channel = 0;
        // The name is looked up anew for each line, and no id is carried over from the line
        // before.
        if (!w.Channel(files[0][r], channel)) return TxnResult::kFailed;
        w.Clear();
        w.Slot(0) = U8(text);
        if (!w.AddRow(&channel)) return TxnResult::kFailed;
    }
    return w.Done(true);
}

}  // namespace

// Runs the section step for one request code on connection n. A section without rows to store is
// still kDone, so an upload that lacks a section can go on to its next step.
TxnResult RunCsvSectionRequest(int code, int n) {
    switch (code) {
        case TYPE_HISTORYCSV_CHANNELSCAN:
            return StoreRows(n, code, ChannelScan());
        case TYPE_HISTORYCSV_CHANNELSCANRESULT:
            return StoreRows(n, code, ChannelScanResult());
        case TYPE_HISTORYCSV_ANALOGCHANNELTEST:
            return StoreRows(n, code, AnalogTest());
        case TYPE_HISTORYCSV_DIGITALCHANNELTEST:
            return StoreRows(n, code, DigitalTest());
        case TYPE_HISTORYCSV_TILT:
            return StoreRows(n, code, Tilt());
        case TYPE_HISTORYCSV_TILTRESULT:
            return StoreTiltResult(n);
        // The spectrum points are stored by StoreSpectrum and do not pass through SectionWriter
        // here.
        case TYPE_HISTORYCSV_SPECPARAMDOT:
            return StoreSpectrum(n);
        case TYPE_HISTORYCSV_CONSTELLATION:
            return StoreBlocks(n, code, Constellation());
        case TYPE_HISTORYCSV_CMINFORMATION:
            return StoreRows(n, code, CmInformation());
        case TYPE_HISTORYCSV_CMDOWNSTREAM:
            return StoreBlocks(n, code, CmDownstream());
        case TYPE_HISTORYCSV_CMUPSTREAM:
            return StoreBlocks(n, code, CmUpstream());
        case TYPE_HISTORYCSV_CMCONFIGUREFILE:
            return StoreCmConfigFiles(n);
        case TYPE_HISTORYCSV_EQU:
            return StoreBlocks(n, code, Equalizer(true));
        case TYPE_HISTORYCSV_FRGD:
            return StoreBlocks(n, code, Equalizer(false));
        default:
            // Lets the caller tell a code that is no section request from a section that failed to
            // store.
            return TxnResult::kNotFound;
    }
}
