#include "dataservice/stb_alarm_storage.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/db_connections.h"
#include "core/schema_catalogue.h"
#include "core/text_helpers.h"
#include "dataservice/many_rows_text.h"
#include "dataservice/sql_transaction.h"
#include "history/little_endian.h"
#include "platform/codepage.h"

namespace {

constexpr const char* kTag = "广电机顶盒(STB)报警数据信息";
constexpr const char* kLengthLine = "广电机顶盒(STB)报警数据信息解析长度异常...";
constexpr const char* kRowColumns =
    "`id`,`stb_sn`,`chan_no`,`dtv_power`,`mer`,`ber_prev`,`ber_post`,`snr`,`evm`";

std::string Gbk(const std::string& utf8) { return platform::Utf8ToGbkLossy(utf8); }

// What a block leaves per channel: a later record of a channel overwrites an earlier one, and a
// new channel's row is made where the channel first appears.
struct Channel {
    long number;
    const std::uint8_t* values;  // the record's six value bytes
};

struct ParsedBlock {
    std::string sn;  // escaped UTF-8
    std::string snUtf8;
    std::vector<Channel> channels;
};

const std::uint8_t* RecordAt(const std::uint8_t* block, std::int32_t r) {
    return block + kStbAlarmHeadBytes + kStbAlarmRecordBytes * static_cast<std::size_t>(r);
}

// The block's serial and channels; false (its line logged) when its length or serial is unusable.
bool ParseBlock(SqlTransaction& txn, std::string_view block, ParsedBlock& out, bool log) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(block.data());
    const std::int32_t count =
        block.size() >= kStbAlarmHeadBytes ? ReadLittleEndian<std::int32_t>(bytes + 24) : -1;
    // 64 bits hold 28 + 18 × N for every 32-bit N.
    if (count < 0 || static_cast<std::uint64_t>(block.size()) !=
                         kStbAlarmHeadBytes + kStbAlarmRecordBytes * static_cast<std::uint64_t>(count)) {
        if (log) txn.Log("%s", Gbk(kLengthLine).c_str());
        return false;
    }
    const std::string serial = StbAlarmSerial(block);
    if (!txn.DeviceText(serial, out.sn) || !platform::GbkToUtf8(serial, out.snUtf8)) {
        if (log) txn.Log("%s", Gbk(kLengthLine).c_str());
        return false;
    }
    // Records by channel, each channel's records in the order sent: a channel takes the place of
    // its first record and the values of its last. Sorted rather than mapped: no allocation a record.
    std::vector<std::pair<long, std::int32_t>> order(static_cast<std::size_t>(count));
    for (std::int32_t r = 0; r < count; ++r)
        order[static_cast<std::size_t>(r)] = {ReadLittleEndian<std::int16_t>(RecordAt(bytes, r)), r};
    std::sort(order.begin(), order.end());
    std::vector<std::pair<std::int32_t, std::int32_t>> firstAndLast;  // by channel
    for (std::size_t i = 0; i < order.size();) {
        std::size_t end = i + 1;
        while (end < order.size() && order[end].first == order[i].first) ++end;
        firstAndLast.emplace_back(order[i].second, order[end - 1].second);
        i = end;
    }
    std::sort(firstAndLast.begin(), firstAndLast.end());
    out.channels.reserve(firstAndLast.size());
    for (const auto& [first, last] : firstAndLast)
        out.channels.push_back({ReadLittleEndian<std::int16_t>(RecordAt(bytes, first)), RecordAt(bytes, last) + 2});
    return true;
}

// A lone block's rows quote their numbers as they always did; a batch's, thousands a statement,
// send them bare, which the server reads without a string's conversion (the values stored are the
// same).
void AppendNumber(std::string& text, long value, bool quoted) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    if (quoted) text += '\'';
    text.append(digits, end);
    if (quoted) text += '\'';
}

// Writes the row's values into `row` (emptied first): the caller's buffer is used again row after row.
void WriteChannelRow(std::string& row, std::string_view id, const std::string& sn, const Channel& c,
                     bool quoted = true) {
    row.assign(id);
    row += ",'";
    row += sn;
    row += "',";
    AppendNumber(row, c.number, quoted);
    for (int v = 0; v < 6; ++v) {
        row += ',';
        AppendNumber(row, c.values[v], quoted);
    }
}

// A batch's rows of existing channels carry only their id and values: each updates the row its
// id names.
void WriteValuesRow(std::string& row, std::string_view id, const Channel& c) {
    row.assign(id);
    for (int v = 0; v < 6; ++v) {
        row += ',';
        AppendNumber(row, c.values[v], false);
    }
}

constexpr const char* kValueColumns[] = {"dtv_power", "mer", "ber_prev", "ber_post", "snr", "evm"};
constexpr const char* kValuesRowColumns = "`id`,`dtv_power`,`mer`,`ber_prev`,`ber_post`,`snr`,`evm`";

// `form` with each value column's name in place of every %s (two at most).
std::string EachValueColumn(const char* form) {
    std::string text;
    for (const char* column : kValueColumns) {
        if (!text.empty()) text += ',';
        char piece[96];
        std::snprintf(piece, sizeof piece, form, column, column);
        text += piece;
    }
    return text;
}

const std::string& UpdateSet() {
    static const std::string set = EachValueColumn("`%s`=values(`%s`)");
    return set;
}

const std::string& UpdateFromRowsSet() {
    static const std::string set = EachValueColumn("`t`.`%s`=`x`.`%s`");
    return set;
}

// Channel rows sent several a statement, each statement below `limit` bytes of rows: rows with
// the id of an existing row update that row (its key is given, so no new id is used up), rows
// without one take their ids in the order sent. A lone block's existing rows go as inserts that
// update (kInsertOrUpdate); a batch's as updates from the rows given (kUpdate), which fail, and
// send the batch's blocks one by one, unless the server found a row for every one of them.
class ChannelRows {
public:
    enum Form { kInsert, kInsertOrUpdate, kUpdate };
    ChannelRows(SqlTransaction& txn, Form form, std::size_t limit, const std::string* where)
        : txn_(txn), form_(form), limit_(limit), where_(where) {}

    bool Add(const std::string& row) {
        if (!rows_.empty() && rows_.size() + row.size() + 3 > limit_ && !Flush()) return false;
        if (rows_.empty()) {
            first_ = row;
        } else {
            rows_ += ',';
        }
        rows_ += '(';
        rows_ += row;
        rows_ += ')';
        ++count_;
        return true;
    }
    // Sends what is left; a failure logs the one-by-one line when there is a box to name.
    bool Flush() {
        if (rows_.empty()) return true;
        bool stored = false;
        switch (form_) {
            case kInsert: stored = txn_.InsertRows("alarm_stb_chan", kRowColumns, rows_); break;
            case kInsertOrUpdate:
                stored = txn_.InsertOrUpdateRows("alarm_stb_chan", kRowColumns, rows_, UpdateSet());
                break;
            case kUpdate:
                stored = txn_.UpdateFromRows("alarm_stb_chan", kValuesRowColumns, "`id`", rows_,
                                             UpdateFromRowsSet(), count_);
                break;
        }
        if (!stored && where_ != nullptr) {
            if (form_ != kInsert) {
                txn_.Log("更新报警数据信息异常(更新内容:%s    更新条件:%s)...", Gbk(first_).c_str(),
                         Gbk(*where_).c_str());
            } else {
                txn_.Log("插入报警数据信息异常(插入内容:%s)...", Gbk(first_).c_str());
            }
        }
        rows_.clear();
        count_ = 0;
        return stored;
    }

private:
    SqlTransaction& txn_;
    Form form_;
    std::size_t limit_;
    const std::string* where_;
    std::string rows_;
    std::string first_;
    std::uint64_t count_ = 0;
};

// Several rows a statement, each statement well below the SQL layer's limit.
constexpr std::size_t kRowsTextBytes = 64 * 1024;
// The same for the boxes of a batch, whose rows come in thousands.
constexpr std::size_t kBatchRowsTextBytes = 1024 * 1024;

}  // namespace

std::string StbAlarmSerial(std::string_view block) {
    if (block.size() < kStbAlarmHeadBytes) return std::string();
    const char* serial = block.data() + 4;
    return std::string(serial, strnlen(serial, 20));
}

TxnResult StoreStbAlarmData(std::string_view block) {
    platform::CriticalSectionLock hold(g_stbAlarmLock);
    SqlTransaction txn(g_dbStb, ReconnectStbDb, "stb", kTag);
    if (!txn.CheckTable("alarm_stb", "alarm_stb库表字段结构数量异常...")) return TxnResult::kFailed;
    ParsedBlock parsed;
    if (!ParseBlock(txn, block, parsed, true)) return TxnResult::kFailed;
    const std::string& sn = parsed.sn;
    const std::string time = LocalNowDateTime();
    const std::string where = "`stb_sn`='" + sn + "'";
    const TxnResult found = txn.FindRow("alarm_stb", where);
    if (found == TxnResult::kFailed) {
        txn.Log("查询报警信息异常(查询条件:%s)...", Gbk(where).c_str());
        return TxnResult::kFailed;
    }
    if (found == TxnResult::kDone) {
        const std::string set = "`update_time`='" + time + "'";
        if (!txn.Update("alarm_stb", set, where)) {
            txn.Log("更新报警时间信息异常(更新内容:%s    更新条件:%s)...", Gbk(set).c_str(),
                    Gbk(where).c_str());
            return TxnResult::kFailed;
        }
    } else {
        const std::string values = "'" + sn + "','" + time + "'";
        if (!txn.Insert("alarm_stb", "`stb_sn`,`update_time`", values)) {
            txn.Log("插入报警时间信息异常(插入内容:%s)...", Gbk(values).c_str());
            return TxnResult::kFailed;
        }
    }
    if (!txn.CheckTable("alarm_stb_chan", "alarm_stb_chan库表字段结构数量异常...")) return TxnResult::kFailed;
    if (parsed.channels.empty()) return TxnResult::kDone;

    // The box's rows that exist already, by channel: they are updated in place, the others made.
    std::vector<std::vector<std::string>> existing;
    const TxnResult read = txn.ReadRows("alarm_stb_chan", "`id`,`chan_no`", where, {20, 8}, existing);
    if (read == TxnResult::kFailed) {
        txn.Log("查询报警数据信息异常(查询条件:%s)...", Gbk(where).c_str());
        return TxnResult::kFailed;
    }
    std::map<long, std::string> idOf;
    for (const std::vector<std::string>& row : existing)
        idOf[std::strtol(row[1].c_str(), nullptr, 10)] = row[0];
    std::string row;
    for (const bool update : {true, false}) {
        ChannelRows rows(txn, update ? ChannelRows::kInsertOrUpdate : ChannelRows::kInsert, kRowsTextBytes,
                         &where);
        for (const Channel& c : parsed.channels) {
            const auto id = idOf.find(c.number);
            if ((id != idOf.end()) != update) continue;
            WriteChannelRow(row, update ? std::string_view(id->second) : std::string_view("NULL"), sn, c);
            if (!rows.Add(row)) return TxnResult::kFailed;
        }
        if (!rows.Flush()) return TxnResult::kFailed;
    }
    return TxnResult::kDone;
}

ManyRowsOutcome StoreStbAlarmBlocks(const std::vector<StbAlarmEntry*>& blocks) {
    platform::CriticalSectionLock hold(g_stbAlarmLock);
    ManyRowsOutcome out;
    if (blocks.empty()) return out;
    SqlTransaction txn(g_dbStb, ReconnectStbDb, "stb", kTag);
    // A table that fails its check fails every block with its own lines, one by one.
    if (!CheckTableSchema("alarm_stb", g_dbStb, "stb", SchemaCatalogue.Columns("stb", "alarm_stb")) ||
        !CheckTableSchema("alarm_stb_chan", g_dbStb, "stb",
                          SchemaCatalogue.Columns("stb", "alarm_stb_chan"))) {
        out.restAlone = true;
        return out;
    }
    // The leading blocks of boxes surely different from each other.
    std::vector<ParsedBlock> parsed(blocks.size());
    std::vector<bool> usable(blocks.size(), false);
    DistinctTexts seen;
    std::size_t taken = 0;
    for (; taken < blocks.size(); ++taken) {
        usable[taken] = ParseBlock(txn, blocks[taken]->block, parsed[taken], false);
        if (!usable[taken]) continue;
        if (!seen.SurelyNew(parsed[taken].snUtf8)) break;
        seen.Keep(parsed[taken].snUtf8);
    }
    std::vector<const std::string*> boxes;
    std::vector<const std::string*> withChannels;
    // The blocks' serials as the server sends them back, to the block of each.
    std::unordered_map<std::string_view, std::size_t> blockOf;
    for (std::size_t i = 0; i < taken; ++i) {
        if (!usable[i]) continue;
        boxes.push_back(&parsed[i].sn);
        if (!parsed[i].channels.empty()) withChannels.push_back(&parsed[i].sn);
        blockOf.emplace(parsed[i].snUtf8, i);
    }
    const auto blockOfRow = [&blockOf](const std::string& sn) {
        const auto found = blockOf.find(sn);
        return found == blockOf.end() ? SIZE_MAX : found->second;
    };
    // Every read before the first write: rows of another text that the collation matched send
    // the blocks one by one.
    std::vector<bool> known(taken, false);
    // Per block: its channels' existing row ids, by channel number.
    std::vector<std::vector<std::pair<long, std::string>>> idsOf(taken);
    if (!boxes.empty()) {
        std::vector<std::vector<std::string>> rows;
        if (txn.ReadRowsIn("alarm_stb", "`stb_sn`", "`stb_sn`", boxes, {255}, rows) == TxnResult::kFailed) {
            out.failed = true;
            return out;
        }
        for (const std::vector<std::string>& row : rows) {
            const std::size_t i = blockOfRow(row[0]);
            if (i == SIZE_MAX) {
                out.restAlone = true;
                return out;
            }
            known[i] = true;
        }
    }
    if (!withChannels.empty()) {
        std::vector<std::vector<std::string>> rows;
        if (txn.ReadRowsIn("alarm_stb_chan", "`id`,`chan_no`,`stb_sn`", "`stb_sn`", withChannels,
                           {20, 8, 255}, rows) == TxnResult::kFailed) {
            out.failed = true;
            return out;
        }
        for (std::vector<std::string>& row : rows) {
            const std::size_t i = blockOfRow(row[2]);
            if (i == SIZE_MAX) {
                out.restAlone = true;
                return out;
            }
            idsOf[i].emplace_back(std::strtol(row[1].c_str(), nullptr, 10), std::move(row[0]));
        }
        // A channel found twice keeps the id read last, as a map filled row by row would.
        for (auto& ids : idsOf) {
            std::stable_sort(ids.begin(), ids.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
        }
    }
    const auto idOf = [&idsOf](std::size_t i, long channel) -> const std::string* {
        const auto& ids = idsOf[i];
        auto past = std::upper_bound(ids.begin(), ids.end(), channel,
                                     [](long c, const auto& entry) { return c < entry.first; });
        return past == ids.begin() || std::prev(past)->first != channel ? nullptr : &std::prev(past)->second;
    };
    const std::string time = LocalNowDateTime();
    std::vector<const std::string*> update;
    std::string insert;
    for (std::size_t i = 0; i < taken; ++i) {
        if (!usable[i]) continue;
        if (known[i]) {
            update.push_back(&parsed[i].sn);
        } else {
            if (!insert.empty()) insert += ',';
            insert += "('" + parsed[i].sn + "','" + time + "')";
        }
    }
    if (!update.empty() &&
        !txn.UpdateRowsIn("alarm_stb", "`update_time`='" + time + "'", "`stb_sn`", update)) {
        out.failed = true;
        return out;
    }
    if (!insert.empty() && !txn.InsertRows("alarm_stb", "`stb_sn`,`update_time`", insert)) {
        out.failed = true;
        return out;
    }
    // The new channels' rows take their ids box after box, each box's in the order its channels
    // first appear: the order one block after another gives them.
    std::string row;
    for (const bool existing : {true, false}) {
        ChannelRows rows(txn, existing ? ChannelRows::kUpdate : ChannelRows::kInsert, kBatchRowsTextBytes,
                         nullptr);
        for (std::size_t i = 0; i < taken; ++i) {
            if (!usable[i]) continue;
            for (const Channel& c : parsed[i].channels) {
                const std::string* id = idOf(i, c.number);
                if ((id != nullptr) != existing) continue;
                if (existing) {
                    WriteValuesRow(row, *id, c);
                } else {
                    WriteChannelRow(row, "NULL", parsed[i].sn, c, false);
                }
                if (!rows.Add(row)) {
                    out.failed = true;
                    return out;
                }
            }
        }
        if (!rows.Flush()) {
            out.failed = true;
            return out;
        }
    }
    for (std::size_t i = 0; i < taken; ++i) {
        blocks[i]->result = usable[i] ? TxnResult::kDone : TxnResult::kFailed;
        if (!usable[i]) txn.Log("%s", Gbk(kLengthLine).c_str());
    }
    out.taken = taken;
    return out;
}
