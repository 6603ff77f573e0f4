/*
 * Writes what a connection reports about its device into two tables: dev_list holds the device's
 * row, found by serial number, and dev_extern the parent row that its extern_id names, with the
 * option rows below it. A registration looks the serial up and goes on through Known, which
 * refreshes, or New, which inserts; both share CreateOptionRows for the first options and
 * DropParentRow for undoing the parent. The offline functions later reset the marks a registration
 * set. Functions that use g_dbMountedDevice directly hold g_mountedDeviceLock throughout, as their
 * statements build on one another.
 */
#include "dataservice/mounted_device_records.h"

#include <cinttypes>
#include <vector>

#include "connections/netport/device_info.h"
#include "core/db_connections.h"
#include "core/text_helpers.h"
#include "dataservice/device_list_rows.h"
#include "dataservice/sql_transaction.h"
#include "dataservice/unique_device_name.h"
#include "platform/codepage.h"

namespace {

// In dev_extern a row with item 5000 is a parent, and its id is the extern id; rows with item 5001
// are its options and carry that id in parentid. An option's value1 is the category id, value2 its
// name and value3 its mark: 1 reported, 2 not reported this time, 0 offline.
constexpr int kParentItem = 5000;
constexpr int kOptionItem = 5001;

constexpr const char* kQueryTag = "远程连接便携设备查询便携设备信息";
constexpr const char* kRegisterTag = "远程连接便携设备插入便携设备自动注册信息";

// The widths of the texts that a registration writes, in UTF-8 bytes.
constexpr std::size_t kSerialBytes = 19;
constexpr std::size_t kNameBytes = 49;
constexpr std::size_t kVersionBytes = 29;
constexpr std::size_t kIpBytes = 19;
constexpr std::size_t kCategoryIdBytes = 19;
constexpr std::size_t kCategoryNameBytes = 49;

std::u16string Utf16Of(const std::string& utf8) {
    std::u16string text;
    platform::Utf8ToUtf16(utf8, text);
    return text;
}

std::string OptionRowsOf(std::int64_t externId) {
    return "`parentid`='" + std::to_string(externId) + "' and `item`='" + std::to_string(kOptionItem) + "'";
}

// One registration of the platform device on connection `c`, from what its NetportDeviceInfo
// entry holds.
class MountedRegistration {
public:
    // Both transactions work on the same connection. held_ gets no reconnect function, so after
    // its failure DropParentRow can still send the delete before it reconnects through txn_.
    explicit MountedRegistration(int c)
        : c_(c),
          txn_(g_dbMountedDevice, ReconnectMountedDeviceDb, "zol", kRegisterTag),
          held_(g_dbMountedDevice, nullptr, "zol", kRegisterTag) {}

    TxnResult Run();

private:
    TxnResult Known(const StoredDeviceRow& stored, std::int32_t externId);
    TxnResult New();
    bool CreateOptionRows(std::int32_t& externId);
    TxnResult DropParentRow(std::int32_t externId);
    // The text is cut before it is escaped, so the limit counts the bytes that get stored and the
    // cut cannot split an escape sequence.
    bool Quoted(const std::u16string& text, std::size_t maxBytes, std::string& out) const {
        return txn_.Utf8Text(CutUtf8Of(text, maxBytes), out);
    }
    std::string SerialWhere() const { return "`sz_sn`='" + serial_ + "'"; }

    int c_;
    SqlTransaction txn_;   // a failed statement reconnects at once
    SqlTransaction held_;  // a failed statement first removes the parent row it leaves behind
    std::u16string serialText_;
    std::string serial_;  // escaped UTF-8
    int count_ = 0;       // category entries; entry 0 is the device's own category
};

TxnResult MountedRegistration::Run() {
    if (!txn_.CheckTable("dev_list")) return TxnResult::kFailed;
    serialText_ = GetNetportSerial(c_);
    if (serialText_.empty()) {
        txn_.Log("远程连接便携设备序列号为空值异常...");
        return TxnResult::kFailed;
    }
    // The look-up uses the serial cut to 19 bytes, the same text that New inserts, so a longer
    // serial finds its own row again.
    if (!Quoted(serialText_, kSerialBytes, serial_)) return TxnResult::kFailed;
    count_ = GetNetportCategoryCount(c_);
    std::vector<std::string> row;
    const TxnResult read = txn_.ReadRow("dev_list", "`status`,`sz_ip`,`sz_ver_software`,`extern_id`",
                                        SerialWhere(), {10, 20, 30, 20}, row);
    // A failed read must not pass for a missing row, or New would insert a second row for a device
    // that has one.
    if (read == TxnResult::kFailed) return TxnResult::kFailed;
    if (read == TxnResult::kNotFound) return New();
    return Known(StoredDeviceRow{row[0], row[1], row[2]}, static_cast<std::int32_t>(DecimalValueOf(row[3])));
}

TxnResult MountedRegistration::Known(const StoredDeviceRow& stored, std::int32_t externId) {
    // The record gets the stored extern id before any statement that may fail; CreateOptionRows
    // overwrites it when the row had none.
    SetNetportDbId(c_, externId);
    switch (RefreshKnownDeviceRow(txn_, SerialWhere(), stored, CutUtf8Of(GetNetportIp(c_), kIpBytes),
                                  CutUtf8Of(GetNetportVersion(c_), kVersionBytes))) {
        case RowRefresh::kDone:
            break;
        case RowRefresh::kFailed:
            return TxnResult::kFailed;
        case RowRefresh::kNothingReported:
            txn_.Log("远程连接便携设备(序列号:%s)的IP地址和版本号为空值异常...",
                     platform::Utf16ToGbkLossy(serialText_).c_str());
            return TxnResult::kFailed;
    }
    if (externId > 0) {
        // Every stored option is "not reported" until the device names it again; an option
        // without a row gets none.
        if (!txn_.Update("dev_extern", "`value3`='2'", OptionRowsOf(externId))) return TxnResult::kFailed;
        // Entry 0 is skipped, so three categories give two updates. An option missing from the
        // report keeps the 2 set above.
        for (int k = 1; k < count_; ++k) {
            std::string id, name;
            if (!Quoted(GetNetportCategoryId(c_, k), kCategoryIdBytes, id) ||
                !Quoted(GetNetportCategoryName(c_, k), kCategoryNameBytes, name) ||
                !txn_.Update("dev_extern", "`value2`='" + name + "',`value3`='1'",
                             OptionRowsOf(externId) + " and `value1`='" + id + "'")) {
                return TxnResult::kFailed;
            }
        }
        return TxnResult::kDone;
    }
    // Without options no parent row is made, and the device row keeps its extern_id as it is.
    if (count_ < 2) return TxnResult::kDone;
    std::int32_t created = 0;
    if (!CreateOptionRows(created)) return TxnResult::kFailed;
    // The device row is linked last, once the parent and its options exist. If that fails, nothing
    // would point to the parent, so it is removed.
    if (!held_.Update("dev_list", "`extern_id`='" + std::to_string(created) + "'", SerialWhere()))
        return DropParentRow(created);
    return TxnResult::kDone;
}

TxnResult MountedRegistration::New() {
    // Clears an id left from earlier; it stays 0 if the device has no options.
    SetNetportDbId(c_, 0);
    const std::u16string reported = GetNetportDisplayName(c_);
    // Cut first, so the search for a free name starts from what the column can hold: 24 characters
    // of three bytes become 16, that is 48 of 49 bytes.
    std::u16string name = Utf16Of(CutUtf8Of(reported, kNameBytes));
    if (!MakeUniqueRemark(txn_, name, kNameBytes, NameMeasure::kUtf8Bytes)) return TxnResult::kFailed;
    // The record follows the stored name whenever cutting or numbering changed it.
    if (name != reported) SetNetportDisplayName(c_, name);
    std::string nameText, ip, version;
    if (!Quoted(name, kNameBytes, nameText) || !Quoted(GetNetportIp(c_), kIpBytes, ip) ||
        !Quoted(GetNetportVersion(c_), kVersionBytes, version)) {
        return TxnResult::kFailed;
    }
    // The order matches the column lists below, which the extern id only extends at the end. NULL
    // leaves the id to the server, and '1' marks the device online at once.
    const std::string values = "NULL,'" + serial_ + "','" + nameText + "','" +
                               std::to_string(SerialCardType(serialText_)) + "','1','" + ip + "','" +
                               version + "'";
    if (count_ < 2) {
        return DoneOrFailed(txn_.Insert(
            "dev_list", "`id`,`sz_sn`,`sz_remark`,`type`,`status`,`sz_ip`,`sz_ver_software`", values));
    }
    std::int32_t created = 0;
    if (!CreateOptionRows(created)) return TxnResult::kFailed;
    if (!held_.Insert("dev_list",
                      "`id`,`sz_sn`,`sz_remark`,`type`,`status`,`sz_ip`,`sz_ver_software`,`extern_id`",
                      values + ",'" + std::to_string(created) + "'")) {
        return DropParentRow(created);
    }
    return TxnResult::kDone;
}

// The parent row, whose id becomes the device's extern id, and one row per reported option.
// False when a step failed; the caller then fails.
bool MountedRegistration::CreateOptionRows(std::int32_t& externId) {
    if (!txn_.Insert("dev_extern", "`id`,`item`", "NULL,'" + std::to_string(kParentItem) + "'")) return false;
    std::int64_t id = 0;
    // Has to come before the option inserts, as those move the connection's last insert id on.
    if (txn_.LastInsertId(id) != TxnResult::kDone) return false;
    externId = static_cast<std::int32_t>(id);
    SetNetportDbId(c_, externId);
    for (int k = 1; k < count_; ++k) {
        std::string optionId, name;
        if (!Quoted(GetNetportCategoryId(c_, k), kCategoryIdBytes, optionId) ||
            !Quoted(GetNetportCategoryName(c_, k), kCategoryNameBytes, name) ||
            !held_.Insert("dev_extern", "`id`,`parentid`,`item`,`value1`,`value2`,`value3`",
                          "NULL,'" + std::to_string(externId) + "','" + std::to_string(kOptionItem) + "','" +
                              optionId + "','" + name + "','1'")) {
            DropParentRow(externId);
            return false;
        }
    }
    return true;
}

// After a failed step: the parent row goes again (option rows written before stay), then the
// connection is reconnected; kFailed.
TxnResult MountedRegistration::DropParentRow(std::int32_t externId) {
    // A failed delete reconnects by itself.
    if (txn_.Delete("dev_extern", "`id`='" + std::to_string(externId) + "' and `item`='" +
                                      std::to_string(kParentItem) + "'")) {
        // A failure of held_ has not reconnected anything, so it is done here, after the delete
        // has used the connection.
        txn_.Reconnect();
    }
    return TxnResult::kFailed;
}

}  // namespace

TxnResult QueryRegisteredDevice(std::int64_t id, std::u16string& serial, std::u16string& type,
                                std::u16string& ip) {
    platform::CriticalSectionLock hold(g_mountedDeviceLock);
    SqlTransaction txn(g_dbMountedDevice, ReconnectMountedDeviceDb, "zol", kQueryTag);
    if (!txn.CheckTable("dev_list")) return TxnResult::kFailed;
    std::vector<std::string> row;
    const TxnResult read = txn.ReadRow("dev_list", "`sz_sn`,`type`,`sz_ip`",
                                       "`id`='" + std::to_string(id) + "'", {20, 20, 50}, row);
    if (read == TxnResult::kFailed) return TxnResult::kFailed;
    if (read == TxnResult::kNotFound) {
        txn.Log("dev_list库表中id(%" PRId64 ")查询相关结果为空值...", id);
        return TxnResult::kNotFound;
    }
    serial = Utf16Of(row[0]);
    type = Utf16Of(row[1]);
    ip = Utf16Of(row[2]);
    return TxnResult::kDone;
}

TxnResult RegisterMountedDevice(int connection) {
    // Held across the whole registration, because the insert id and the undo steps belong to
    // statements on the shared connection.
    platform::CriticalSectionLock hold(g_mountedDeviceLock);
    return MountedRegistration(connection).Run();
}

TxnResult SetDeviceOffline(const std::u16string& serial) {
    platform::CriticalSectionLock hold(g_mountedDeviceLock);
    return SetDeviceOfflineOn(g_dbMountedDevice, ReconnectMountedDeviceDb, serial);
}

TxnResult SetDeviceOfflineOn(CDatabase& zol, bool (*reconnect)(), const std::u16string& serial) {
    SqlTransaction txn(zol, reconnect, "zol", "远程连接便携设备离线修改状态位为零(单台设备)");
    if (!txn.CheckTable("dev_list")) return TxnResult::kFailed;
    std::string utf8;
    std::string escaped;
    if (!platform::Utf16ToUtf8(serial, utf8) || !txn.Utf8Text(utf8, escaped)) return TxnResult::kFailed;
    const std::string bySerial = "`sz_sn`='" + escaped + "'";
    // An update that matches no row still succeeds, so an unknown serial is noticed only by the
    // read below, which returns kNotFound.
    if (!txn.Update("dev_list", "`status`='0'", bySerial)) return TxnResult::kFailed;
    std::vector<std::string> row;
    const TxnResult read = txn.ReadRow("dev_list", "`extern_id`", bySerial, {20}, row);
    if (read != TxnResult::kDone) return read;
    const std::int64_t parent = DecimalValueOf(row[0]);
    // No extern id, hence no option rows to mark.
    if (parent <= 0) return TxnResult::kDone;
    return DoneOrFailed(txn.Update("dev_extern", "`value3`='0'", OptionRowsOf(parent)));
}

TxnResult SetAllDevicesOffline() {
    platform::CriticalSectionLock hold(g_mountedDeviceLock);
    SqlTransaction txn(g_dbMountedDevice, ReconnectMountedDeviceDb, "zol",
                       "远程连接便携设备离线修改状态位为零(全部设备)");
    if (!txn.CheckTable("dev_list")) return TxnResult::kFailed;
    // The options are left alone here, unlike with a single device; only rows still at 1 are
    // touched.
    return DoneOrFailed(txn.Update("dev_list", "`status`='0'", "`status`='1'"));
}
