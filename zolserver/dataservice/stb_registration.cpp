/*
 * Keeps the rows of registering set-top boxes in dev_list and the device categories in card_type.
 * The functions take the lock that belongs to their connection, check the table, cut and escape
 * the incoming texts, read what is stored, and then update or insert. The batch function does its
 * reads first, plans entry after entry in memory, and sends the collected statements at the end.
 * It ends its run before an entry whose outcome may depend on an earlier one, and reports through
 * ManyRowsOutcome how far it came. Results reach the entries after the statements have gone
 * through.
 */
#include "dataservice/stb_registration.h"

#include <map>
#include <set>
#include <vector>

#include "core/db_connections.h"
#include "core/schema_catalogue.h"
#include "core/text_helpers.h"
#include "dataservice/device_list_rows.h"
#include "dataservice/many_rows_text.h"
#include "dataservice/sql_transaction.h"
#include "dataservice/unique_device_name.h"
#include "platform/codepage.h"

namespace {

// The npos limit leaves the text whole; callers cut it to the width of their own column.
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

// The tags end up in the brackets of the log lines, as in ZolServer(tag) followed by the message;
// the tests compare these lines literally.
constexpr const char* kStbTag = "广电机顶盒(STB)设备序列号(16位IDN)注册";
constexpr const char* kStbMacTag = "广电机顶盒(STB)设备STB的MAC地址注册";

}  // namespace

// Adds a device type or confirms one that exists. A new type takes czDevType and level from a row
// that already has the same function, so a function unknown to card_type cannot be introduced here
// and ends in kFailed.
TxnResult StoreInstrumentCategory(const std::u16string& typeId, const std::u16string& typeName,
                                  const std::u16string& function) {
    // Declared before txn and therefore destroyed after it, so the transaction's own ending still
    // runs under the lock. The other functions keep the same order.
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
    // The value came back from the table as plain text and goes into a new statement, so it needs
    // escaping like a text from the device.
    if (!txn.Utf8Text(devType, devTypeText)) return TxnResult::kFailed;

    const std::string where = "`Id`='" + std::to_string(id) + "'";
    const TxnResult found = txn.FindRow("card_type", where);
    if (found == TxnResult::kFailed) return TxnResult::kFailed;
    if (found == TxnResult::kNotFound) {
        // No column names are passed, so the values have to stand in the column order of
        // card_type.
        return DoneOrFailed(txn.InsertValues(
            "card_type", std::string("'").append(std::to_string(id)) + "','" + name + "','0','" +
                             functionText + "','" + devTypeText + "','" + std::to_string(level) + "'"));
    }
    // A type that exists keeps its name and function, which decide how every device of it is
    // served: a device may bring a type, not rename or re-purpose one. The same type again is
    // confirmed (compared as the table compares).
    const TxnResult same = txn.FindRow(
        "card_type", where + " AND `name`='" + name + "' AND `czFunction`='" + functionText + "'");
    // kDone confirms the type and kFailed reports a failed read; both go back as they are.
    // kNotFound means the id exists with another name or function.
    if (same != TxnResult::kNotFound) return same;
    txn.Log("设备类型(%d)已存在,设备所报名称或功能名称与之不同,不予修改...", id);
    return TxnResult::kFailed;
}

// Registers one box. A serial with a row gets its status, address and version refreshed and its
// remark is ignored; a new serial gets a row with a name made unique first.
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
    // The cuts count UTF-8 bytes and match the widths used for reading the row below, so reported
    // and stored texts are compared at the same length.
    if (!Piece(txn, serial, 19, sn) || !Piece(txn, ip, 19, ipText) ||
        !Piece(txn, softwareVersion, 29, version))
        return TxnResult::kFailed;
    const std::string where = "`sz_sn`='" + sn + "'";
    std::vector<std::string> row;
    const TxnResult read =
        txn.ReadRow("dev_list", "`id`,`status`,`sz_ip`,`sz_ver_software`", where, {20, 10, 19, 29}, row);
    if (read == TxnResult::kFailed) return TxnResult::kFailed;
    if (read == TxnResult::kDone) {
        // The stored values are plain text, so the reported ones are passed cut but unescaped;
        // ipText and version would differ from the column as soon as a character needed escaping.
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
    // May change name in place. The limit of 49 is counted in UTF-8 bytes although the name is
    // held as UTF-16, so the Piece below has nothing left to cut from the end.
    if (!MakeUniqueRemark(txn, name, 49, NameMeasure::kUtf8Bytes)) return TxnResult::kFailed;
    std::string nameText;
    if (!Piece(txn, name, 49, nameText)) return TxnResult::kFailed;
    return DoneOrFailed(
        txn.Insert("dev_list", "`id`,`sz_sn`,`sz_remark`,`type`,`status`,`sz_ip`,`sz_ver_software`",
                   "NULL,'" + sn + "','" + nameText + "','" + std::to_string(SerialCardType(serial)) +
                       "','1','" + ipText + "','" + version + "'"));
}

// Stores the address of a box that already has a row and never inserts one. An unknown serial
// comes back as kNotFound, which callers can tell from a failure.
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
    // Sent before the address is looked at, so a known box that reports an empty address is still
    // set from 0 to 1 although the result is kFailed. A status other than 0 is left alone.
    if (row[0] == "0" && !txn.Update("dev_list", "`status`='1'", where)) return TxnResult::kFailed;
    if (mac.empty()) {
        txn.Log("广电机顶盒(STB)设备STB的MAC地址为空值异常...");
        return TxnResult::kFailed;
    }
    // Compares the cut text with the column, so an overlong address equals its own stored form and
    // is not written again. With 'old' stored, 00:1A:2B:3C:4D:5E (17 bytes) is written once; the
    // next report of it ends here.
    if (std::string(platform::CutUtf8(Utf8(mac), 19)) == row[1]) return TxnResult::kDone;
    return DoneOrFailed(txn.Update("dev_list", "`sz_mac`='" + macText + "'", where));
}

namespace {

// One entry's texts for the statements, and what its row's read found.
struct StbRowPlan {
    // Belongs to the caller; its result is written through this pointer at the end.
    StbRegistrationEntry* entry = nullptr;
    bool usable = false;  // its texts could be escaped
    std::string sn;       // escaped
    // Used for comparing with serials read back and as the key of rowsOf, while sn goes into
    // statements.
    std::string snUtf8;   // as the column holds it
    std::string ipText;
    std::string version;
    std::string name;  // the new row's name, UTF-8, before any suffix
};

// The value groups built in RegisterStbSerialNumbers follow this order; change both together.
constexpr const char* kStbRowColumns = "`id`,`sz_sn`,`sz_remark`,`type`,`status`,`sz_ip`,`sz_ver_software`";

}  // namespace

// Registers the leading boxes of the list with shared statements. A failed read or write sets
// failed and returns before any entry has its result or its log line, so nothing is reported for
// work that did not go through.
ManyRowsOutcome RegisterStbSerialNumbers(const std::vector<StbRegistrationEntry*>& boxes) {
    platform::CriticalSectionLock hold(g_deviceRequestLock);
    ManyRowsOutcome out;
    if (boxes.empty()) return out;
    SqlTransaction txn(g_dbZol, ReconnectZolDb, "zol", kStbTag);
    // A table that fails its check fails every box with its own line, one by one.
    if (!CheckTableSchema("dev_list", g_dbZol, "zol", SchemaCatalogue.Columns("zol", "dev_list"))) {
        out.restAlone = true;
        return out;
    }
    std::vector<StbRowPlan> plans(boxes.size());
    // Points at the sn strings inside plans, which is why plans gets its full size at once and
    // must not grow afterwards.
    std::vector<const std::string*> serials;
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        StbRowPlan& p = plans[i];
        p.entry = boxes[i];
        const StbRegistrationEntry& e = *p.entry;
        // An empty serial stops the chain before anything is escaped. The planning loop tells it
        // apart from a text that failed to escape, because only the empty serial has a line of its
        // own.
        p.usable = !e.serial.empty() && Piece(txn, e.serial, 19, p.sn) && Piece(txn, e.ip, 19, p.ipText) &&
                   Piece(txn, e.softwareVersion, 29, p.version);
        if (!p.usable) continue;
        p.snUtf8 = CutUtf8Of(e.serial, 19);
        // Takes the same conversions and the same cut as the single registration, so the name
        // checked here is the one MakeUniqueRemark would start from.
        p.name = Utf8(Utf16(std::string(platform::CutUtf8(Utf8(e.remark), 49))));
        serials.push_back(&p.sn);
    }
    // The rows of all their serials at once, by the serial each holds.
    std::map<std::string, std::vector<std::vector<std::string>>> rowsOf;
    if (!serials.empty()) {
        std::set<std::string> asked;
        for (const StbRowPlan& p : plans) {
            if (p.usable) asked.insert(p.snUtf8);
        }
        std::vector<std::vector<std::string>> rows;
        if (txn.ReadRowsIn("dev_list", "`id`,`status`,`sz_ip`,`sz_ver_software`,`sz_sn`", "`sz_sn`", serials,
                           {20, 10, 19, 29, 255}, rows) == TxnResult::kFailed) {
            out.failed = true;
            return out;
        }
        for (std::vector<std::string>& row : rows) {
            // A serial the collation matched to one asked for, and not the same text.
            if (asked.count(row[4]) == 0) {
                out.restAlone = true;
                return out;
            }
            rowsOf[row[4]].push_back(std::move(row));
        }
    }
    // The names the new rows would take, and which of them rows hold already.
    std::vector<std::string> nameTexts;
    std::vector<const std::string*> names;
    std::set<std::string> askedNames;
    // names holds pointers into nameTexts. At most one text per plan is added, so this reservation
    // keeps the vector from reallocating and the pointers valid.
    nameTexts.reserve(plans.size());
    for (const StbRowPlan& p : plans) {
        if (!p.usable || rowsOf.count(p.snUtf8) != 0) continue;
        std::string text;
        // A name that cannot be escaped is left out of the query; the planning loop meets it again
        // and fails that entry alone.
        if (!txn.Utf8Text(p.name, text)) continue;
        nameTexts.push_back(std::move(text));
        names.push_back(&nameTexts.back());
        askedNames.insert(p.name);
    }
    std::set<std::string> taken;
    // Turns false when the table matched a name that differs in its bytes from those asked for.
    // Looking a name up in taken then no longer proves it free, so no new row is planned.
    bool namesApart = true;
    if (!names.empty()) {
        std::vector<std::vector<std::string>> rows;
        if (txn.ReadRowsIn("dev_list", "`sz_remark`", "`sz_remark`", names, {255}, rows) ==
            TxnResult::kFailed) {
            out.failed = true;
            return out;
        }
        for (const std::vector<std::string>& row : rows) {
            if (askedNames.count(row[0]) == 0) namesApart = false;
            taken.insert(row[0]);
        }
    }

    // These and the pointers in changes refer to ids inside rowsOf, which must stay unmodified
    // until the updates are sent.
    std::vector<const std::string*> online;
    // Grouped by the text of the SET list: rows 5 and 9 that need the same change share one key
    // and go out in one statement.
    std::map<std::string, std::vector<const std::string*>> changes;
    std::string newRows;
    DistinctTexts serialsSoFar;
    DistinctTexts namesSoFar;
    // Each entry's result, and its line, given once the statements went through.
    struct Result {
        StbRegistrationEntry* entry;
        TxnResult result;
        const char* line;
    };
    std::vector<Result> results;
    // Lives outside the loop because the place where it stops becomes out.taken.
    std::size_t i = 0;
    for (; i < plans.size(); ++i) {
        StbRowPlan& p = plans[i];
        StbRegistrationEntry& e = *p.entry;
        if (e.serial.empty()) {
            results.push_back({&e, TxnResult::kFailed, "广电机顶盒(STB)设备序列号为空值异常..."});
            continue;
        }
        if (!p.usable) {
            results.push_back({&e, TxnResult::kFailed, nullptr});
            continue;
        }
        // A repeated serial has to see what its first entry wrote. For boxes A, B, A the loop
        // stops at i = 2: A and B are stored, and the second A is left to the caller.
        if (!serialsSoFar.SurelyNew(p.snUtf8)) break;
        const auto found = rowsOf.find(p.snUtf8);
        if (found != rowsOf.end()) {
            // Which of several rows the one-by-one read would end on is the server's order.
            if (found->second.size() != 1) break;
            const std::vector<std::string>& row = found->second.front();
            DeviceRowRefresh plan;
            // Only fills plan; the changes are sent after the loop, together with those of the
            // other rows.
            const RowRefresh refresh =
                PlanKnownDeviceRow(txn, StoredDeviceRow{row[1], row[2], row[3]}, CutUtf8Of(e.ip, 19),
                                   CutUtf8Of(e.softwareVersion, 29), plan);
            serialsSoFar.Keep(p.snUtf8);
            if (refresh != RowRefresh::kDone) {
                results.push_back({&e, TxnResult::kFailed,
                                   refresh == RowRefresh::kNothingReported
                                       ? "广电机顶盒(STB)设备IP地址和版本号为空值异常..."
                                       : nullptr});
                continue;
            }
            // By the row's id: the serial has this one row, and the primary key's lookups are
            // weighed right whatever the statistics of the serials' index.
            if (plan.online) online.push_back(&row[0]);
            if (!plan.setList.empty()) changes[plan.setList].push_back(&row[0]);
            results.push_back({&e, TxnResult::kDone, nullptr});
            continue;
        }
        if (!namesApart) {
            out.restAlone = true;
            // Leaves the loop, not the function: the entries planned so far are still sent below
            // and counted in taken.
            break;
        }
        // A name held by a row or by an earlier new box needs a suffix, which this loop does not
        // make. Of two new boxes both called stb-1, the first joins the insert and the batch ends
        // before the second.
        if (taken.count(p.name) != 0 || !namesSoFar.SurelyNew(p.name)) break;
        serialsSoFar.Keep(p.snUtf8);
        namesSoFar.Keep(p.name);
        std::string nameText;
        if (!txn.Utf8Text(p.name, nameText)) {
            results.push_back({&e, TxnResult::kFailed, nullptr});
            continue;
        }
        if (!newRows.empty()) newRows += ',';
        newRows += "(NULL,'" + p.sn + "','" + nameText + "','" + std::to_string(SerialCardType(e.serial)) +
                   "','1','" + p.ipText + "','" + p.version + "')";
        results.push_back({&e, TxnResult::kDone, nullptr});
    }
    // The statements of the leading entries, rows distinct from each other: their order among
    // them changes nothing but the order they are sent in; the new rows take their ids in order.
    if (!online.empty() && !txn.UpdateRowsIn("dev_list", "`status`='1'", "`id`", online)) {
        out.failed = true;
        return out;
    }
    for (const auto& [setList, rows] : changes) {
        if (!txn.UpdateRowsIn("dev_list", setList, "`id`", rows)) {
            out.failed = true;
            return out;
        }
    }
    if (!newRows.empty() && !txn.InsertRows("dev_list", kStbRowColumns, newRows)) {
        out.failed = true;
        return out;
    }
    for (const Result& r : results) {
        r.entry->result = r.result;
        if (r.line != nullptr) txn.Log("%s", platform::Utf8ToGbkLossy(r.line).c_str());
    }
    // Counts the leading entries that have a result, failed ones included; those from i on were
    // not touched.
    out.taken = i;
    return out;
}
