#include "dataservice/stb_alarm_storage.h"

#include <cstring>

#include "core/db_connections.h"
#include "core/text_helpers.h"
#include "dataservice/sql_transaction.h"
#include "history/little_endian.h"
#include "platform/codepage.h"

namespace {

constexpr const char* kTag = "广电机顶盒(STB)报警数据信息";

std::string Gbk(const std::string& utf8) { return platform::Utf8ToGbkLossy(utf8); }

std::string Quoted(long value) { return std::string("'").append(std::to_string(value)) + "'"; }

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
    for (std::int32_t r = 0; r < count; ++r) {
        const std::uint8_t* record =
            bytes + kStbAlarmHeadBytes + kStbAlarmRecordBytes * static_cast<std::size_t>(r);
        const long channel = ReadLittleEndian<std::int16_t>(record);
        const std::string chanWhere = where + " and `chan_no`=" + Quoted(channel);
        const TxnResult chanFound = txn.FindRow("alarm_stb_chan", chanWhere);
        if (chanFound == TxnResult::kFailed) {
            txn.Log("查询报警数据信息异常(查询条件:%s)...", Gbk(chanWhere).c_str());
            return TxnResult::kFailed;
        }
        static const char* const kColumns[] = {"dtv_power", "mer", "ber_prev", "ber_post", "snr", "evm"};
        if (chanFound == TxnResult::kDone) {
            std::string set;
            for (int v = 0; v < 6; ++v) {
                if (v > 0) set += ',';
                set += std::string("`") + kColumns[v] + "`=" + Quoted(record[2 + v]);
            }
            if (!txn.Update("alarm_stb_chan", set, chanWhere)) {
                txn.Log("更新报警数据信息异常(更新内容:%s    更新条件:%s)...", Gbk(set).c_str(),
                        Gbk(chanWhere).c_str());
                return TxnResult::kFailed;
            }
        } else {
            std::string values = "NULL,'" + sn + "'," + Quoted(channel);
            for (int v = 0; v < 6; ++v) values.append(",").append(Quoted(record[2 + v]));
            if (!txn.Insert("alarm_stb_chan",
                            "`id`,`stb_sn`,`chan_no`,`dtv_power`,`mer`,`ber_prev`,`ber_post`,`snr`,`evm`",
                            values)) {
                txn.Log("插入报警数据信息异常(插入内容:%s)...", Gbk(values).c_str());
                return TxnResult::kFailed;
            }
        }
    }
    return TxnResult::kDone;
}
