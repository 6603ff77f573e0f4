#include "dataservice/open_uploads.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <random>

#include "core/db_connections.h"
#include "core/log.h"
#include "core/lost_sessions.h"
#include "core/run_identity.h"
#include "core/schema_catalogue.h"
#include "platform/codepage.h"

namespace {

constexpr const char* kMarkTable = "open_upload";
// The column by which a mark names its run; the previous release's table lacked it.
constexpr const char* kRunColumn = "`run` BIGINT UNSIGNED NOT NULL";
constexpr const char* kMarkColumns =
    "`token`,`kind`,`run`,`conn_id`,`floor_id`,`hist_id`,`test_datetime`,`wrk_id`,`autotest_id`,`user`,"
    "`dev_id`";

std::string N(std::int64_t v) { return std::to_string(v); }
std::string U(std::uint64_t v) { return std::to_string(v); }

const char* FirstRowTable(UploadKind kind) { return kind == UploadKind::kGis ? "gishistory" : "history"; }

// A name for an upload that no other upload, of this run or another, takes.
std::uint64_t NewToken() {
    static std::mutex lock;
    static std::mt19937_64 generator = [] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }();
    std::lock_guard<std::mutex> hold(lock);
    std::uint64_t token = 0;
    while (token == 0) token = generator() & static_cast<std::uint64_t>(INT64_MAX);
    return token;
}

// The largest id of the first-row table of `kind`, 0 when it is empty.
TxnResult ReadFloor(SqlTransaction& txn, UploadKind kind, std::int64_t& floor) {
    std::vector<std::string> row;
    const TxnResult found = txn.ReadRow(FirstRowTable(kind), "MAX(`id`)", "1", {20}, row);
    if (found == TxnResult::kFailed) return found;
    floor = found == TxnResult::kDone ? std::atoll(row[0].c_str()) : 0;
    return TxnResult::kDone;
}

// While it lives, the library does not open a lost connection again on its own: a statement goes
// out on the session the mark names, or fails unsent.
class LibraryReconnectOff {
public:
    explicit LibraryReconnectOff(CDatabase& db) : db_(db) { db_.SetLibraryReconnect(false); }
    ~LibraryReconnectOff() { db_.SetLibraryReconnect(true); }
    LibraryReconnectOff(const LibraryReconnectOff&) = delete;
    LibraryReconnectOff& operator=(const LibraryReconnectOff&) = delete;

private:
    CDatabase& db_;
};

struct Mark {
    UploadKind kind = UploadKind::kCsv;
    std::uint64_t token = 0;
    // The server session its first rows went out on.
    ServerSession session;
};

constexpr const char* kSettleTag = "历史记录上传未完成数据删除";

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

// The marks in the database of `kind`'s connection, each with the kind it names; false when they
// could not be read.
bool ReadMarks(UploadKind database, std::vector<Mark>& marks) {
    SqlTransaction txn = OpenUploadTxn(database, kSettleTag);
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

// Whether run `run` is gone: its lock is free (asked on the connection of `database`). A run
// whose lock is held still runs, here or elsewhere, and its marks are its own to settle. Run 0
// names the marks of the previous release, which held no lock: it is gone, as that release took
// every earlier run to be.
TxnResult RunGone(UploadKind database, std::uint64_t run) {
    if (run == 0) return TxnResult::kDone;
    SqlTransaction txn = OpenUploadTxn(database, kSettleTag);
    std::vector<std::string> row;
    if (txn.ReadRow("dual", ("IS_FREE_LOCK('" + RunLockName(run) + "')").c_str(), "1", {1}, row) !=
        TxnResult::kDone)
        return TxnResult::kFailed;
    return row[0] == "1" ? TxnResult::kDone : TxnResult::kNotFound;
}

enum class Whose { kGoneRuns, kThisRun };

// Removes what the marks of `whose` cover, and the marks: at a start those of the runs that are
// gone, whose sessions are noted as lost first (one may still run a statement of its upload); at
// a stop this run's, whose lost sessions are noted already. False when the marks could not be
// read.
bool RemoveMarkedUploads(Whose whose) {
    platform::CriticalSectionLock hold(g_deviceRequestLock);
    bool read = true;
    std::size_t removed = 0;
    std::size_t kept = 0;
    std::size_t live = 0;
    for (UploadKind database : {UploadKind::kCsv, UploadKind::kRx9}) {
        std::vector<Mark> marks;
        if (!ReadMarks(database, marks)) {
            read = false;
            continue;
        }
        // The marks to settle, their sessions noted first: a removal ends every noted session
        // that still lives before it removes anything.
        std::vector<Mark> due;
        std::vector<std::uint64_t> gone;
        std::vector<std::uint64_t> running;
        for (const Mark& m : marks) {
            const auto known = [&](const std::vector<std::uint64_t>& runs) {
                return std::find(runs.begin(), runs.end(), m.session.run) != runs.end();
            };
            if (whose == Whose::kThisRun) {
                if (m.session.run == ThisRun()) due.push_back(m);
                continue;
            }
            if (m.session.run == ThisRun()) continue;
            if (!known(gone) && !known(running)) {
                const TxnResult found = RunGone(database, m.session.run);
                if (found == TxnResult::kFailed) {
                    read = false;
                    break;
                }
                (found == TxnResult::kDone ? gone : running).push_back(m.session.run);
            }
            if (known(running)) {
                ++live;
                continue;
            }
            NoteLostSession(m.session);
            due.push_back(m);
        }
        for (const Mark& m : due) {
            const UploadRemoval removal{.kind = m.kind,
                                        .historyId = 0,
                                        .token = m.token,
                                        .where = {},
                                        .coversByKey = true,
                                        .ccmtsRows = {}};
            if (RemoveUploadOrKeep(removal) == TxnResult::kDone) {
                ++removed;
            } else {
                ++kept;
            }
        }
    }
    if (removed != 0 || kept != 0) {
        WriteTaggedLog(kSettleTag, "已删除%zu个未完成的历史记录上传的数据,%zu个因数据库未应答等待再次删除...",
                       removed, kept);
    }
    if (live != 0)
        WriteTaggedLog(kSettleTag, "%zu个未完成的历史记录上传属于另一个仍在运行的ZolServer服务,不删除...",
                       live);
    return read;
}

}  // namespace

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

TxnResult StoreFirstRow(SqlTransaction& txn, const FirstRowInsert& row, std::int64_t& id,
                        std::uint64_t& token) {
    id = 0;
    token = 0;
    if (CheckMarkTable(txn) != TableCheck::kPassed) return TxnResult::kFailed;
    // A mark without its row's id covers every row of its key above its floor: its removal must
    // be done before a row of that key is stored again, or it would take that row too.
    if (!RunKeptRemovalsOfKey(row.kind, row.where)) {
        txn.Log("同一历史记录上次上传失败后的数据尚未删除,暂不保存...");
        return TxnResult::kFailed;
    }
    std::int64_t floor = 0;
    if (ReadFloor(txn, row.kind, floor) != TxnResult::kDone) return TxnResult::kFailed;
    UploadRemoval removal{.kind = row.kind,
                          .historyId = 0,
                          .token = NewToken(),
                          .where = row.where,
                          .coversByKey = true,
                          .ccmtsRows = {}};
    {
        // The mark and the row go out on the one session the mark names (this run and
        // CONNECTION_ID()), or fail unsent: a statement of them that loses its answer is then
        // ended by that name, by the next start too when this run does not live to do it.
        const LibraryReconnectOff off(txn.db());
        if (!txn.Insert(kMarkTable, kMarkColumns,
                        std::string("'") + U(removal.token) + "','" + N(static_cast<int>(row.kind)) + "','" +
                            U(ThisRun()) + "',CONNECTION_ID(),'" + N(floor) + "','0'," + row.keyValues)) {
            if (InsertOutcomeUnknown(txn)) KeepUploadRemoval(std::move(removal));
            return TxnResult::kFailed;
        }
        if (!row.insert()) {
            // Refused, the row is not there but the mark is; lost, the row may be there too.
            if (InsertOutcomeUnknown(txn)) {
                WriteTaggedLog("历史记录上传失败后删除已保存数据",
                               "数据库未应答历史记录插入语句,该历史记录的数据将在数据库连接恢复后删除...");
                KeepUploadRemoval(std::move(removal));
            } else {
                RemoveUploadOrKeep(std::move(removal));
            }
            return TxnResult::kFailed;
        }
    }
    std::int64_t inserted = 0;
    if (txn.LastInsertId(inserted) != TxnResult::kDone || inserted <= 0 || inserted > INT32_MAX) {
        if (row.noIdLine != nullptr) txn.Log("%s", platform::Utf8ToGbkLossy(row.noIdLine).c_str());
        // The row is stored under an id the service does not know: the mark covers it.
        RemoveUploadOrKeep(std::move(removal));
        return TxnResult::kFailed;
    }
    if (!txn.Update("open_upload", "`hist_id`='" + N(inserted) + "'", "`token`='" + U(removal.token) + "'")) {
        removal.historyId = static_cast<int>(inserted);
        RemoveUploadOrKeep(std::move(removal));
        return TxnResult::kFailed;
    }
    id = inserted;
    token = removal.token;
    return TxnResult::kDone;
}

TxnResult CloseOpenUploadMark(SqlTransaction& txn, std::uint64_t token) {
    if (CheckMarkTable(txn) != TableCheck::kPassed) return TxnResult::kFailed;
    return DoneOrFailed(txn.Delete("open_upload", "`token`='" + U(token) + "'"));
}

TxnResult CompleteUpload(UploadKind kind, std::uint64_t& token) {
    if (token == 0) return TxnResult::kDone;
    SqlTransaction txn = OpenUploadTxn(kind, "历史记录上传完成");
    const TxnResult result = CloseOpenUploadMark(txn, token);
    if (result == TxnResult::kDone) token = 0;
    return result;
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

TableCheck MakeOpenUploadTables() {
    platform::CriticalSectionLock hold(g_deviceRequestLock);
    TableCheck outcome = TableCheck::kPassed;
    for (UploadKind database : {UploadKind::kCsv, UploadKind::kRx9}) {
        SqlTransaction txn = OpenUploadTxn(database, kSettleTag);
        const TableCheck check = MakeAndCheckMarkTable(txn, true);
        if (check == TableCheck::kMismatch || outcome == TableCheck::kPassed) outcome = check;
    }
    return outcome;
}

bool SettleOpenUploadsAtStart() { return RemoveMarkedUploads(Whose::kGoneRuns); }

void SettleOpenUploadsAtStop() { RemoveMarkedUploads(Whose::kThisRun); }
