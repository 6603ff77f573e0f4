#include "dataservice/open_upload_marks.h"

#include <climits>
#include <cstdlib>

#include "core/db_connections.h"

namespace {

constexpr const char* kMarkTable = "open_upload";
// The column by which a mark names its run; the previous release's table lacked it.
constexpr const char* kRunColumn = "`run` BIGINT UNSIGNED NOT NULL";
constexpr const char* kMarkColumns =
    "`token`,`kind`,`run`,`conn_id`,`floor_id`,`hist_id`,`test_datetime`,`wrk_id`,`autotest_id`,`user`,"
    "`dev_id`";

std::string N(std::int64_t v) { return std::to_string(v); }
std::string U(std::uint64_t v) { return std::to_string(v); }

// Makes the mark table on `txn`'s database where it lacks it; `made` when the statement made it.
// False, logged, when the server did not take the statement.
bool MakeMarkTable(SqlTransaction& txn, bool& made) {
    const std::string definition = OpenUploadTableDefinition();
    made = false;
    if (!txn.db().CreateTableIfNotExists(
            {.table = "`open_upload`", .createDefinition = definition.c_str()})) {
        txn.Log("创建数据库表open_upload异常失败...");
        txn.Reconnect();
        return false;
    }
    // A table that was there already leaves its note.
    made = txn.db().handle != nullptr && mysql_warning_count(txn.db().handle) == 0;
    return true;
}

// A table of the previous release's shape (every column but `run`) gains that column: its marks
// then name run 0, which no run is, and are settled as a gone run's. Any other shape is left as it
// is, as is this one when the server does not take the change (the check then fails it).
void BringPreviousShapeForward(SqlTransaction& txn) {
    SchemaColumnList previous = SchemaCatalogue.Columns(txn.database(), kMarkTable);
    std::erase(previous, u"run");
    if (CheckTableSchemaOutcome(kMarkTable, txn.db(), txn.database(), previous) != TableCheck::kPassed)
        return;
    const std::string column = std::string(kRunColumn) + " AFTER `kind`";
    if (!txn.db().AddColumn({.table = "`open_upload`", .createDefinition = column.c_str()})) {
        txn.Log("数据库表%s.open_upload增加字段run异常失败...", txn.database());
        txn.Reconnect();
        return;
    }
    txn.Log("数据库表%s.open_upload为上一版本的结构,已按程序的定义增加字段run...", txn.database());
}

// Makes the mark table where it is missing, then checks it: a table of another shape stays as it
// is, and fails with the schema check's line. At a start, one of the previous release's shape is
// brought to this one's first.
TableCheck MakeAndCheckMarkTable(SqlTransaction& txn, bool atStart) {
    bool made = false;
    if (!MakeMarkTable(txn, made)) return TableCheck::kConnectionFailed;
    if (atStart && !made) BringPreviousShapeForward(txn);
    const TableCheck check = txn.CheckTableOutcome(kMarkTable);
    if (check == TableCheck::kPassed && made) txn.Log("数据库表open_upload不存在,已按程序的定义创建...");
    return check;
}

}  // namespace

const char* FirstRowTable(UploadKind kind) { return kind == UploadKind::kGis ? "gishistory" : "history"; }

SqlTransaction OpenUploadTxn(UploadKind kind, const char* tag) {
    if (kind == UploadKind::kRx9) return SqlTransaction(g_dbSite, ReconnectSiteDb, "site", tag);
    return SqlTransaction(g_dbZol, ReconnectZolDb, "zol", tag);
}

std::string OpenUploadTableDefinition() {
    return std::string("(`token` BIGINT UNSIGNED NOT NULL,`kind` TINYINT NOT NULL,") + kRunColumn +
           ",`conn_id` BIGINT UNSIGNED NOT NULL,"
           "`floor_id` BIGINT NOT NULL,`hist_id` BIGINT NOT NULL DEFAULT 0,`test_datetime` VARCHAR(32) NULL,"
           "`wrk_id` BIGINT NULL,`autotest_id` BIGINT NULL,`user` VARCHAR(64) NULL,`dev_id` BIGINT NULL,"
           "PRIMARY KEY (`token`)) ENGINE=InnoDB";
}

TableCheck CheckMarkTable(SqlTransaction& txn) {
    const TableCheck first = CheckTableSchemaOutcome(kMarkTable, txn.db(), txn.database(),
                                                     SchemaCatalogue.Columns(txn.database(), kMarkTable));
    if (first != TableCheck::kMismatch) {
        if (first == TableCheck::kConnectionFailed)
            txn.Log(kSchemaConnectionFailedText, txn.database(), kMarkTable);
        return first;
    }
    return MakeAndCheckMarkTable(txn, false);
}

TableCheck MakeMarkTableAtStart(SqlTransaction& txn) { return MakeAndCheckMarkTable(txn, true); }

std::string OpenUploadCovers(UploadKind kind, const char* row) {
    const std::string r = row;
    std::string key = r + ".`dev_id`=m.`dev_id` and " + r + ".`test_datetime`=m.`test_datetime`";
    if (kind != UploadKind::kGis) {
        key += " and " + r + ".`wrk_id`=m.`wrk_id` and " + r + ".`autotest_id`=m.`autotest_id` and " + r +
               ".`user`=m.`user`";
    }
    return "m.`kind`='" + N(static_cast<int>(kind)) + "' and (m.`hist_id`=" + r +
           ".`id` or (m.`hist_id`=0 and " + r + ".`id`>m.`floor_id` and " + key + "))";
}

bool ReadOpenUploadMarks(SqlTransaction& txn, UploadKind database, std::vector<OpenUploadMark>& marks) {
    if (CheckMarkTable(txn) != TableCheck::kPassed) return false;
    std::vector<std::vector<std::string>> rows;
    const TxnResult found =
        txn.ReadRows(kMarkTable, "`token`,`kind`,`run`,`conn_id`", "", {20, 4, 20, 20}, rows);
    if (found == TxnResult::kFailed) return false;
    for (const std::vector<std::string>& row : rows) {
        const int kind = std::atoi(row[1].c_str());
        // Each database holds the marks of its own kinds only.
        const bool here = database == UploadKind::kRx9 ? kind == static_cast<int>(UploadKind::kRx9)
                                                       : kind == static_cast<int>(UploadKind::kCsv) ||
                                                             kind == static_cast<int>(UploadKind::kGis);
        if (!here) continue;
        marks.push_back(
            {static_cast<UploadKind>(kind),
             std::strtoull(row[0].c_str(), nullptr, 10),
             {std::strtoull(row[2].c_str(), nullptr, 10), std::strtoul(row[3].c_str(), nullptr, 10)}});
    }
    return true;
}

bool InsertOpenUploadMark(SqlTransaction& txn, std::uint64_t token, UploadKind kind, std::int64_t floor,
                          const std::string& keyValues) {
    return txn.Insert(kMarkTable, kMarkColumns,
                      std::string("'") + U(token) + "','" + N(static_cast<int>(kind)) + "','" + U(ThisRun()) +
                          "',CONNECTION_ID(),'" + N(floor) + "','0'," + keyValues);
}

bool SetOpenUploadMarkRow(SqlTransaction& txn, std::uint64_t token, std::int64_t id) {
    return txn.Update(kMarkTable, "`hist_id`='" + N(id) + "'", "`token`='" + U(token) + "'");
}

TxnResult CloseOpenUploadMark(SqlTransaction& txn, std::uint64_t token) {
    if (CheckMarkTable(txn) != TableCheck::kPassed) return TxnResult::kFailed;
    return DoneOrFailed(txn.Delete("open_upload", "`token`='" + U(token) + "'"));
}

TxnResult ReadMarkedRows(SqlTransaction& txn, UploadKind kind, std::uint64_t token, std::vector<int>& ids) {
    ids.clear();
    if (CheckMarkTable(txn) != TableCheck::kPassed || !txn.CheckTable(FirstRowTable(kind)))
        return TxnResult::kFailed;
    const std::string tables = std::string("`") + FirstRowTable(kind) + "` h join `open_upload` m";
    std::vector<std::vector<std::string>> rows;
    const TxnResult found =
        txn.ReadRows(tables.c_str(), "h.`id`",
                     "m.`token`='" + U(token) + "' and " + OpenUploadCovers(kind, "h"), {20}, rows);
    if (found == TxnResult::kFailed) return found;
    for (const std::vector<std::string>& row : rows) {
        const long long id = std::atoll(row[0].c_str());
        // A row the service could not have stored under its id (int) is none of its uploads.
        if (id > 0 && id <= INT32_MAX) ids.push_back(static_cast<int>(id));
    }
    return TxnResult::kDone;
}
