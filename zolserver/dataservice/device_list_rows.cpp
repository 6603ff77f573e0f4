#include "dataservice/device_list_rows.h"

#include "core/text_helpers.h"
#include "dataservice/sql_transaction.h"
#include "platform/codepage.h"

std::string CutUtf8Of(const std::u16string& text, std::size_t maxBytes) {
    std::string utf8;
    platform::Utf16ToUtf8(text, utf8);
    return std::string(platform::CutUtf8(utf8, maxBytes));
}

std::u16string SerialTypeText(const std::u16string& serial) {
    return serial.size() <= 8 ? std::u16string() : serial.substr(8, 8);
}

int SerialCardType(const std::u16string& serial) {
    return static_cast<int>(DecimalValueOf(CutUtf8Of(SerialTypeText(serial), 32)));
}

RowRefresh PlanKnownDeviceRow(SqlTransaction& txn, const StoredDeviceRow& stored, std::string_view ip,
                              std::string_view version, DeviceRowRefresh& plan) {
    plan = DeviceRowRefresh{stored.status == "0", std::string()};
    if (ip.empty() && version.empty()) return RowRefresh::kNothingReported;
    const bool ipDiffers = !ip.empty() && ip != stored.ip;
    const bool versionDiffers = !version.empty() && version != stored.version;
    if (!ipDiffers && !versionDiffers) return RowRefresh::kDone;
    std::string ipText, versionText;
    if (!txn.Utf8Text(ip, ipText) || !txn.Utf8Text(version, versionText)) return RowRefresh::kFailed;
    if (!ip.empty() && !version.empty()) {
        plan.setList = "`sz_ip`='" + ipText + "',`sz_ver_software`='" + versionText + "'";
    } else if (!ip.empty()) {
        plan.setList = "`sz_ip`='" + ipText + "'";
    } else {
        plan.setList = "`sz_ver_software`='" + versionText + "'";
    }
    return RowRefresh::kDone;
}

RowRefresh RefreshKnownDeviceRow(SqlTransaction& txn, const std::string& where, const StoredDeviceRow& stored,
                                 std::string_view ip, std::string_view version) {
    if (stored.status == "0" && !txn.Update("dev_list", "`status`='1'", where)) return RowRefresh::kFailed;
    DeviceRowRefresh plan;
    const RowRefresh planned = PlanKnownDeviceRow(txn, stored, ip, version, plan);
    if (planned != RowRefresh::kDone || plan.setList.empty()) return planned;
    return txn.Update("dev_list", plan.setList, where) ? RowRefresh::kDone : RowRefresh::kFailed;
}
