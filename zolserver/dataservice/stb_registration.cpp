#include "dataservice/stb_registration.h"

#include <vector>

#include "core/db_connections.h"
#include "core/text_helpers.h"
#include "dataservice/device_list_rows.h"
#include "dataservice/sql_transaction.h"
#include "dataservice/unique_device_name.h"
#include "platform/codepage.h"

namespace {

std::string Utf8(const std::u16string& text) { return CutUtf8Of(text, std::string::npos); }

// The escaped UTF-8 text, cut to `maxBytes` first.
bool Piece(SqlTransaction& txn, const std::u16string& text, std::size_t maxBytes, std::string& out) {
    return txn.Utf8Text(Utf8(text), out, maxBytes);
}

std::u16string Utf16(const std::string& utf8) {
    std::u16string out;
    platform::Utf8ToUtf16(utf8, out);
    return out;
}

constexpr const char* kStbTag = "广电机顶盒(STB)设备序列号(16位IDN)注册";
constexpr const char* kStbMacTag = "广电机顶盒(STB)设备STB的MAC地址注册";

}  // namespace

TxnResult StoreInstrumentCategory(const std::u16string& typeId, const std::u16string& typeName,
                                  const std::u16string& function) {
    platform::CriticalSectionLock hold(g_cardTypeLock);
    SqlTransaction txn(g_dbCardType, ReconnectCardTypeDb, "kt090",
                       "远程连接设备设置仪器类别及功能名称数据库查询设备类型");
    if (!txn.CheckTable("card_type")) return TxnResult::kFailed;
    std::string name, functionText;
    if (!Piece(txn, typeName, 49, name) || !Piece(txn, function, 49, functionText)) return TxnResult::kFailed;
    const int id = static_cast<int>(DecimalValueOf(Utf8(typeId).substr(0, 19)));

    std::vector<std::string> row;
    const TxnResult read =
        txn.ReadRow("card_type", "`czDevType`,`level`", "`czFunction`='" + functionText + "'", {19, 20}, row);
    if (read != TxnResult::kDone) return TxnResult::kFailed;
    const std::string& devType = row[0];
    const std::int64_t level = DecimalValueOf(row[1]);
    std::string devTypeText;
    if (!txn.Utf8Text(devType, devTypeText)) return TxnResult::kFailed;

    const std::string where = "`Id`='" + std::to_string(id) + "'";
    const TxnResult found = txn.FindRow("card_type", where);
    if (found == TxnResult::kFailed) return TxnResult::kFailed;
    if (found == TxnResult::kNotFound) {
        return DoneOrFailed(txn.InsertValues(
            "card_type", std::string("'").append(std::to_string(id)) + "','" + name + "','0','" +
                             functionText + "','" + devTypeText + "','" + std::to_string(level) + "'"));
    }
    // A type that exists keeps its name and function, which decide how every device of it is
    // served: a device may bring a type, not rename or re-purpose one. The same type again is
    // confirmed (compared as the table compares).
    const TxnResult same = txn.FindRow(
        "card_type", where + " AND `name`='" + name + "' AND `czFunction`='" + functionText + "'");
    if (same != TxnResult::kNotFound) return same;
    txn.Log("设备类型(%d)已存在,设备所报名称或功能名称与之不同,不予修改...", id);
    return TxnResult::kFailed;
}

TxnResult RegisterStbSerialNumber(const std::u16string& serial, const std::u16string& remark,
                                  const std::u16string& softwareVersion, const std::u16string& ip) {
    platform::CriticalSectionLock hold(g_deviceRequestLock);
    SqlTransaction txn(g_dbZol, ReconnectZolDb, "zol", kStbTag);
    if (!txn.CheckTable("dev_list")) return TxnResult::kFailed;
    if (serial.empty()) {
        txn.Log("广电机顶盒(STB)设备序列号为空值异常...");
        return TxnResult::kFailed;
    }
    std::string sn, ipText, version;
    if (!Piece(txn, serial, 19, sn) || !Piece(txn, ip, 19, ipText) ||
        !Piece(txn, softwareVersion, 29, version))
        return TxnResult::kFailed;
    const std::string where = "`sz_sn`='" + sn + "'";
    std::vector<std::string> row;
    const TxnResult read =
        txn.ReadRow("dev_list", "`id`,`status`,`sz_ip`,`sz_ver_software`", where, {20, 10, 19, 29}, row);
    if (read == TxnResult::kFailed) return TxnResult::kFailed;
    if (read == TxnResult::kDone) {
        switch (RefreshKnownDeviceRow(txn, where, StoredDeviceRow{row[1], row[2], row[3]}, CutUtf8Of(ip, 19),
                                      CutUtf8Of(softwareVersion, 29))) {
            case RowRefresh::kDone:
                return TxnResult::kDone;
            case RowRefresh::kFailed:
                return TxnResult::kFailed;
            case RowRefresh::kNothingReported:
                txn.Log("广电机顶盒(STB)设备IP地址和版本号为空值异常...");
                return TxnResult::kFailed;
        }
    }
    std::u16string name = Utf16(std::string(platform::CutUtf8(Utf8(remark), 49)));
    if (!MakeUniqueRemark(txn, name, 49, NameMeasure::kUtf8Bytes)) return TxnResult::kFailed;
    std::string nameText;
    if (!Piece(txn, name, 49, nameText)) return TxnResult::kFailed;
    return DoneOrFailed(
        txn.Insert("dev_list", "`id`,`sz_sn`,`sz_remark`,`type`,`status`,`sz_ip`,`sz_ver_software`",
                   "NULL,'" + sn + "','" + nameText + "','" + std::to_string(SerialCardType(serial)) +
                       "','1','" + ipText + "','" + version + "'"));
}

TxnResult RegisterStbMacAddress(const std::u16string& serial, const std::u16string& mac) {
    platform::CriticalSectionLock hold(g_deviceRequestLock);
    SqlTransaction txn(g_dbZol, ReconnectZolDb, "zol", kStbMacTag);
    if (!txn.CheckTable("dev_list")) return TxnResult::kFailed;
    if (serial.empty()) {
        txn.Log("广电机顶盒(STB)设备序列号为空值异常...");
        return TxnResult::kFailed;
    }
    std::string sn, macText;
    if (!Piece(txn, serial, 19, sn) || !Piece(txn, mac, 19, macText)) return TxnResult::kFailed;
    const std::string where = "`sz_sn`='" + sn + "'";
    std::vector<std::string> row;
    const TxnResult read = txn.ReadRow("dev_list", "`status`,`sz_mac`", where, {10, 19}, row);
    if (read != TxnResult::kDone) return read;
    if (row[0] == "0" && !txn.Update("dev_list", "`status`='1'", where)) return TxnResult::kFailed;
    if (mac.empty()) {
        txn.Log("广电机顶盒(STB)设备STB的MAC地址为空值异常...");
        return TxnResult::kFailed;
    }
    if (std::string(platform::CutUtf8(Utf8(mac), 19)) == row[1]) return TxnResult::kDone;
    return DoneOrFailed(txn.Update("dev_list", "`sz_mac`='" + macText + "'", where));
}
