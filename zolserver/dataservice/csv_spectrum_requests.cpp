/*
 * Compares the spectrum settings of a parsed CSV upload with those stored in the zol database, and
 * writes the upload's spectrum as one row of histdata_310_spec. Both jobs start from the
 * connection's project id and read `spec_param` from autotest_item_spec; the check follows it to a
 * row of autotest_data, while the store copies it into the new row. The check normalises the
 * file's text and the stored codes to the same spelling before comparing them.
 * CheckSpectrumSettings takes g_deviceRequestLock itself, whereas StoreSpectrum does not take it.
 */
#include "dataservice/csv_spectrum_requests.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "connections/connection_tables.h"
#include "core/db_connections.h"
#include "core/request_codes_and_replies.h"
#include "core/text_helpers.h"
#include "dataservice/download_requests.h"
#include "dataservice/measured_values.h"
#include "dataservice/sql_transaction.h"
#include "history/csv_cell_text.h"
#include "platform/codepage.h"

namespace {

constexpr const char* kCheckTag = "KT310历史记录频谱设置参数与数据库参数比对";
// Upper limit on the numbered data columns one insert can name, so the last possible one is
// data673.
constexpr int kMaxSpectrumPoints = 673;

std::string Gbk(std::string_view utf8) { return platform::Utf8ToGbkLossy(utf8); }

// A maxBytes of 0 means no cut. Text that cannot be converted becomes empty, so callers see it as
// a missing value.
std::string U8(const std::u16string& text, std::size_t maxBytes = 0) {
    std::string utf8;
    if (!platform::Utf16ToUtf8(text, utf8)) utf8.clear();
    if (maxBytes != 0) utf8 = std::string(platform::CutUtf8(utf8, maxBytes));
    return utf8;
}

std::u16string U16(const std::string& utf8) {
    std::u16string text;
    if (!platform::Utf8ToUtf16(utf8, text)) text.clear();
    return text;
}

char16_t Upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

bool SameText(std::u16string_view a, std::u16string_view b) { return EqualsIgnoreAsciiCase(a, b); }

// The C library's reading of a decimal number (0 without leading digits).
double DecimalNumber(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

// A frequency of the file in whole hertz: the number before the blank in the unit after it
// (kHz, MHz, Hz; MHz when none is given), scaled exactly. False when it is no number.
bool FileFrequencyHz(const std::u16string& text, long long& hz) {
    std::u16string value;
    std::u16string unit;
    if (!IsMeasuredValueText(text, value, unit) || value.empty()) return false;
    // Six places serve both MHz and a missing unit. "98.5 kHz" takes three places and gives 98500.
    int places = 6;
    if (SameText(unit, u"kHz")) {
        places = 3;
    } else if (SameText(unit, u"Hz")) {
        places = 0;
    } else if (!unit.empty() && !SameText(unit, u"MHz")) {
        // An unknown unit such as GHz is refused, which Compare then treats as a difference.
        return false;
    }
    // The decimal point is moved in the text, so no multiplication of a double can disturb the
    // result; rounding only drops fractions of a hertz.
    std::u16string scaled;
    if (!ShiftDecimalText(value, places, scaled)) return false;
    hz = std::llround(DecimalNumber(U8(scaled)));
    return true;
}

// The position in each of these tables is the code stored in the database, so the order must not
// change. Bandwidths are spelled the way SplitValueAndUnit returns them: code 4 here is "100KHZ",
// which matches "100 kHz" in the file.
const char* const kRbw[] = {"1KHZ", "3KHZ", "10KHZ", "30KHZ", "100KHZ", "300KHZ", "1MHZ", "3MHZ"};
const char* const kVbw[] = {"10HZ",  "30HZ",  "100HZ",  "300HZ",  "1KHZ", "3KHZ",
                            "10KHZ", "30KHZ", "100KHZ", "300KHZ", "1MHZ", "3MHZ"};
const char* const kDetector[] = {"RMS", "NEG", "AVG", "POS", "SAM"};
const char* const kSweepMode[] = {"SWP", "FFT"};
const char* const kAmp[] = {"OFF", "ON"};

// Turns a stored code into its table text. A code outside the table comes back as the stored text
// itself, so it still takes part in the comparison and appears in the log.
template <std::size_t N>
std::u16string Coded(const std::string& stored, const char* const (&table)[N]) {
    const std::int64_t code = DecimalValueOf(stored);
    if (code >= 0 && static_cast<std::size_t>(code) < N) return U16(table[code]);
    return U16(stored);
}

// A setting absent from the file reads as empty text. The empty string is static because a
// reference to it is returned.
const std::u16string& First(const TextList& list) {
    static const std::u16string kEmpty;
    return list.empty() ? kEmpty : list.front();
}

// Returns false in every case, so that Compare can log and fail in one statement. Each value is
// cut to 49 bytes for the log.
bool Differs(SqlTransaction& txn, const char* what, const std::u16string& file,
             const std::u16string& stored) {
    txn.Log("%s", Gbk(std::string("CSV历史记录中的") + what + "(" + U8(file, 49) + ")与数据库中数据(" +
                      U8(stored, 49) + ")不同...")
                      .c_str());
    return false;
}

// Stops at the first difference, so one log line names one setting. The order of v follows the
// SELECT in CheckSpectrumSettings: v[k] holds value(k+3), so v[0] is `value3` and v[8] is
// `value11`. Changing that column list means changing the indexes here.
bool Compare(SqlTransaction& txn, const SpectrumSettingRecord& s, const std::vector<std::string>& v) {
    const struct {
        const char* what;
        const TextList& file;
        const std::string& stored;
    } frequencies[] = {{"中心频率", s[kSettingCenterFrequency], v[0]}, {"扫宽", s[kSettingSpan], v[1]}};
    for (const auto& f : frequencies) {
        long long fileHz = 0;
        const bool parsed = FileFrequencyHz(First(f.file), fileHz);
        // Whole hertz on both sides: no rounding of a double decides the comparison.
        const long long storedHz = std::llround(DecimalNumber(f.stored));
        // An unreadable file frequency differs even from a stored 0, although the log shows it as
        // 0 Hz.
        if (!parsed || fileHz != storedHz) {
            char line[256];
            std::snprintf(line, sizeof line, "CSV历史记录中的%s(%lldHz)与数据库中数据(%lldHz)不同...", f.what,
                          parsed ? fileHz : 0LL, storedHz);
            txn.Log("%s", Gbk(line).c_str());
            return false;
        }
    }
    const std::u16string rbw = SplitValueAndUnit(First(s[kSettingRbw]));
    if (!SameText(rbw, Coded(v[4], kRbw))) return Differs(txn, "RBW", rbw, Coded(v[4], kRbw));
    const std::u16string vbw = SplitValueAndUnit(First(s[kSettingVbw]));
    if (!SameText(vbw, Coded(v[5], kVbw))) return Differs(txn, "VBW", vbw, Coded(v[5], kVbw));
    const std::u16string& detector = First(s[kSettingDetector]);
    if (!SameText(detector, Coded(v[6], kDetector)))
        return Differs(txn, "DTC", detector, Coded(v[6], kDetector));
    // Only the number before the blank is compared, as a whole number: "20 ms" matches a stored
    // 20.
    const std::int64_t fileSweep = DecimalValueOf(U8(TextBeforeBlank(First(s[kSettingSweepTime]))));
    const std::int64_t storedSweep = DecimalValueOf(v[7]);
    if (fileSweep != storedSweep) {
        char line[256];
        std::snprintf(line, sizeof line, "CSV历史记录中的扫描时间(%dms)与数据库中数据(%dms)不同...",
                      static_cast<int>(fileSweep), static_cast<int>(storedSweep));
        txn.Log("%s", Gbk(line).c_str());
        return false;
    }
    const std::u16string& mode = First(s[kSettingSweepMode]);
    if (!SameText(mode, Coded(v[8], kSweepMode)))
        return Differs(txn, "扫描模式", mode, Coded(v[8], kSweepMode));
    const std::u16string& amp = First(s[kSettingAmp]);
    if (!SameText(amp, Coded(v[3], kAmp))) return Differs(txn, "AMP", amp, Coded(v[3], kAmp));
    const std::u16string& att = First(s[kSettingAtt]);
    // Attenuation has no stored counterpart here; the file must say AUTO, in either case of
    // letters.
    if (!SameText(att, u"AUTO")) return Differs(txn, "ATT", att, u"AUTO");
    return true;
}

// Six decimals are written, so 58.8 becomes "58.800000".
std::string Fixed(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%f", v);
    return text;
}

// Added to levels before they are stored, so that rows share one scale whichever unit the file
// used. A level of -50 in dBm becomes 58.8; a unit other than these two adds nothing.
double LevelOffset(int unit) { return unit == kLevelDbmv ? 60.0 : unit == kLevelDbm ? 108.8 : 0.0; }

}  // namespace

// Text without a blank gives an empty result, not the whole text.
std::u16string TextBeforeBlank(const std::u16string& text) {
    const std::size_t blank = text.find(u' ');
    return blank == std::u16string::npos ? std::u16string() : text.substr(0, blank);
}

// Removes the first blank and raises the unit's ASCII letters, so "30 kHz" becomes "30KHZ".
// Without a blank the result is empty, and "30kHz" therefore matches no table entry.
std::u16string SplitValueAndUnit(const std::u16string& text) {
    const std::size_t blank = text.find(u' ');
    if (blank == std::u16string::npos) return std::u16string();
    std::u16string unit = text.substr(blank + 1);
    for (char16_t& c : unit) c = Upper(c);
    return text.substr(0, blank) + unit;
}

// Returns 1 when the settings agree or when the database has no row to compare with, and 0 on a
// difference, an empty id or a failed read.
int CheckSpectrumSettings(int n) {
    // Declared before the transaction, so it is released after the transaction object is
    // destroyed, and it covers every use of c.
    platform::CriticalSectionLock hold(g_deviceRequestLock);
    SqlTransaction txn(g_dbZol, ReconnectZolDb, "zol", kCheckTag);
    const Kt310Connection& c = g_kt310Connections.At(n);
    // The project the upload was admitted for decides, not a name the file gives.
    std::string project;
    if (!platform::GbkToUtf8(c.projectIds.str(), project)) project.clear();
    if (!txn.CheckTable("autotest_item_spec")) return 0;
    if (project.empty()) {
        txn.Log("%s", Gbk("工程ID为空异常...").c_str());
        return 0;
    }
    // The id is parsed and printed again, so only a number enters the SQL condition.
    const std::int64_t projectId = DecimalValueOf(project);
    std::vector<std::string> row;
    TxnResult found = txn.ReadRow("autotest_item_spec", "`spec_param`",
                                  "`prj_id`='" + std::to_string(projectId) + "'", {19}, row);
    if (found == TxnResult::kNotFound) {
        txn.Log("根据查询条件在数据库表autotest_item_spec中查询到的数据集内容为空值(工程ID(%d)不存在)%s",
                static_cast<int>(projectId), Gbk(kEmptySetLogTail).c_str());
        // A project without a row has no reference settings, so the upload passes. The failed read
        // below is kept apart from this and gives 0.
        return 1;
    }
    if (found != TxnResult::kDone) return 0;
    if (!txn.CheckTable("autotest_data")) return 0;
    if (row[0].empty()) {
        txn.Log("%s", Gbk("频谱设置参数ID为空异常...").c_str());
        return 0;
    }
    const std::int64_t item = DecimalValueOf(row[0]);
    std::vector<std::string> values;
    found = txn.ReadRow("autotest_data",
                        "`value3`,`value4`,`value5`,`value6`,`value7`,`value8`,`value9`,`value10`,`value11`",
                        "`id`='" + std::to_string(item) + "'", std::vector<std::size_t>(9, 256), values);
    if (found == TxnResult::kNotFound) {
        txn.Log("根据查询条件在数据库表autotest_data中查询到的数据集内容为空值(频谱设置参数ID(%d)不存在)%s",
                static_cast<int>(item), Gbk(kEmptySetLogTail).c_str());
        return 1;
    }
    if (found != TxnResult::kDone) return 0;
    return Compare(txn, c.csvHistory.spectrumSettings, values) ? 1 : 0;
}

// Stores nothing and still reports kDone when the project has no row in autotest_item_spec; failed
// reads and table checks give kFailed.
TxnResult StoreSpectrum(int n) {
    SqlTransaction txn(g_dbZol, ReconnectZolDb, "zol", "KT310设备自动测试历史数据频谱设置内容");
    const Kt310Connection& c = g_kt310Connections.At(n);
    const CsvHistoryTables& t = c.csvHistory;
    if (!txn.CheckTable("autotest_item_spec")) return TxnResult::kFailed;
    std::string project;
    if (!platform::GbkToUtf8(c.projectIds.str(), project)) project.clear();
    const std::int64_t projectId = DecimalValueOf(platform::CutUtf8(project, 19));
    std::vector<std::string> row;
    const TxnResult found = txn.ReadRow("autotest_item_spec", "`spec_param`",
                                        "`prj_id`='" + std::to_string(projectId) + "'", {19}, row);
    if (found == TxnResult::kNotFound) {
        txn.Log("根据查询条件在数据库表autotest_item_spec中查询到的数据集内容为空值(工程ID(%s)不存在)%s",
                Gbk(project).c_str(), Gbk(kEmptySetLogTail).c_str());
        return TxnResult::kDone;
    }
    if (found != TxnResult::kDone) return TxnResult::kFailed;
    const std::int64_t param = DecimalValueOf(row[0]);
    if (!txn.CheckTable("histdata_310_spec")) return TxnResult::kFailed;
    const double offset = LevelOffset(t.csvLevelUnits);
    std::string columns = "`hist_id`,`spec_param`,`ref_level`,`scale`,`dot_num`";
    std::string points;
    int count = 0;
    for (const std::u16string& level : t.spectrumPoints[1]) {
        if (count == kMaxSpectrumPoints) break;
        // Empty levels take no column, so the numbering has no gaps: "", "-40", "-41" fill data1
        // and data2 with a count of 2. Names and values must grow together, because the insert
        // pairs them by position.
        if (level.empty()) continue;
        ++count;
        columns += ",`data" + std::to_string(count) + "`";
        points += ",'" + Fixed(DecimalNumber(U8(level)) + offset) + "'";
    }
    const TextList& refs = t.spectrumSettings[kSettingReferenceLevel];
    const TextList& scales = t.spectrumSettings[kSettingScale];
    // Must outlive the pointers below, since scale may point to it.
    const std::u16string kEmpty;
    const std::u16string* ref = nullptr;
    const std::u16string* scale = nullptr;
    if (!refs.empty()) {
        // The last row with either value filled supplies both, so a reference level is never
        // paired with another row's scale. With levels "-10", "-20" and the single scale "10", the
        // result is -20 with a NULL scale.
        for (std::size_t i = 0; i < refs.size(); ++i) {
            const std::u16string& s = i < scales.size() ? scales[i] : kEmpty;
            if (refs[i].empty() && s.empty()) continue;
            ref = &refs[i];
            scale = &s;
        }
    } else {
        // Without reference levels the last filled scale is used, and ref stays null.
        for (const std::u16string& s : scales) {
            if (!s.empty()) scale = &s;
        }
    }
    // Missing or empty text becomes an unquoted SQL NULL rather than a zero.
    auto valueOf = [&](const std::u16string* text, double add) {
        return text == nullptr || text->empty()
                   ? std::string("NULL")
                   : std::string("'").append(Fixed(DecimalNumber(U8(*text)) + add)) + "'";
    };
    // The order must match columns, with the count ahead of the points. The reference level gets
    // the same offset as the points so they stay comparable; the scale is stored without it.
    const std::string values = "('" + std::to_string(t.uploadHistoryIds) + "','" + std::to_string(param) +
                               "'," + valueOf(ref, offset) + "," + valueOf(scale, 0.0) + ",'" +
                               std::to_string(count) + "'" + points + ")";
    return DoneOrFailed(txn.InsertRows("histdata_310_spec", columns.c_str(), values));
}
