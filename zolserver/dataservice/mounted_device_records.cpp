#include "dataservice/mounted_device_records.h"

#include "core/database.h"
#include "core/db_connections.h"
#include "core/log.h"
#include "core/schema_catalogue.h"
#include "platform/codepage.h"
#include "protocol/clib_varn.h"

namespace {

constexpr int kOptionItem = 5001;

bool CheckDevList() {
    return CheckTableSchema("dev_list", g_dbMountedDevice, "zol", SchemaCatalogue.Columns("zol", "dev_list"));
}

int FailedStatement() {
    ReconnectMountedDeviceDb();
    return 0;
}

bool Update(const char* table, const char* setList, const std::string& where) {
    SqlPartsInfo parts;
    parts.table = table;
    parts.setList = setList;
    parts.where = where.c_str();
    return g_dbMountedDevice.UpdateWhere(parts);
}

}  // namespace

int SetDeviceOffline(const std::u16string& serial) {
    platform::CriticalSectionLock hold(g_mountedDeviceLock);
    if (!CheckDevList()) {
        WriteLog("ZolServer(远程连接便携设备离线修改状态位为零(单台设备)) dev_list库表字段结构数量异常...");
        return 0;
    }
    std::string utf8;
    std::string escaped;
    if (!platform::Utf16ToUtf8(serial, utf8) || !g_dbMountedDevice.EscapeText(utf8, escaped)) return 0;
    const std::string bySerial = "`sz_sn`='" + escaped + "'";
    if (!Update("dev_list", "`status`='0'", bySerial)) return FailedStatement();

    SqlPartsInfo parts;
    parts.columns = "`extern_id`";
    parts.table = "dev_list";
    parts.where = bySerial.c_str();
    MYSQL_RES* result = g_dbMountedDevice.SelectColumnsWhere(parts);
    if (result == nullptr) return FailedStatement();
    bool found = false;
    std::string externId;
    while (MYSQL_ROW row = g_dbMountedDevice.FetchRow(result)) {
        found = true;
        externId = row[0] != nullptr ? row[0] : "";
    }
    g_dbMountedDevice.FreeResult(result);
    if (!found || externId.empty()) return 1;
    const std::int64_t parent = DecimalValueOf(externId);
    if (parent <= 0) return 1;
    const std::string byParent =
        "`parentid`='" + std::to_string(parent) + "' and `item`='" + std::to_string(kOptionItem) + "'";
    if (!Update("dev_extern", "`value3`='0'", byParent)) return FailedStatement();
    return 1;
}

int SetAllDevicesOffline() {
    platform::CriticalSectionLock hold(g_mountedDeviceLock);
    if (!CheckDevList()) {
        WriteLog("ZolServer(远程连接便携设备离线修改状态位为零(全部设备)) dev_list库表字段结构数量异常...");
        return 0;
    }
    if (!Update("dev_list", "`status`='0'", "`status`='1'")) return FailedStatement();
    return 1;
}
