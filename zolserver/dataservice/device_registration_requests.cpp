#include "dataservice/device_registration_requests.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "connections/connection_tables.h"
#include "core/db_connections.h"
#include "core/request_codes_and_replies.h"
#include "core/text_helpers.h"
#include "dataservice/device_list_rows.h"
#include "dataservice/sql_transaction.h"
#include "dataservice/unique_device_name.h"
#include "platform/codepage.h"

namespace {

// Which optional columns a new device row gets.
enum class MacColumn { kAlways, kWhenSent };
enum class HardwareColumn { kNever, kWhenSentAndNotEmpty, kWhenNotEmpty };
enum class ExternColumn { kWhenPositive, kAlways };
struct InsertChoice {
    MacColumn mac;
    HardwareColumn hardware;
    ExternColumn externId;
};

constexpr InsertChoice kSerialChoice{MacColumn::kWhenSent, HardwareColumn::kNever,
                                     ExternColumn::kWhenPositive};
constexpr InsertChoice kSystemMacChoice{MacColumn::kAlways, HardwareColumn::kWhenSentAndNotEmpty,
                                        ExternColumn::kWhenPositive};
constexpr InsertChoice kHardwareRowChoice{MacColumn::kAlways, HardwareColumn::kWhenNotEmpty,
                                          ExternColumn::kWhenPositive};
constexpr InsertChoice kAttributeChoice{MacColumn::kWhenSent, HardwareColumn::kWhenSentAndNotEmpty,
                                        ExternColumn::kAlways};

// Read-back widths, in UTF-8 bytes.
constexpr std::size_t kIdWidth = 20;
constexpr std::size_t kStatusWidth = 10;
constexpr std::size_t kVersionWidth = 30;
constexpr std::size_t kValueWidth = 20;
constexpr std::size_t kLongValueWidth = 50;
constexpr std::size_t kDeviceNameBytes = 49;

class Registration {
public:
    Registration(int n, const char* tag)
        : s_(g_kt310Connections.At(n).sessions), txn_(g_dbZol, ReconnectZolDb, "zol", tag) {}

    TxnResult SerialNumber();
    TxnResult SystemMac();
    TxnResult HardwareVersions();
    // One attribute request: the value columns with the texts that fill them, and the texts that
    // must not be empty together with the message for an empty one.
    struct Value {
        const char* column;
        const char* text;
        std::size_t readWidth;
    };
    TxnResult Attributes(const std::vector<Value>& values, const std::vector<const char*>& required,
                         const char* emptyMessage);

private:
    bool Quoted(const char* gbk, std::string& out) const { return txn_.DeviceText(gbk, out); }
    std::string SerialWhere() const { return "`sz_sn`='" + serial_ + "'"; }
    bool PrepareSerial();
    // The device's own row of dev_list after the table check: `columns` of the row that its
    // serial number selects, cut to `widths` (SqlTransaction::ReadRow).
    TxnResult ReadDeviceRow(const char* columns, const std::vector<std::size_t>& widths,
                            std::vector<std::string>& row);
    bool SetOnline(const std::string& status);
    bool MakeUniqueDeviceName();
    bool InsertInstrumentRow(const InsertChoice& choice);
    bool NewAttributeRow(const std::vector<Value>& values);
    bool RequiredPresent(const std::vector<const char*>& required, const char* emptyMessage) const;

    KT310SessionInfo& s_;
    SqlTransaction txn_;
    std::string serial_;  // escaped UTF-8
};

// Equal as texts of the record: the stored UTF-8 value read at its width against the GBK field.
bool SameText(const std::string& storedUtf8, const char* recordGbk) {
    std::u16string stored;
    platform::Utf8ToUtf16(storedUtf8, stored);
    return platform::GbkToUtf16Lossy(recordGbk) == stored;
}

bool Empty(const char* text) { return text[0] == '\0'; }

bool Registration::PrepareSerial() {
    if (Empty(s_.serialNumber)) {
        txn_.Log("KT310设备序列号为空值异常...");
        return false;
    }
    return Quoted(s_.serialNumber, serial_);
}

TxnResult Registration::ReadDeviceRow(const char* columns, const std::vector<std::size_t>& widths,
                                      std::vector<std::string>& row) {
    if (!txn_.CheckTable("dev_list")) return TxnResult::kFailed;
    if (!PrepareSerial()) return TxnResult::kFailed;
    return txn_.ReadRow("dev_list", columns, SerialWhere(), widths, row);
}

bool Registration::SetOnline(const std::string& status) {
    if (status != "0") return true;
    return txn_.Update("dev_list", "`status`='1'", SerialWhere());
}

bool Registration::MakeUniqueDeviceName() {
    std::u16string name = platform::GbkToUtf16Lossy(s_.deviceType);
    if (!MakeUniqueRemark(txn_, name, kDeviceNameBytes, NameMeasure::kGbkBytes)) return false;
    StoreSessionText(s_.deviceType, platform::Utf16ToGbkLossy(name));
    return true;
}

bool Registration::InsertInstrumentRow(const InsertChoice& choice) {
    if (!MakeUniqueDeviceName()) return false;
    std::string name, ip, mac, software, hardware;
    if (!Quoted(s_.deviceType, name) || !Quoted(s_.peerIp, ip) || !Quoted(s_.deviceMac, mac) ||
        !Quoted(s_.softwareVersion, software) || !Quoted(s_.hardwareVersions[0], hardware)) {
        return false;
    }
    std::string columns = "`id`,`sz_sn`,`sz_remark`,`type`,`status`,`sz_ip`";
    std::string values = "NULL,'" + serial_ + "','" + name + "','" +
                         std::to_string(SerialCardType(platform::GbkToUtf16Lossy(s_.serialNumber))) +
                         "','1','" + ip + "'";
    if (choice.mac == MacColumn::kAlways || s_.itemEnrolled[0] != 0) {
        columns += ",`sz_mac`";
        values += ",'" + mac + "'";
    }
    columns += ",`sz_ver_software`";
    values += ",'" + software + "'";
    const bool hardwareGiven = !Empty(s_.hardwareVersions[0]);
    if ((choice.hardware == HardwareColumn::kWhenNotEmpty && hardwareGiven) ||
        (choice.hardware == HardwareColumn::kWhenSentAndNotEmpty && hardwareGiven &&
         s_.itemEnrolled[4] != 0)) {
        columns += ",`sz_ver_hardware`";
        values += ",'" + hardware + "'";
    }
    if (choice.externId == ExternColumn::kAlways || s_.externId > 0) {
        columns += ",`extern_id`";
        values += ",'" + std::to_string(s_.externId) + "'";
    }
    return txn_.Insert("dev_list", columns.c_str(), values);
}

TxnResult Registration::SerialNumber() {
    std::vector<std::string> row;
    const TxnResult read = ReadDeviceRow("`id`,`status`,`sz_ip`,`sz_ver_software`,`extern_id`",
                                         {kIdWidth, kStatusWidth, kValueWidth, kVersionWidth, kIdWidth}, row);
    if (read == TxnResult::kFailed) return TxnResult::kFailed;
    if (read == TxnResult::kNotFound) {
        if (!InsertInstrumentRow(kSerialChoice)) return TxnResult::kFailed;
        std::int64_t id = 0;
        if (txn_.LastInsertId(id) != TxnResult::kDone) return TxnResult::kFailed;
        s_.deviceId = id;
        return TxnResult::kDone;
    }
    s_.deviceId = DecimalValueOf(row[0]);
    s_.externId = static_cast<std::int32_t>(DecimalValueOf(row[4]));
    const std::string& status = row[1];
    std::string ipUtf8, versionUtf8;
    if (!platform::GbkToUtf8(s_.peerIp, ipUtf8) || !platform::GbkToUtf8(s_.softwareVersion, versionUtf8)) {
        // The row comes online even when what the device reports cannot be stored.
        SetOnline(status);
        return TxnResult::kFailed;
    }
    switch (RefreshKnownDeviceRow(txn_, SerialWhere(), StoredDeviceRow{status, row[2], row[3]}, ipUtf8,
                                  versionUtf8)) {
        case RowRefresh::kDone:
            return TxnResult::kDone;
        case RowRefresh::kFailed:
            return TxnResult::kFailed;
        case RowRefresh::kNothingReported:
            break;
    }
    txn_.Log("KT310设备IP地址和版本号为空值异常...");
    return TxnResult::kFailed;
}

TxnResult Registration::SystemMac() {
    std::vector<std::string> row;
    const TxnResult read = ReadDeviceRow("`status`,`sz_mac`", {kStatusWidth, kValueWidth}, row);
    if (read == TxnResult::kFailed) return TxnResult::kFailed;
    if (read == TxnResult::kNotFound) return DoneOrFailed(InsertInstrumentRow(kSystemMacChoice));
    if (!SetOnline(row[0])) return TxnResult::kFailed;
    if (Empty(s_.deviceMac)) {
        txn_.Log("KT310设备系统MAC地址为空值异常...");
        return TxnResult::kFailed;
    }
    if (SameText(row[1], s_.deviceMac)) return TxnResult::kDone;
    std::string newMac;
    if (!Quoted(s_.deviceMac, newMac)) return TxnResult::kFailed;
    return DoneOrFailed(txn_.Update("dev_list", "`sz_mac`='" + newMac + "'", SerialWhere()));
}

bool Registration::RequiredPresent(const std::vector<const char*>& required, const char* emptyMessage) const {
    for (const char* text : required) {
        if (Empty(text)) {
            txn_.Log("%s", platform::Utf8ToGbkLossy(emptyMessage).c_str());
            return false;
        }
    }
    return true;
}

// True with the new row's id in externId.
bool Registration::NewAttributeRow(const std::vector<Value>& values) {
    std::string columns = "`item`";
    std::string list = std::string("'").append(std::to_string(DEV_EXTERN_ITEM_INSTRUMENT)) + "'";
    for (const Value& v : values) {
        std::string text;
        if (!Quoted(v.text, text)) return false;
        columns += std::string(",`") + v.column + "`";
        list += ",'" + text + "'";
    }
    if (!txn_.Insert("dev_extern", columns.c_str(), list)) return false;
    std::int64_t id = 0;
    if (txn_.LastInsertId(id) != TxnResult::kDone) return false;
    s_.externId = static_cast<std::int32_t>(id);
    if (Empty(s_.serialNumber)) {
        txn_.Log("KT310设备序列号为空值异常...");
        return false;
    }
    return Quoted(s_.serialNumber, serial_);
}

TxnResult Registration::Attributes(const std::vector<Value>& values, const std::vector<const char*>& required,
                                   const char* emptyMessage) {
    if (!txn_.CheckTable("dev_extern")) return TxnResult::kFailed;
    const std::string link = "`extern_id`='";
    if (s_.externId > 0) {
        std::string columns;
        for (const Value& v : values) columns += std::string(columns.empty() ? "`" : ",`") + v.column + "`";
        const std::string where = "`id`='" + std::to_string(s_.externId) + "' and `item`='" +
                                  std::to_string(DEV_EXTERN_ITEM_INSTRUMENT) + "'";
        std::vector<std::size_t> widths;
        for (const Value& v : values) widths.push_back(v.readWidth);
        std::vector<std::string> stored;
        const TxnResult read = txn_.ReadRow("dev_extern", columns.c_str(), where, widths, stored);
        if (read == TxnResult::kFailed) return TxnResult::kFailed;
        if (!RequiredPresent(required, emptyMessage)) return TxnResult::kFailed;
        if (read == TxnResult::kDone) {
            bool same = true;
            for (std::size_t i = 0; i < values.size(); ++i)
                same = same && SameText(stored[i], values[i].text);
            if (same) return TxnResult::kDone;
            std::string setList;
            for (const Value& v : values) {
                std::string text;
                if (!Quoted(v.text, text)) return TxnResult::kFailed;
                setList += std::string(setList.empty() ? "`" : ",`") + v.column + "`='" + text + "'";
            }
            return DoneOrFailed(txn_.Update("dev_extern", setList, where));
        }
        if (!NewAttributeRow(values)) return TxnResult::kFailed;
        return DoneOrFailed(txn_.Update("dev_list", link + std::to_string(s_.externId) + "'", SerialWhere()));
    }
    if (!RequiredPresent(required, emptyMessage)) return TxnResult::kFailed;
    if (!NewAttributeRow(values)) return TxnResult::kFailed;
    const TxnResult found = txn_.FindRow("dev_list", SerialWhere());
    if (found == TxnResult::kFailed) return TxnResult::kFailed;
    if (found == TxnResult::kDone)
        return DoneOrFailed(txn_.Update("dev_list", link + std::to_string(s_.externId) + "'", SerialWhere()));
    return DoneOrFailed(InsertInstrumentRow(kAttributeChoice));
}

TxnResult Registration::HardwareVersions() {
    std::vector<std::string> row;
    const TxnResult read = ReadDeviceRow("`status`,`sz_ver_hardware`", {kStatusWidth, kValueWidth}, row);
    if (read == TxnResult::kFailed) return TxnResult::kFailed;
    if (read == TxnResult::kDone) {
        if (!SetOnline(row[0])) return TxnResult::kFailed;
        if (Empty(s_.hardwareVersions[0])) {
            txn_.Log("KT310设备硬件主控版本号为空值异常...");
            return TxnResult::kFailed;
        }
        if (!SameText(row[1], s_.hardwareVersions[0])) {
            std::string text;
            if (!Quoted(s_.hardwareVersions[0], text) ||
                !txn_.Update("dev_list", "`sz_ver_hardware`='" + text + "'", SerialWhere())) {
                return TxnResult::kFailed;
            }
        }
    } else if (!InsertInstrumentRow(kHardwareRowChoice)) {
        return TxnResult::kFailed;
    }
    return Attributes(
        {{"value12", s_.hardwareVersions[1], kValueWidth}, {"value13", s_.hardwareVersions[2], kValueWidth}},
        {}, "");
}

}  // namespace

TxnResult RunDeviceRegistrationRequest(int code, int n) {
    KT310SessionInfo& s = g_kt310Connections.At(n).sessions;
    switch (code) {
        case TYPE_DEVIDN_EXTERNLIST:
            return Registration(n, "KT310设备序列号(16位IDN)注册").SerialNumber();
        case TYPE_DEVSYSTEMMAC_EXTERNLIST:
            return Registration(n, "KT310设备系统MAC地址注册").SystemMac();
        case TYPE_DEVHFCWIFIMAC_EXTERNLIST:
            return Registration(n, "KT310设备WIFIMAC地址注册")
                .Attributes({{"value2", s.wifiMac, kValueWidth}}, {s.wifiMac},
                            "KT310设备WIFIMAC地址为空值异常...");
        case TYPE_DEVHFCCMMAC_EXTERNLIST:
            return Registration(n, "KT310设备HFCCMMAC地址注册")
                .Attributes({{"value1", s.cmMac, kValueWidth}}, {s.cmMac},
                            "KT310设备HFCCMMAC地址为空值异常...");
        case TYPE_DEVSOFTWAREVERSION_EXTERNLIST: {
            static constexpr const char* kColumns[] = {"value4", "value5", "value6",  "value7",
                                                       "value8", "value9", "value10", "value11"};
            std::vector<Registration::Value> values;
            for (int i = 0; i < 8; ++i)
                values.push_back({kColumns[i], s.softwareVersions[i + 1], kValueWidth});
            return Registration(n, "KT310设备软件版本号注册")
                .Attributes(values, {s.softwareVersions[0]}, "KT310设备软件主控版本号为空值异常...");
        }
        case TYPE_DEVHARDWAREVERSION_EXTERNLIST:
            return Registration(n, "KT310设备硬件版本号注册").HardwareVersions();
        case TYPE_DEVFIRMWAREVERSION_EXTERNLIST:
            return Registration(n, "KT310设备固件版本号注册")
                .Attributes({{"value3", s.firmwareVersion, kLongValueWidth}}, {s.firmwareVersion},
                            "KT310设备固件版本号为空值异常...");
        case TYPE_DEVOPTIONALSTATE_EXTERNLIST:
            return Registration(n, "KT310设备选件状态注册")
                .Attributes({{"value14", s.optionState, kLongValueWidth}}, {s.optionState},
                            "KT310设备选件状态为空值异常...");
        case TYPE_DEVCALIBRATIONPROOFDATE_EXTERNLIST:
            return Registration(n, "KT310设备校准验证日期注册")
                .Attributes({{"value15", s.calibrationDate, kValueWidth},
                             {"value16", s.verificationDate, kValueWidth}},
                            {s.calibrationDate, s.verificationDate}, "KT310设备校准验证日期为空值异常...");
        default:
            return TxnResult::kNotFound;
    }
}
