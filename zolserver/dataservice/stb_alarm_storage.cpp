#include "dataservice/stb_alarm_storage.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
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

std::string Quoted(long value) {
    std::string quoted(1, '\'');
    quoted += std::to_string(value);
    quoted += '\'';
    return quoted;
}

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
    std::map<long, std::size_t> slotOf;
    for (std::int32_t r = 0; r < count; ++r) {
        const std::uint8_t* record =
            bytes + kStbAlarmHeadBytes + kStbAlarmRecordBytes * static_cast<std::size_t>(r);
        const long number = ReadLittleEndian<std::int16_t>(record);
        const auto [slot, added] = slotOf.try_emplace(number, out.channels.size());
        if (added) {
            out.channels.push_back({number, record + 2});
        } else {
            out.channels[slot->second].values = record + 2;
        }
    }
    return true;
}

// A lone block's rows quote their numbers as they always did; a batch's, thousands a statement,
// send them bare, which the server reads without a string's conversion (the values stored are the
// same).
std::string ChannelRow(const std::string& id, const std::string& sn, const Channel& c, bool quoted = true) {
    const auto number = [quoted](long value) { return quoted ? Quoted(value) : std::to_string(value); };
    std::string row = id + ",'" + sn + "'," + number(c.number);
    for (int v = 0; v < 6; ++v) {
        row += ',';
        row += number(c.values[v]);
    }
    return row;
}

const std::string& UpdateSet() {
    static const std::string set = [] {
        static const char* const kColumns[] = {"dtv_power", "mer", "ber_prev", "ber_post", "snr", "evm"};
        std::string text;
        for (int v = 0; v < 6; ++v) {
            if (v > 0) text += ',';
            text += std::string("`") + kColumns[v] + "`=values(`" + kColumns[v] + "`)";
        }
        return text;
    }();
    return set;
}

// Channel rows sent several a statement, each statement below `limit` bytes of rows: rows with
// the id of an existing row update that row (its key is given, so no new id is used up), rows
// without one take their ids in the order sent.
class ChannelRows {
public:
    ChannelRows(SqlTransaction& txn, bool update, std::size_t limit, const std::string* where)
        : txn_(txn), update_(update), limit_(limit), where_(where) {}

    bool Add(const std::string& row) {
        if (!rows_.empty() && rows_.size() + row.size() + 3 > limit_ && !Flush()) return false;
        if (rows_.empty()) {
            first_ = row;
        } else {
            rows_ += ',';
        }
        rows_ += "(" + row + ")";
        return true;
    }
    // Sends what is left; a failure logs the one-by-one line when there is a box to name.
    bool Flush() {
        if (rows_.empty()) return true;
        const bool stored = update_
                                ? txn_.InsertOrUpdateRows("alarm_stb_chan", kRowColumns, rows_, UpdateSet())
                                : txn_.InsertRows("alarm_stb_chan", kRowColumns, rows_);
        if (!stored && where_ != nullptr) {
            if (update_) {
                txn_.Log("更新报警数据信息异常(更新内容:%s    更新条件:%s)...", Gbk(first_).c_str(),
                         Gbk(*where_).c_str());
            } else {
                txn_.Log("插入报警数据信息异常(插入内容:%s)...", Gbk(first_).c_str());
            }
        }
        rows_.clear();
        return stored;
    }

private:
    SqlTransaction& txn_;
    bool update_;
    std::size_t limit_;
    const std::string* where_;
    std::string rows_;
    std::string first_;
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
    for (const bool update : {true, false}) {
        ChannelRows rows(txn, update, kRowsTextBytes, &where);
        for (const Channel& c : parsed.channels) {
            const auto id = idOf.find(c.number);
            if ((id != idOf.end()) != update) continue;
            if (!rows.Add(ChannelRow(update ? id->second : "NULL", sn, c))) return TxnResult::kFailed;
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
    std::set<std::string> asked;
    for (std::size_t i = 0; i < taken; ++i) {
        if (!usable[i]) continue;
        boxes.push_back(&parsed[i].sn);
        if (!parsed[i].channels.empty()) withChannels.push_back(&parsed[i].sn);
        asked.insert(parsed[i].snUtf8);
    }
    // Every read before the first write: rows of another text that the collation matched send
    // the blocks one by one.
    std::set<std::string> known;
    std::map<std::pair<std::string, long>, std::string> idOf;
    if (!boxes.empty()) {
        std::vector<std::vector<std::string>> rows;
        if (txn.ReadRowsIn("alarm_stb", "`stb_sn`", "`stb_sn`", boxes, {255}, rows) == TxnResult::kFailed) {
            out.failed = true;
            return out;
        }
        for (const std::vector<std::string>& row : rows) {
            if (asked.count(row[0]) == 0) {
                out.restAlone = true;
                return out;
            }
            known.insert(row[0]);
        }
    }
    if (!withChannels.empty()) {
        std::vector<std::vector<std::string>> rows;
        if (txn.ReadRowsIn("alarm_stb_chan", "`id`,`chan_no`,`stb_sn`", "`stb_sn`", withChannels,
                           {20, 8, 255}, rows) == TxnResult::kFailed) {
            out.failed = true;
            return out;
        }
        for (const std::vector<std::string>& row : rows) {
            if (asked.count(row[2]) == 0) {
                out.restAlone = true;
                return out;
            }
            idOf[{row[2], std::strtol(row[1].c_str(), nullptr, 10)}] = row[0];
        }
    }
    const std::string time = LocalNowDateTime();
    std::vector<const std::string*> update;
    std::string insert;
    for (std::size_t i = 0; i < taken; ++i) {
        if (!usable[i]) continue;
        if (known.count(parsed[i].snUtf8) != 0) {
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
    for (const bool known : {true, false}) {
        ChannelRows rows(txn, known, kBatchRowsTextBytes, nullptr);
        for (std::size_t i = 0; i < taken; ++i) {
            if (!usable[i]) continue;
            for (const Channel& c : parsed[i].channels) {
                const auto id = idOf.find({parsed[i].snUtf8, c.number});
                if ((id != idOf.end()) != known) continue;
                if (!rows.Add(ChannelRow(known ? id->second : "NULL", parsed[i].sn, c, false))) {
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
