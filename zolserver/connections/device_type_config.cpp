/*
 * Reads the card types and the two listen port texts from database kt090, and looks up whether a
 * given type number has a row there. The public loaders all go through QueryDeviceTypeConfig,
 * which takes the locks and picks one helper by mode. Each helper checks the table's columns
 * before its select and changes the globals only once rows have come back. After a false result
 * the card type lists are as they were, but a port may already hold the text of an earlier row.
 */
#include "connections/device_type_config.h"

#include <cstring>

#include "core/database.h"
#include "core/db_connections.h"
#include "core/log.h"
#include "core/schema_catalogue.h"
#include "core/text_helpers.h"
#include "core/text_validators.h"
#include "platform/codepage.h"

char g_otdrDevicePort[10];
char g_slmDevicePort[10];

namespace {

// A SQL NULL gives an empty text. The limit counts UTF-16 units, so with maxUnits 9 an id of
// twelve digits keeps its first nine.
std::u16string FieldText(MYSQL_ROW row, unsigned column, std::size_t maxUnits) {
    std::u16string text;
    if (row == nullptr || row[column] == nullptr) return text;
    platform::Utf8ToUtf16(row[column], text);
    if (text.size() > maxUnits) text.resize(maxUnits);
    return text;
}

// Shifts only a to z, whatever the locale, so Chinese characters in a name pass through unchanged.
std::u16string AsciiUpper(std::u16string text) {
    for (char16_t& c : text) {
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    }
    return text;
}

std::u16string AsciiLower(std::u16string text) {
    for (char16_t& c : text) {
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    }
    return text;
}

// DecimalValueOf works on narrow text, hence the step through GBK. "00000012" gives 12.
std::int64_t LeadingDecimal(const std::u16string& text) {
    return DecimalValueOf(platform::Utf16ToGbkLossy(text));
}

// The schema check of a kt090 table; a failure logs the tag and "<reported>库表字段结构数量异常...",
// or that the connection failed when the table could not be read.
bool CheckKt090Table(const char* table, const char* tag, const char* reported) {
    switch (CheckTableSchemaOutcome(table, g_dbKt090, "kt090", SchemaCatalogue.Columns("kt090", table))) {
        case TableCheck::kPassed:
            return true;
        case TableCheck::kMismatch:
            WriteTaggedLog(tag, "%s库表字段结构数量异常...", reported);
            return false;
        case TableCheck::kConnectionFailed:
            // The table was never read: its columns are not what failed.
            WriteTaggedLog(tag, kSchemaConnectionFailedText, "kt090", table);
            return false;
    }
    return false;
}

// A select of kt090; a failed one (empty) reconnects the connection.
ResultSet Kt090Select(ResultSet result) {
    // The select has already run when its result arrives here, and it is not repeated after the
    // reconnect: this call still fails, and only later selects use the renewed connection.
    if (!result) ReconnectKt090Db();
    return result;
}

bool LoadCardTypeRows() {
    if (!CheckKt090Table("card_type", "GW640系列数据库查询设备类型", "card_type")) return false;
    SqlPartsInfo parts;
    parts.columns = "`Id`,`name`,`czFunction`";
    parts.table = "card_type";
    ResultSet result = Kt090Select(g_dbKt090.SelectColumns(parts));
    // Leaving before the three clears keeps the previous lists when the table has no rows.
    if (result.RowCount() == 0) return false;
    g_cardTypes.ids.clear();
    g_cardTypes.names.clear();
    g_cardTypes.functions.clear();
    while (MYSQL_ROW row = g_dbKt090.FetchRow(result)) {
        // Nine digits reach at most 999999999, which fits the 32-bit id. A row whose id is not all
        // digits is skipped before the first push, so the three lists keep equal lengths and one
        // index means the same row in each.
        std::u16string id = FieldText(row, 0, 9);
        if (!IsDigitsText(id)) continue;
        g_cardTypes.ids.push_back(static_cast<std::uint32_t>(LeadingDecimal(id)));
        g_cardTypes.names.push_back(AsciiUpper(FieldText(row, 1, 49)));
        g_cardTypes.functions.push_back(AsciiLower(FieldText(row, 2, 49)));
    }
    return true;
}

bool ReadDevicePort(bool otdr) {
    // A reference to the array, not a pointer, so that sizeof port below stays 10.
    char(&port)[10] = otdr ? g_otdrDevicePort : g_slmDevicePort;
    // The column-structure line names card_type, as it always has, though client_setup is checked.
    if (!CheckKt090Table("client_setup", otdr ? "OTDR系列数据库查询设备类型" : "SLM系列数据库查询设备类型",
                         "card_type")) {
        return false;
    }
    SqlPartsInfo parts;
    parts.columns = "`config`";
    parts.table = "client_setup";
    parts.where = otdr ? "`class`='otdr' and `field`='NETWORK' and `key`='ZOL_PORT'"
                       : "`class`='slm' and `field`='NETWORK' and `key`='ZOL_PORT'";
    ResultSet result = Kt090Select(g_dbKt090.SelectColumnsWhere(parts));
    if (result.RowCount() == 0) return false;
    // Each row overwrites the port, so the last one wins. A text with other characters ends the
    // read with false and leaves the row before it in place: 6000 followed by 60a1 leaves 6000.
    while (MYSQL_ROW row = g_dbKt090.FetchRow(result)) {
        std::u16string config = FieldText(row, 0, 255);
        if (!IsDigitsText(config)) return false;
        std::string text = platform::Utf16ToGbkLossy(config);
        // At most nine bytes are copied; the tenth stays zero from the memset and ends the text.
        std::string_view cut = platform::CutGbk(text, sizeof port - 1);
        std::memset(port, 0, sizeof port);
        std::memcpy(port, cut.data(), cut.size());
    }
    return true;
}

bool CheckDeviceTypeRow(const std::u16string& deviceType) {
    if (!CheckKt090Table("card_type", "远程网络设备序列号注册前数据库查询设备类型", "card_type"))
        return false;
    const int type = static_cast<int>(LeadingDecimal(deviceType));
    // The condition is built from the parsed number, not from the caller's text: "00000012" looks
    // for Id 12. The string must outlive the select, because parts holds only a pointer into it.
    const std::string where = "`Id`='" + std::to_string(type) + "'";
    SqlPartsInfo parts;
    parts.table = "card_type";
    parts.where = where.c_str();
    ResultSet result = Kt090Select(g_dbKt090.SelectAllWhere(parts));
    // A failed select says nothing about the type, so it returns without the line about a missing
    // one.
    if (!result) return false;
    const bool found = result.RowCount() > 0;
    if (!found) {
        WriteLog(
            "ZolServer(远程网络设备序列号注册前数据库查询设备类型) "
            "card_type库表中没有发现此类型的设备(设备类型号:%d)异常错误...",
            type);
    }
    return found;
}

}  // namespace

bool QueryDeviceTypeConfig(int mode, const std::u16string& deviceType) {
    platform::CriticalSectionLock configHold(g_deviceTypeConfigLock);
    platform::CriticalSectionLock requestHold(g_deviceRequestLock);
    switch (mode) {
        case kLoadCardTypes:
            return LoadCardTypeRows();
        case kReadOtdrPort:
            return ReadDevicePort(true);
        case kReadSlmPort:
            return ReadDevicePort(false);
        case kCheckDeviceType:
            return CheckDeviceTypeRow(deviceType);
        // A mode outside the four answers false without a query.
        default:
            return false;
    }
}

bool LoadCardTypes() { return QueryDeviceTypeConfig(kLoadCardTypes, u""); }
bool LoadOtdrDevicePort() { return QueryDeviceTypeConfig(kReadOtdrPort, u""); }
bool LoadSlmDevicePort() { return QueryDeviceTypeConfig(kReadSlmPort, u""); }

void SetDevicePortText(char (&port)[10], const char* text) {
    platform::CriticalSectionLock hold(g_deviceTypeConfigLock);
    std::memset(port, 0, sizeof port);
    // A null text leaves the port empty, and a longer one is cut to nine bytes, so the last byte
    // remains the terminator.
    if (text != nullptr) std::strncpy(port, text, sizeof port - 1);
}

std::string GetDevicePortText(const char (&port)[10]) {
    platform::CriticalSectionLock hold(g_deviceTypeConfigLock);
    return std::string(port, strnlen(port, sizeof port));
}
