/*
 * Writes one upload step's share of a connection's parsed CSV tables to the log as text lines.
 * DumpCsvUploadStep picks the section by step code and passes the tables to a helper for its
 * shape: rows of fixed places, rows of named columns, blocks bounded by row-index lists, or a
 * single line for head and tilt result. The helpers here take the tables as const and format rows
 * through Analysis and WriteDumpLine. Channel ids come from the connection's channel id map, so
 * that map must still be filled when a dump runs.
 */
#include "dataservice/csv_upload_dumps.h"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "connections/connection_tables.h"
#include "core/request_codes_and_replies.h"
#include "dataservice/channel_id_map.h"
#include "dataservice/upload_dumps.h"
#include "history/csv_cell_text.h"

namespace {

using T = CsvHistoryTables;

// Needs static lifetime, because At returns a reference to it and DumpPlaces keeps pointers to
// such results.
const std::u16string kNoValue;

// Columns of one section may differ in length, so a row past the end reads as empty instead of
// running out of bounds: row 2 of a two-cell column gives kNoValue. The reference holds only as
// long as the column is not changed.
const std::u16string& At(const TextList& column, std::size_t row) {
    return row < column.size() ? column[row] : kNoValue;
}

// A cell past the end of its column counts as empty, so a column that was never filled does not
// stop a row from being reported as empty.
bool AllEmpty(std::initializer_list<const TextList*> columns, std::size_t row) {
    for (const TextList* column : columns) {
        if (!At(*column, row).empty()) return false;
    }
    return true;
}

// An empty value still gets its comma, which keeps the later values in their places: "Z9(0)",
// "71.0" and "" give "Z9(0),71.0,". Commas inside a value are not escaped.
std::string Joined(const std::vector<std::string>& values) {
    std::string text;
    for (std::size_t i = 0; i < values.size(); ++i) text += (i == 0 ? "" : ",") + values[i];
    return text;
}

// "异常数据分析(<row>):<subject>为(<values>)..." or, without values, "...<subject>全为空值...";
// a negative row shows no row number.
std::string Analysis(int row, const char* subject, const std::vector<std::string>* values) {
    std::string line = "异常数据分析";
    if (row >= 0) line.append("(").append(std::to_string(row)).append(")");
    line += std::string(":") + subject;
    // Only a null pointer selects the all-empty wording. A list of empty strings still prints its
    // commas, so each caller decides for itself what counts as an empty row.
    return values == nullptr ? line + "全为空值..." : line + "为(" + Joined(*values) + ")...";
}

constexpr const char* kStored = "解析出来并保存到数据库中的";

std::string Stored(const char* what) { return std::string(kStored) + what; }

// A channel value with its id, as "<value>(<id>)".
std::string WithId(int n, const std::u16string& value, bool named) {
    // Without a header that names the channel there is no lookup, and the result is "(0)" with no
    // value in front. A named channel that the map does not hold also shows 0, but keeps its text,
    // as in "Z9(0)".
    const std::uint32_t id = named ? FindChannelIdMapping(n, value) : 0;
    return (named ? DumpValue(value) : std::string()) + "(" + std::to_string(id) + ")";
}

// One place of a fixed-place dump: the header names that fill it and its column.
struct Place {
    // Up to three header spellings for the same value, usually one per unit. Unused slots stay
    // empty views, which Names skips.
    std::array<std::u16string_view, 3> names;
    // Not owned: points into the connection's tables, which must outlive the Place.
    const TextList* column;
    // Makes DumpPlaces print the value with its mapped id. DumpBlocks does not read this flag for
    // its data places.
    bool channel;
};

bool Names(const Place& place, const std::u16string& name) {
    for (std::u16string_view n : place.names) {
        // Without the empty check, an unused slot would compare equal to a blank header name and
        // fill a place the file never named.
        if (!n.empty() && EqualsIgnoreAsciiCase(n, name)) return true;
    }
    return false;
}

// Rows below `rows`: the empty line when every column of `emptyTest` is empty in the row, else
// the places that the header names fill (a later name of a place overwrites an earlier one).
void DumpPlaces(int n, const char* tag, const std::string& subject, const TextList& headerNames,
                std::size_t rows, std::initializer_list<const TextList*> emptyTest,
                std::initializer_list<Place> places) {
    for (std::size_t r = 0; r < rows; ++r) {
        const int row = static_cast<int>(r);
        // The emptiness test has its own column list, which need not match the places. A row whose
        // only value lies in a tested column without a place is therefore printed as a line of
        // blanks, not as an empty row.
        if (AllEmpty(emptyTest, r)) {
            WriteDumpLine(tag, Analysis(row, subject.c_str(), nullptr));
            continue;
        }
        std::vector<std::string> values;
        for (const Place& place : places) {
            // Null means that the header does not name this place, which differs from a named
            // place with an empty cell: for a channel only the second is looked up in the id map.
            const std::u16string* value = nullptr;
            // A place has a single column, so every matching name leads to the same cell and a
            // repeated name does not alter the line.
            for (const std::u16string& name : headerNames) {
                if (Names(place, name)) value = &At(*place.column, r);
            }
            if (place.channel) {
                values.push_back(WithId(n, value != nullptr ? *value : kNoValue, value != nullptr));
            } else {
                // An unnamed place still adds an empty string, so positions stay fixed: a tilt row
                // without quality prints as "T1(8),60.0,".
                values.push_back(value != nullptr ? DumpValue(*value) : std::string());
            }
        }
        WriteDumpLine(tag, Analysis(row, subject.c_str(), &values));
    }
}

void DumpHead(const T& t, const char* tag) {
    std::vector<std::string> values;
    bool empty = true;
    // This order is the order of the values in the line. The header's date and time are not among
    // them; the TYPE_HISTORYCSV_TOTAL step prints those.
    for (CsvHeaderField f : {kHeaderVersion, kHeaderMachineType, kHeaderSerialNum, kHeaderCalibrationTime,
                             kHeaderCompany, kHeaderSync, kHeaderLevelUnit, kHeaderTpCompensation}) {
        // One filled field is enough for the full line with blanks for the others; the all-empty
        // wording needs all of these fields to be blank.
        empty = empty && t.csvHeaders[f].empty();
        values.push_back(DumpValue(t.csvHeaders[f]));
    }
    WriteDumpLine(tag, Analysis(-1, Stored("CSV头文件数据").c_str(), empty ? nullptr : &values));
}

// The file puts the unit into the column title, so one table column answers to three titles. The
// same holds for kAudioLevel and kLevel.
constexpr std::array<std::u16string_view, 3> kLevelPower{u"Level/Power (dBμV)", u"Level/Power (dBmV)",
                                                         u"Level/Power (dBm)"};
constexpr std::array<std::u16string_view, 3> kAudioLevel{u"Audio.Level (dBμV)", u"Audio.Level (dBmV)",
                                                         u"Audio.Level (dBm)"};
constexpr std::array<std::u16string_view, 3> kChannel{u"Ch", u"STD CH", {}};

// Pairs header titles with columns for DumpNamedColumnRows, one entry per spelling, so several
// entries may point to one column. Unlike the fixed places, titles that the file lacks leave no
// blank in the line. The entries point into t and must not outlive it.
std::vector<NamedDumpColumn> AnalogColumns(const T& t) {
    std::vector<NamedDumpColumn> c{{u"Ch", &t.analogTestChannels[kAnalogCh], true},
                                   {u"STD CH", &t.analogTestChannels[kAnalogCh], true}};
    for (std::u16string_view u : {u"Level (dBμV)", u"Level (dBmV)", u"Level (dBm)"})
        c.push_back({u, &t.analogTestLevels[0], false});
    for (std::u16string_view u : {u"Audio.Level (dBμV)", u"Audio.Level (dBmV)", u"Audio.Level (dBm)"})
        c.push_back({u, &t.analogTestLevels[1], false});
    // The position in this list is the index into analogTestHums: "HUM (LPF)" reads column 0 and
    // "HUM (200/240Hz)" column 4. A title moved here would show another column's values.
    const std::u16string_view hums[] = {u"HUM (LPF)", u"HUM (50/60Hz)", u"HUM (100/120Hz)",
                                        u"HUM (150/180Hz)", u"HUM (200/240Hz)"};
    for (std::size_t i = 0; i < 5; ++i) c.push_back({hums[i], &t.analogTestHums[i], false});
    c.insert(c.end(), {{u"DOM", &t.analogTestDoms[0], false},
                       {u"CNR (dB)", &t.analogTestCnrs[0], false},
                       {u"C/CTB (dB)", &t.analogTestBeats[0], false},
                       {u"C/CSO (dB)", &t.analogTestBeats[1], false},
                       {u"DP (°)", &t.analogTestDgDps[0], false},
                       {u"DG (%)", &t.analogTestDgDps[1], false},
                       {u"CLDI (ns)", &t.analogTestCldis[0], false},
                       {u"ICR (dB)", &t.analogTestIcrs[0], false},
                       {u"FM Dev", &t.analogTestFmDevs[0], false},
                       {u"FM Max Dev", &t.analogTestFmDevs[1], false},
                       {u"QLTY", &t.analogTestChannels[kAnalogQlty], false}});
    return c;
}

// Both channel titles lead to the same column and carry the channel flag. The measured values are
// not listed here; AddDigitalMeasureColumns puts them into the same list.
std::vector<NamedDumpColumn> DigitalColumns(const T& t) {
    std::vector<NamedDumpColumn> c{{u"Ch", &t.digitalTestChannels[kDigitalCh], true},
                                   {u"STD CH", &t.digitalTestChannels[kDigitalCh], true},
                                   {u"QLTY", &t.digitalTestChannels[kDigitalQlty], false}};
    AddDigitalMeasureColumns(t, c);
    return c;
}

void DumpTiltResult(const T& t) {
    const char* tag = "KT310CSV斜率";
    // Takes the last cell of each column on its own, so columns of different length may contribute
    // cells of different rows. The result is a copy, and an empty column gives an empty string.
    const auto last = [](const TextList& column) { return column.empty() ? kNoValue : column.back(); };
    const std::u16string c = last(t.tilts[kTiltCh]);
    const std::u16string v = last(t.tilts[kTiltTilt]);
    const std::u16string q = last(t.tilts[kTiltQlty]);
    const std::string subject = Stored("斜率结果数据");
    if (c.empty() && v.empty() && q.empty()) {
        WriteDumpLine(tag, Analysis(-1, subject.c_str(), nullptr));
        return;
    }
    std::vector<std::string> values{DumpValue(c), DumpValue(v)};
    // Tests the column, not the cell: a file without quality gives "(T2,1.5)", while a quality
    // column whose last cell is blank gives "(T2,1.5,)".
    if (!t.tilts[kTiltQlty].empty()) values.push_back(DumpValue(q));
    WriteDumpLine(tag, Analysis(-1, subject.c_str(), &values));
}

void DumpSpectrum(const T& t, const char* tag) {
    const TextList& r = t.spectrumSettings[kSettingReferenceLevel];
    const TextList& s = t.spectrumSettings[kSettingScale];
    // Only this column of the trace is printed, so a point whose cell here is blank is reported as
    // empty whatever the other column holds.
    const TextList& p = t.spectrumPoints[1];
    const std::string settings = Stored("频谱设置数据");
    const std::string points = Stored("频谱内容数据");
    // Takes the values by copy, so the address handed to Analysis stays valid for the call.
    // Settings and points are numbered separately, each from 0.
    const auto line = [&](std::size_t i, const std::string& subject, std::vector<std::string> values,
                          bool empty) {
        WriteDumpLine(tag, Analysis(static_cast<int>(i), subject.c_str(), empty ? nullptr : &values));
    };
    // The reference level sets the number of settings rows whenever it has cells; the scale does
    // so only when there is no reference level at all.
    if (!r.empty()) {
        for (std::size_t i = 0; i < r.size(); ++i) {
            // Without any scale the line holds one value, "(80)". With a scale column it holds
            // two, "(80,10)", and a scale cell past the column's end is shown blank.
            if (s.empty()) {
                line(i, settings, {DumpValue(r[i])}, r[i].empty());
            } else {
                line(i, settings, {DumpValue(r[i]), DumpValue(At(s, i))}, r[i].empty() && At(s, i).empty());
            }
        }
    } else {
        for (std::size_t i = 0; i < s.size(); ++i)
            line(i, settings, {std::string(), DumpValue(s[i])}, s[i].empty());
    }
    for (std::size_t i = 0; i < p.size(); ++i) line(i, points, {DumpValue(p[i])}, p[i].empty());
}

// A section of blocks: each block's channel rows, then its data rows, bounded by the row-index
// lists.
struct BlockDump {
    const char* channelSubject;  // "星座图频道信息"
    const char* dataSubject;     // "星座图数据"
    // Holds pairs of row numbers as text, first row and end row for each block, with the end row
    // not included: "0", "1" is row 0 alone. dataRows has the same form.
    const TextList& channelRows;
    const TextList& dataRows;
    // This and the other references point into the connection's tables, so a BlockDump is meant to
    // live no longer than the DumpBlocks call it is built for.
    const TextList& channel;
    // Titles under which the header may name the channel; an empty second slot is skipped.
    std::array<std::u16string_view, 2> channelNames;
    const TextList& channelHeader;
    const TextList& dataHeader;
    // The length of this column is the limit for the data row numbers. The data columns are read
    // through At, so a shorter one gives blanks.
    const TextList& rangeColumn;
    std::vector<Place> data;
};

// Reads the leading digits only: "12x" gives 12, while an empty text or one that starts with
// another character gives 0.
std::size_t RowNumber(const std::u16string& text) {
    std::size_t v = 0;
    for (char16_t ch : text) {
        if (ch < u'0' || ch > u'9') break;
        v = v * 10 + static_cast<std::size_t>(ch - u'0');
        // With a 64-bit size_t this stops a long run of digits from wrapping round to a small
        // number that would pass the range checks. The value left is above 2^30, so it still fails
        // them for any column of ordinary size.
        if (v > (1u << 30)) break;
    }
    return v;
}

std::string Misplaced(const char* subject) {
    return std::string("异常数据(") + subject + ")在程序内存中保存的地址位置错误，请检查程序代码是否正确...";
}

// Walks the blocks in file order and writes each block's channel rows before its data rows. The
// two parts are checked separately, so bad bounds in one do not suppress the other.
void DumpBlocks(int n, const char* tag, const BlockDump& b) {
    const std::string channelSubject = Stored(b.channelSubject);
    const std::string dataSubject = Stored(b.dataSubject);
    // Decided once for the section: if no header title matches, channels are printed as "(0)"
    // without their text.
    bool channelNamed = false;
    for (const std::u16string& name : b.channelHeader) {
        for (std::u16string_view c : b.channelNames)
            channelNamed = channelNamed || (!c.empty() && EqualsIgnoreAsciiCase(c, name));
    }
    // Each step takes one start and end pair from both lists. The loop ends with the shorter list,
    // and an odd last entry is not read.
    for (std::size_t k = 0; k + 1 < b.channelRows.size() && k + 1 < b.dataRows.size(); k += 2) {
        std::size_t s = RowNumber(b.channelRows[k]);
        std::size_t e = RowNumber(b.channelRows[k + 1]);
        // The start must be an existing row, while the end may equal the size because it is not
        // included. For a one-cell column "0", "1" passes and "0", "5" does not. An empty column
        // fails even for "0", "0". A start above the end passes when both are in range and writes
        // nothing.
        if (s >= b.channel.size() || e > b.channel.size()) {
            WriteDumpLine(tag, Misplaced(b.channelSubject));
        } else {
            for (std::size_t j = s; j < e; ++j) {
                const std::u16string& value = b.channel[j];
                if (value.empty()) {
                    WriteDumpLine(tag, Analysis(static_cast<int>(j), channelSubject.c_str(), nullptr));
                    continue;
                }
                const std::vector<std::string> values{WithId(n, value, channelNamed)};
                WriteDumpLine(tag, Analysis(static_cast<int>(j), channelSubject.c_str(), &values));
            }
        }
        s = RowNumber(b.dataRows[k]);
        e = RowNumber(b.dataRows[k + 1]);
        if (s >= b.rangeColumn.size() || e > b.rangeColumn.size()) {
            WriteDumpLine(tag, Misplaced(b.dataSubject));
            continue;
        }
        for (std::size_t j = s; j < e; ++j) {
            bool empty = true;
            std::vector<std::string> values;
            for (const Place& place : b.data) {
                // Looks at the column whether or not the header names it, so a row with a value
                // only under an unnamed title is printed as blanks, not as empty.
                empty = empty && At(*place.column, j).empty();
                const std::u16string* value = nullptr;
                for (const std::u16string& name : b.dataHeader) {
                    if (Names(place, name)) value = &At(*place.column, j);
                }
                values.push_back(value != nullptr ? DumpValue(*value) : std::string());
            }
            WriteDumpLine(tag, Analysis(static_cast<int>(j), dataSubject.c_str(), empty ? nullptr : &values));
        }
    }
}

constexpr std::array<std::u16string_view, 3> kLevel{u"Level (dBμV)", u"Level (dBmV)", u"Level (dBm)"};

// Describes each block section to DumpBlocks: subjects, row lists, header titles and data places.
// The order of the places is the order of the values in the line.
void DumpBlockSection(int n, int code, const char* tag, const T& t) {
    switch (code) {
        case TYPE_HISTORYCSV_CONSTELLATION: {
            const auto& m = t.constellations.measures;
            DumpBlocks(n, tag,
                       {"星座图频道信息",
                        "星座图数据",
                        t.constellations.channelRows,
                        t.constellations.measureRows,
                        t.constellations.channelInfo[kBlockCh],
                        {u"Ch", u"STD CH"},
                        t.constellationColumns[0],
                        t.constellationColumns[1],
                        m[kPointX],
                        {{{u"Point x"}, &m[kPointX], false}, {{u"Point y"}, &m[kPointY], false}}});
            return;
        }
        case TYPE_HISTORYCSV_CMDOWNSTREAM: {
            const auto& m = t.cmDownstreams.measures;
            // Channels here are named by "STD CH" alone, hence the empty second slot. The
            // frequency column limits the data rows.
            DumpBlocks(n, tag,
                       {"CM下行频道信息",
                        "CM下行数据",
                        t.cmDownstreams.channelRows,
                        t.cmDownstreams.measureRows,
                        t.cmDownstreams.channelInfo[kCmChannelStdCh],
                        {u"STD CH", {}},
                        t.cmDownstreamColumns[0],
                        t.cmDownstreamColumns[1],
                        m[kDownFreq],
                        {{{u"Freq (MHz)"}, &m[kDownFreq], false},
                         {{u"Mode"}, &m[kDownMode], false},
                         {{u"Primary"}, &m[kDownPrimary], false},
                         {kLevel, &m[kDownLevel], false},
                         {{u"MER (dB)"}, &m[kDownMer], false},
                         {{u"SR (MS/s)"}, &m[kDownSr], false},
                         {{u"Pre-BER"}, &m[kDownPreBer], false},
                         {{u"Post-BER"}, &m[kDownPostBer], false}}});
            return;
        }
        case TYPE_HISTORYCSV_CMUPSTREAM: {
            const auto& m = t.cmUpstreams.measures;
            DumpBlocks(n, tag,
                       {"CM上行频道信息",
                        "CM上行数据",
                        t.cmUpstreams.channelRows,
                        t.cmUpstreams.measureRows,
                        t.cmUpstreams.channelInfo[kCmChannelStdCh],
                        {u"STD CH", {}},
                        t.cmUpstreamColumns[0],
                        t.cmUpstreamColumns[1],
                        m[kUpId],
                        {{{u"ID"}, &m[kUpId], false},
                         {{u"Freq (MHz)"}, &m[kUpFreq], false},
                         {{u"Mode"}, &m[kUpMode], false},
                         {kLevel, &m[kUpLevel], false},
                         {{u"BW (MHz)"}, &m[kUpBw], false}}});
            return;
        }
        // Reached for TYPE_HISTORYCSV_EQU and TYPE_HISTORYCSV_FRGD, the remaining codes that
        // DumpCsvUploadStep sends here. Both are read from equalizerTaps and share their subjects,
        // so only the data columns tell their lines apart.
        default: {
            const auto& m = t.equalizerTaps.measures;
            const bool taps = code == TYPE_HISTORYCSV_EQU;
            std::vector<Place> data;
            if (taps) {
                data = {{{u"Delay (μs)"}, &m[kTapDelay], false},
                        {{u"Distance (m/ft)"}, &m[kTapDistance], false},
                        {{u"Attenuation (dB)"}, &m[kTapAttenuation], false}};
            } else {
                data = {{{u"Freq (MHz)"}, &m[kTapFreq], false},
                        {{u"Frequency Response (dB)"}, &m[kTapFrequencyResponse], false},
                        {{u"Group Delay (ns)"}, &m[kTapGroupDelay], false}};
            }
            // The limiting column follows the code as well. An upload with frequency data but no
            // delays would otherwise fail the range check on an empty delay column.
            DumpBlocks(n, tag,
                       {"均衡器频道信息",
                        "均衡器数据",
                        t.equalizerTaps.channelRows,
                        t.equalizerTaps.measureRows,
                        t.equalizerTaps.channelInfo[kBlockCh],
                        {u"STD CH", {}},
                        t.equalizerColumns[0],
                        t.equalizerColumns[1],
                        taps ? m[kTapDelay] : m[kTapFreq],
                        std::move(data)});
            return;
        }
    }
}

void DumpCmInformation(int n, const char* tag, const T& t) {
    const CmInformationRecord& m = t.cmInfos;
    const auto p = [&](std::u16string_view name, CmInformationColumn c) {
        return Place{{name}, &m[c], false};
    };
    // The "STD CH" column sets the number of rows. Frequency, id and level correction are tested
    // for emptiness but have no place, so a row holding only one of them is printed with blanks.
    DumpPlaces(
        n, tag, Stored("CM信息数据"), t.cmInfoColumns[0], m[kCmInfoStdCh].size(),
        {&m[kCmInfoStdCh], &m[kCmInfoFreq], &m[kCmInfoId], &m[kCmInfoState], &m[kCmInfoType],
         &m[kCmInfoStandard], &m[kCmInfoVersion], &m[kCmInfoMac], &m[kCmInfoIp], &m[kCmInfoIpAddr],
         &m[kCmInfoNetMask], &m[kCmInfoGateway], &m[kCmInfoDns], &m[kCmInfoTftpIp],
         &m[kCmInfoLevelCorrection]},
        {Place{{u"STD CH"}, &m[kCmInfoStdCh], true}, p(u"CM State", kCmInfoState), p(u"Type", kCmInfoType),
         p(u"Standard", kCmInfoStandard), p(u"CM Version", kCmInfoVersion), p(u"CM MAC", kCmInfoMac),
         p(u"CM IP", kCmInfoIp), p(u"IP ADDR", kCmInfoIpAddr), p(u"NET MASK", kCmInfoNetMask),
         p(u"GATEWAY", kCmInfoGateway), p(u"DNS", kCmInfoDns), p(u"TFTP IP", kCmInfoTftpIp)});
}

void DumpCmConfigFiles(int n, const char* tag, const T& t) {
    const StringColumns5Record& f = t.cmConfigFiles;
    const std::string subject = Stored("CM配置文件数据");
    // Uses columns 0 and 4 only, and column 0 sets the row count. No header titles are consulted,
    // so the channel is always looked up.
    for (std::size_t j = 0; j < f[0].size(); ++j) {
        const std::u16string& text = At(f[4], j);
        if (f[0][j].empty() && text.empty()) {
            WriteDumpLine(tag, Analysis(static_cast<int>(j), subject.c_str(), nullptr));
            continue;
        }
        const std::vector<std::string> values{WithId(n, f[0][j], true), DumpValue(text)};
        WriteDumpLine(tag, Analysis(static_cast<int>(j), subject.c_str(), &values));
    }
}

}  // namespace

// Codes without a case write nothing. The tag is put in front of the lines, except for the tilt
// result, which uses its own.
void DumpCsvUploadStep(int n, int code, const char* tag) {
    const Kt310Connection& c = g_kt310Connections.At(n);
    const T& t = c.csvHistory;
    switch (code) {
        case TYPE_HISTORYCSV_HEAD:
            DumpHead(t, tag);
            return;
        case TYPE_HISTORYCSV_CHANNELSCAN: {
            const ChannelScanRecord& s = t.channelScans;
            DumpPlaces(n, tag, Stored("模拟频道扫描数据"), t.channelScanColumns[0], s[kScanCh].size(),
                       {&s[kScanCh], &s[kScanLevelPower], &s[kScanAudioLevel]},
                       {{kChannel, &s[kScanCh], true},
                        {kLevelPower, &s[kScanLevelPower], false},
                        {kAudioLevel, &s[kScanAudioLevel], false}});
            return;
        }
        // The channel is not flagged as one here, so it prints without an id, and column 3 of the
        // record is left out of both the test and the line.
        case TYPE_HISTORYCSV_CHANNELSCANRESULT: {
            const StringColumns5Record& s = t.channelScanResults;
            DumpPlaces(n, tag, "解析出来的频道扫描结果数据", t.channelScanResultColumns[0], s[0].size(),
                       {&s[0], &s[1], &s[2], &s[4]},
                       {{{u"Item"}, &s[0], false},
                        {{u"Result"}, &s[1], false},
                        {kChannel, &s[2], false},
                        {{u"QLTY"}, &s[4], false}});
            return;
        }
        case TYPE_HISTORYCSV_ANALOGCHANNELTEST: {
            const std::vector<NamedDumpColumn> columns = AnalogColumns(t);
            DumpNamedColumnRows(n, tag, "模拟频道测量数据", t.analogTestColumns[0],
                                t.analogTestChannels[kAnalogCh].size(), columns, true, false);
            return;
        }
        case TYPE_HISTORYCSV_DIGITALCHANNELTEST: {
            const std::vector<NamedDumpColumn> columns = DigitalColumns(t);
            DumpNamedColumnRows(n, tag, "数字频道测量数据", t.digitalTestColumns[0],
                                t.digitalTestChannels[kDigitalCh].size(), columns, true, false);
            return;
        }
        case TYPE_HISTORYCSV_TILT: {
            const TiltRecord& s = t.tilts;
            DumpPlaces(n, tag, Stored("斜率内容数据"), t.tiltColumns[0], s[kTiltCh].size(),
                       {&s[kTiltCh], &s[kTiltLevelPower], &s[kTiltQlty]},
                       {{kChannel, &s[kTiltCh], true},
                        {kLevelPower, &s[kTiltLevelPower], false},
                        {{u"QLTY"}, &s[kTiltQlty], false}});
            return;
        }
        case TYPE_HISTORYCSV_TILTRESULT:
            DumpTiltResult(t);
            return;
        case TYPE_HISTORYCSV_SPECPARAMDOT:
            DumpSpectrum(t, tag);
            return;
        case TYPE_HISTORYCSV_CONSTELLATION:
        case TYPE_HISTORYCSV_CMDOWNSTREAM:
        case TYPE_HISTORYCSV_CMUPSTREAM:
        case TYPE_HISTORYCSV_EQU:
        case TYPE_HISTORYCSV_FRGD:
            DumpBlockSection(n, code, tag, t);
            return;
        case TYPE_HISTORYCSV_CMINFORMATION:
            DumpCmInformation(n, tag, t);
            return;
        case TYPE_HISTORYCSV_CMCONFIGUREFILE:
            DumpCmConfigFiles(n, tag, t);
            return;
        // Only the date and time come from the parsed header; the ids in the line are those of
        // connection n.
        case TYPE_HISTORYCSV_TOTAL:
            DumpUploadSummary(n, tag, DumpValue(t.csvHeaders[kHeaderDate]),
                              DumpValue(t.csvHeaders[kHeaderTime]));
            return;
        case TYPE_HISTORYCSV_STATUS:
            DumpUploadStatusFailure(n, tag, "CSV");
            return;
        default:
            return;
    }
}
