#include "dataservice/stb_alarm_storage.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "core/db_connections.h"
#include "core/text_helpers.h"
#include "dataservice/sql_transaction.h"
#include "history/little_endian.h"
#include "platform/codepage.h"

namespace {

constexpr const char* kTag = "广电机顶盒(STB)报警数据信息";

std::string Gbk(const std::string& utf8) { return platform::Utf8ToGbkLossy(utf8); }

std::string Quoted(long value) {
    std::string quoted(1, '\'');
    quoted += std::to_string(value);
    quoted += '\'';
    return quoted;
}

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
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(block.data());
    const std::int32_t count =
        block.size() >= kStbAlarmHeadBytes ? ReadLittleEndian<std::int32_t>(bytes + 24) : -1;
    // 64 bits hold 28 + 18 × N for every 32-bit N.
    if (count < 0 || static_cast<std::uint64_t>(block.size()) !=
                         kStbAlarmHeadBytes + kStbAlarmRecordBytes * static_cast<std::uint64_t>(count)) {
        txn.Log("广电机顶盒(STB)报警数据信息解析长度异常...");
        return TxnResult::kFailed;
    }
    std::string sn;
    if (!txn.DeviceText(StbAlarmSerial(block), sn)) {
        txn.Log("广电机顶盒(STB)报警数据信息解析长度异常...");
        return TxnResult::kFailed;
    }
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
    if (count == 0) return TxnResult::kDone;

    // What the block leaves per channel: a later record of a channel overwrites an earlier one,
    // and a new channel's row is made where the channel first appears.
    struct Channel {
        long number;
        const std::uint8_t* values;  // the record's six value bytes
    };
    std::vector<Channel> channels;
    std::map<long, std::size_t> slotOf;
    for (std::int32_t r = 0; r < count; ++r) {
        const std::uint8_t* record =
            bytes + kStbAlarmHeadBytes + kStbAlarmRecordBytes * static_cast<std::size_t>(r);
        const long number = ReadLittleEndian<std::int16_t>(record);
        const auto [slot, added] = slotOf.try_emplace(number, channels.size());
        if (added) {
            channels.push_back({number, record + 2});
        } else {
            channels[slot->second].values = record + 2;
        }
    }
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

    // Several rows a statement, each statement well below the SQL layer's limit.
    constexpr std::size_t kRowsTextBytes = 64 * 1024;
    static const char* const kColumns[] = {"dtv_power", "mer", "ber_prev", "ber_post", "snr", "evm"};
    constexpr const char* kRowColumns =
        "`id`,`stb_sn`,`chan_no`,`dtv_power`,`mer`,`ber_prev`,`ber_post`,`snr`,`evm`";
    std::string updateSet;
    for (int v = 0; v < 6; ++v) {
        if (v > 0) updateSet += ',';
        updateSet += std::string("`") + kColumns[v] + "`=values(`" + kColumns[v] + "`)";
    }
    const auto rowOf = [&](const std::string& id, const Channel& c) {
        std::string row = id + ",'" + sn + "'," + Quoted(c.number);
        for (int v = 0; v < 6; ++v) {
            row += ',';
            row += Quoted(c.values[v]);
        }
        return row;
    };
    // A row with the id of an existing one updates that row (its key is given, so no new id is
    // used up); the new rows take their ids in the order their channels appear.
    for (const bool update : {true, false}) {
        std::string rows;
        std::string first;
        const auto flush = [&]() {
            if (rows.empty()) return true;
            const bool stored = update
                                    ? txn.InsertOrUpdateRows("alarm_stb_chan", kRowColumns, rows, updateSet)
                                    : txn.InsertRows("alarm_stb_chan", kRowColumns, rows);
            if (!stored) {
                if (update) {
                    txn.Log("更新报警数据信息异常(更新内容:%s    更新条件:%s)...", Gbk(first).c_str(),
                            Gbk(where).c_str());
                } else {
                    txn.Log("插入报警数据信息异常(插入内容:%s)...", Gbk(first).c_str());
                }
            }
            rows.clear();
            return stored;
        };
        for (const Channel& c : channels) {
            const auto id = idOf.find(c.number);
            if ((id != idOf.end()) != update) continue;
            const std::string row = rowOf(update ? id->second : "NULL", c);
            if (!rows.empty() && rows.size() + row.size() + 3 > kRowsTextBytes && !flush())
                return TxnResult::kFailed;
            if (rows.empty()) first = row;
            if (!rows.empty()) rows += ',';
            rows += "(" + row + ")";
        }
        if (!flush()) return TxnResult::kFailed;
    }
    return TxnResult::kDone;
}
