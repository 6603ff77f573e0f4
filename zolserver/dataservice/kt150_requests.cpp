/*
 * Answers two kinds of KT150 request over the zol connection. A project request reads the
 * project's test types, its row and its settings row, lays them out in a local block of fixed
 * offsets, and hands block, file name and remote directory to the transfer globals as its last
 * step. A history request takes the global buffer of one kind and stores it as a tree: a history
 * row, a head row under it, the data rows under the head. The ids learnt from each insert link the
 * next level, and are what a failure uses to delete again.
 */
#include "dataservice/kt150_requests.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "core/db_connections.h"
#include "core/request_codes_and_replies.h"
#include "core/text_helpers.h"
#include "dataservice/download_requests.h"
#include "dataservice/le_record.h"
#include "dataservice/sql_transaction.h"
#include "history/device_ftp_client.h"
#include "history/kt150_history_files.h"
#include "platform/codepage.h"
#include "platform/environment.h"

namespace {

using Rows = std::vector<std::vector<std::string>>;

constexpr const char* kProjectTag = "KT150自动测试";
constexpr const char* kHistoryTag = "KT150自动测试历史记录";
// A settings value is read as at most 255 characters of UTF-8.
constexpr std::size_t kValueBytes = 255 * 4;
// The three digit areas start 500 bytes apart, at 400, 900 and 1400, and each takes at most this
// many characters. Since a value may be 255 characters long, a longer text is cut and the bytes up
// to the next area stay 0.
constexpr std::size_t kDigitAreaLength = 250;

std::string N(std::int64_t v) { return std::to_string(v); }
// Quotes a number for SQL, so Q(-5) gives '-5'. It takes integers only, which is why nothing is
// escaped here; text must go another way.
std::string Q(std::int64_t v) { return std::string("'").append(N(v)) + "'"; }

// One byte per character, its digit value; any other character 0.
void PutDigits(LeRecord& block, std::size_t at, const std::string& utf8) {
    std::u16string text;
    // Text that does not convert leaves the whole area 0, as the record starts zero-filled.
    if (!platform::Utf8ToUtf16(utf8, text)) return;
    std::size_t i = 0;
    // k walks the UTF-16 units and i counts the bytes written. They part when the second unit of a
    // pair is skipped, so that such a character still takes one byte. "9x" becomes the bytes 9, 0.
    for (std::size_t k = 0; k < text.size() && i < kDigitAreaLength; ++k) {
        const char16_t c = text[k];
        // A character outside the basic plane is one character in two units.
        if (c >= 0xDC00 && c <= 0xDFFF && k > 0 && text[k - 1] >= 0xD800 && text[k - 1] <= 0xDBFF) continue;
        block.U8(at + i++, c >= u'0' && c <= u'9' ? c - u'0' : 0);
    }
}

std::u16string ProjectDirectory(std::int64_t slot) {
    std::u16string dir = u"//autotest//autotest-a//";
    // Index 21 is the letter after the last dash. Slot 1 gives b, slot 3 gives d and slot 11 gives
    // l; any other slot, 0 and negative ones included, keeps a.
    if (slot >= 1 && slot <= 11) {
        dir[21] = static_cast<char16_t>(u'a' + slot);
    }
    return dir;
}

TxnResult ProjectRequest(std::int64_t p) {
    SqlTransaction txn(g_dbZol, ReconnectZolDb, "zol", kProjectTag);
    if (!txn.CheckTable("autotest_type")) return TxnResult::kFailed;
    Rows types;
    if (txn.ReadRows("autotest_type", "distinct `type_id`", "`autotest_id`=" + Q(p), {20}, types) !=
        TxnResult::kDone)
        return TxnResult::kFailed;
    std::int64_t flags = 0;
    for (const std::vector<std::string>& row : types) {
        const std::int64_t t = DecimalValueOf(row[0]);
        // Type 1 sets bit 2 and type 6 sets bit 7, so types 1 and 6 together give 4 + 128 = 132.
        // The range check keeps the shift inside the one byte that is written at 300; other types
        // are passed over.
        if (t >= 1 && t <= 6) flags |= std::int64_t{1} << (t + 1);
    }

    // The block is built locally, so that a failure further down leaves the global block as it
    // was.
    LeRecord block(kKt150ProjectBlockLength);
    block.Bytes(0, "V1.00");
    block.Bytes(10, "KT150");
    block.Bytes(30, "Pelmora");
    block.Bytes(151, "l");
    const std::time_t now = static_cast<std::time_t>(platform::CurrentEnvironment()->wallClock());
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
    const std::string digits(stamp);
    // The stamp is cut into a date and a time number: 2024-03-05 06:07:08 gives 20240305 and, with
    // its leading zero lost, 60708.
    block.I32(161, DecimalValueOf(digits.substr(0, 8)));
    block.I32(165, DecimalValueOf(digits.substr(8, 6)));
    block.U8(300, flags);

    if (!txn.CheckTable("autotest")) return TxnResult::kFailed;
    std::vector<std::string> project;
    // The project row only points on: its data_id is the id of the settings row that is read next,
    // which must also carry the settings item number.
    if (txn.ReadRow("autotest", "`data_id`", "`id`=" + Q(p), {20}, project) != TxnResult::kDone)
        return TxnResult::kFailed;
    if (!txn.CheckTable("autotest_data")) return TxnResult::kFailed;
    std::vector<std::string> v;
    if (txn.ReadRow("autotest_data", ValueColumns(1, 10).c_str(),
                    "`id`=" + Q(DecimalValueOf(project[0])) + " and `item`=" + Q(KT150_PROJECT_ITEM_SETTINGS),
                    std::vector<std::size_t>(10, kValueBytes), v) != TxnResult::kDone)
        return TxnResult::kFailed;

    std::u16string fileName;
    // The suffix is added before the check, so what is checked is the very name that is handed on.
    if (!platform::Utf8ToUtf16(v[0] + ".prj", fileName) || !IsPlainFileName(fileName)) {
        // The name becomes a file in the program directory: one that leaves it is refused.
        txn.Log("自动测试文件名称(%s)非法...", platform::Utf8ToGbkLossy(v[0]).c_str());
        return TxnResult::kFailed;
    }
    // A byte field keeps the low eight bits of its value: 260 is written as 4.
    block.U8(304, DecimalValueOf(v[1]));
    block.I32(305, DecimalValueOf(v[2]));
    block.I32(309, DecimalValueOf(v[3]));
    block.U8(313, DecimalValueOf(v[4]));
    block.U8(314, DecimalValueOf(v[5]));
    block.U8(315, DecimalValueOf(v[6]));
    PutDigits(block, 400, v[7]);
    PutDigits(block, 900, v[8]);
    PutDigits(block, 1400, v[9]);

    // No step from here on can return a failure, so block, file name and directory change together
    // or not at all.
    std::copy(block.bytes().begin(), block.bytes().end(), g_kt150ProjectBlock.begin());
    g_ftpFileName = fileName;
    // The directory follows the full value and not the byte at 304: 259 is written there as 3, yet
    // it picks the directory with the letter a.
    g_ftpRemoteDir = ProjectDirectory(DecimalValueOf(v[1]));
    return TxnResult::kDone;
}

// The values of one record, value1 to value16, each quoted; false when its text does not convert.
bool RecordValues(SqlTransaction& txn, const Kt150LevelRecord& r, std::int32_t at15, std::int32_t at16,
                  std::string& out) {
    // The text ends at its first zero byte, or after four bytes when it has none, so it must not
    // be read as a C string.
    const std::size_t length = std::find(r.textAt20, r.textAt20 + 4, 0) - r.textAt20;
    std::string text;
    if (!txn.DeviceText(std::string_view(reinterpret_cast<const char*>(r.textAt20), length), text))
        return false;
    // The order is that of the columns value1 to value16. Bits 7 and 6 of the flags byte become
    // two values of their own: 0xC0 gives 1 and 1, 0x80 gives 1 and 0. The last two come from the
    // caller, because the record kinds keep them at different offsets.
    out = Q(r.i8At0) + "," + Q(r.u8At1) + "," + Q((r.flagsAt2 >> 7) & 1) + "," + Q((r.flagsAt2 >> 6) & 1) +
          "," + Q(r.u8At3) + "," + Q(r.i32At4) + "," + Q(r.i32At8) + "," + Q(r.i32At12) + "," + Q(r.i16At16) +
          "," + Q(r.i16At18) + ",'" + text + "'," + Q(r.i32At24) + "," + Q(r.u8At28) + "," + Q(r.i32At36) +
          "," + Q(at15) + "," + Q(at16);
    return true;
}

std::string SpectrumHeaderValues(const Kt150SpectrumHeader& h) {
    // Seventeen values, in the order of the columns value1 to value17 that the head row's insert
    // names; adding or dropping one means changing that count too.
    const std::int64_t values[] = {h.i32At300, h.i32At304, h.i32At308, h.i32At312, h.i32At316, h.u8At320,
                                   h.u8At321,  h.u8At322,  h.u8At323,  h.u8At324,  h.u8At325,  h.i32At326,
                                   h.i32At330, h.u8At334,  h.u8At335,  h.u8At336,  h.i32At337};
    std::string out;
    for (std::int64_t value : values) out.append(out.empty() ? "" : ",").append(Q(value));
    return out;
}

// The data rows of a kind's buffer, "(...),(...)" with `parent` as their parentid.
bool DataRows(SqlTransaction& txn, int kind, std::int64_t parent, std::string& rows, int& count) {
    rows.clear();
    count = 0;
    const auto add = [&](int item, const std::string& values) {
        rows += (rows.empty() ? "(" : ",(") + Q(parent) + "," + Q(item) + "," + values + ")";
        ++count;
    };
    std::string values;
    if (kind == kKt150HistoryQam) {
        const Kt150QamHistory& h = g_kt150QamHistory;
        // The count comes from the buffer, so the array's size bounds the loop as well.
        for (int i = 0; i < h.count && i < kKt150MaxRecords; ++i) {
            const Kt150QamRecord& r = h.records[i];
            if (!RecordValues(txn, r, r.i32At44, r.i32At48, values)) return false;
            add(KT150_HISTORY_ITEM_QAM, values);
        }
    } else if (kind == kKt150HistorySpectrum) {
        const Kt150SpectrumHistory& h = g_kt150SpectrumHistory;
        for (int i = 0; i < h.count && i < kKt150SpectrumPoints; ++i) {
            char level[64];
            std::snprintf(level, sizeof level, "%.6f", static_cast<double>(h.points[i].level));
            add(KT150_HISTORY_ITEM_SPECTRUM_POINT,
                std::string("'") + level + "'," + Q(h.points[i].i32At4) + "," + Q(h.points[i].i32At8));
        }
    } else {
        // Every kind not named above lands here; tilt and level share this one buffer.
        const Kt150TiltLevelHistory& h = g_kt150TiltLevelHistory;
        for (int i = 0; i < h.count && i < kKt150MaxRecords; ++i) {
            const Kt150LevelRecord& r = h.records[i];
            if (!RecordValues(txn, r, r.i32At40, r.i32At44, values)) return false;
            add(KT150_HISTORY_ITEM_LEVEL, values);
        }
    }
    return true;
}

// Must pick the same buffer per kind as DataRows does, or a history would get the date of another
// one.
const Kt150HistoryInfoBlock& InfoOf(int kind) {
    if (kind == kKt150HistoryQam) return g_kt150QamHistory.info;
    if (kind == kKt150HistorySpectrum) return g_kt150SpectrumHistory.info;
    return g_kt150TiltLevelHistory.info;
}

// Stores one history in one run. Its two ids stay 0 until the database has given them, which tells
// Undo what there is to delete.
class HistoryStore {
public:
    HistoryStore(int kind, std::int64_t record)
        : kind_(kind), record_(record), txn_(g_dbZol, ReconnectZolDb, "zol", kHistoryTag) {}

    TxnResult Run() {
        if (!txn_.CheckTable("history_data")) return TxnResult::kFailed;
        // CM and Limit histories carry nothing that is stored.
        if (kind_ == kKt150HistoryCm || kind_ == kKt150HistoryLimit) return TxnResult::kDone;
        if (!txn_.CheckTable("history")) return TxnResult::kFailed;
        // The duplicate check comes first, so a repeat writes nothing.
        const TxnResult found =
            txn_.FindRow("history", "`autotest_id`=" + Q(record_) + " and `dev_id`=" + Q(kind_));
        // A found row ends the run as kDone and a failed check as kFailed; only kNotFound goes on
        // to write. The key is record number and kind together, so two kinds may share a record
        // number.
        if (found != TxnResult::kNotFound) return found;

        const Kt150HistoryInfoBlock& info = InfoOf(kind_);
        std::string when;
        if (!platform::Utf16ToUtf8(FormatDateTimeNumbers(info.date, info.time), when)) when.clear();
        if (!txn_.Insert("history", "`test_datetime`,`autotest_id`,`dev_id`",
                         "'" + when + "'," + Q(record_) + "," + Q(kind_)) ||
            txn_.LastInsertId(historyId_) != TxnResult::kDone)
            return Undo();
        const bool spectrum = kind_ == kKt150HistorySpectrum;
        std::string headColumns = "`parentid`,`item`";
        std::string headValues =
            Q(historyId_) + "," + Q(spectrum ? KT150_HISTORY_ITEM_SPECTRUM_HEAD : KT150_HISTORY_ITEM_HEAD);
        if (spectrum) {
            headColumns.append(",").append(ValueColumns(1, 17));
            headValues.append(",").append(SpectrumHeaderValues(g_kt150SpectrumHistory.header));
        }
        if (!txn_.Insert("history_data", headColumns.c_str(), headValues) ||
            txn_.LastInsertId(headId_) != TxnResult::kDone)
            return Undo();
        std::string rows;
        int count = 0;
        // The rows can be built only now, since each carries the head row's id. A text that does
        // not convert fails here, with two rows already written.
        if (!DataRows(txn_, kind_, headId_, rows, count)) return Undo();
        // A history without records keeps its history and head rows, so a repeat still finds it;
        // there would be no values for an insert.
        if (count == 0) return TxnResult::kDone;
        const std::string columns = "`parentid`,`item`," + ValueColumns(1, spectrum ? 3 : 16);
        // One statement: every row, in order, or none of them.
        if (!txn_.InsertRows("history_data", columns.c_str(), rows)) return Undo();
        return TxnResult::kDone;
    }

private:
    // Removes what this store wrote; the failed statement has reconnected already.
    TxnResult Undo() {
        // The child goes before its parent.
        if (headId_ > 0) txn_.Delete("history_data", "`id`=" + Q(headId_));
        if (historyId_ > 0) txn_.Delete("history", "`id`=" + Q(historyId_));
        return TxnResult::kFailed;
    }

    int kind_;
    std::int64_t record_;
    SqlTransaction txn_;
    std::int64_t historyId_ = 0;
    std::int64_t headId_ = 0;
};

}  // namespace

TxnResult RunKt150ProjectRequest(std::int64_t projectId) { return ProjectRequest(projectId); }

TxnResult RunKt150HistoryRequest(int kind, std::int64_t record) {
    // InfoOf and DataRows take a kind they do not know for tilt or level, so a number out of range
    // has to stop here.
    if (kind < kKt150HistoryCm || kind > kKt150HistoryLevel) return TxnResult::kNotFound;
    return HistoryStore(kind, record).Run();
}
