#include "dataservice/stb_registration.h"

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

    MYSQL_RES* result =
        txn.SelectColumns("card_type", "`czDevType`,`level`", "`czFunction`='" + functionText + "'");
    if (result == nullptr) return TxnResult::kFailed;
    bool found = false;
    std::string devType;
    std::int64_t level = 0;
    while (MYSQL_ROW row = txn.Next(result)) {
        found = true;
        devType = RowText(row, 0, 19);
        level = DecimalValueOf(RowText(row, 1, 20));
    }
    txn.Free(result);
    if (!found) return TxnResult::kFailed;
    std::string devTypeText;
    if (!txn.Utf8Text(devType, devTypeText)) return TxnResult::kFailed;

    const std::string where = "`Id`='" + std::to_string(id) + "'";
    result = txn.SelectAll("card_type", where);
    if (result == nullptr) return TxnResult::kFailed;
    const bool exists = txn.Next(result) != nullptr;
    txn.Free(result);
    if (!exists) {
        return DoneOrFailed(txn.InsertValues("card_type", "'" + std::to_string(id) + "','" + name +
                                                              "','0','" + functionText + "','" + devTypeText +
                                                              "','" + std::to_string(level) + "'"));
    }
    return DoneOrFailed(
        txn.Update("card_type", "`name`='" + name + "',`czFunction`='" + functionText + "'", where));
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
    MYSQL_RES* result = txn.SelectColumns("dev_list", "`id`,`status`,`sz_ip`,`sz_ver_software`", where);
    if (result == nullptr) return TxnResult::kFailed;
    bool found = false;
    StoredDeviceRow stored;
    while (MYSQL_ROW row = txn.Next(result)) {
        found = true;
        stored = {RowText(row, 1, 10), RowText(row, 2, 19), RowText(row, 3, 29)};
    }
    txn.Free(result);
    if (found) {
        switch (
            RefreshKnownDeviceRow(txn, where, stored, CutUtf8Of(ip, 19), CutUtf8Of(softwareVersion, 29))) {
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
    MYSQL_RES* result = txn.SelectColumns("dev_list", "`status`,`sz_mac`", where);
    if (result == nullptr) return TxnResult::kFailed;
    bool found = false;
    std::string status, storedMac;
    while (MYSQL_ROW row = txn.Next(result)) {
        found = true;
        status = RowText(row, 0, 10);
        storedMac = RowText(row, 1, 19);
    }
    txn.Free(result);
    if (!found) return TxnResult::kNotFound;
    if (status == "0" && !txn.Update("dev_list", "`status`='1'", where)) return TxnResult::kFailed;
    if (mac.empty()) {
        txn.Log("广电机顶盒(STB)设备STB的MAC地址为空值异常...");
        return TxnResult::kFailed;
    }
    if (std::string(platform::CutUtf8(Utf8(mac), 19)) == storedMac) return TxnResult::kDone;
    return DoneOrFailed(txn.Update("dev_list", "`sz_mac`='" + macText + "'", where));
}
