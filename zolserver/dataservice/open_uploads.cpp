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
#include "dataservice/kept_upload_removals.h"
#include "platform/codepage.h"

namespace {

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

constexpr const char* kSettleTag = "历史记录上传未完成数据删除";

// The marks in the database of `database`'s first-row table; false when they could not be read.
bool ReadMarks(UploadKind database, std::vector<OpenUploadMark>& marks) {
    SqlTransaction txn = OpenUploadTxn(database, kSettleTag);
    return ReadOpenUploadMarks(txn, database, marks);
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
        std::vector<OpenUploadMark> marks;
        if (!ReadMarks(database, marks)) {
            read = false;
            continue;
        }
        // The marks to settle, their sessions noted first: a removal ends every noted session
        // that still lives before it removes anything.
        std::vector<OpenUploadMark> due;
        std::vector<std::uint64_t> gone;
        std::vector<std::uint64_t> running;
        for (const OpenUploadMark& m : marks) {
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
        for (const OpenUploadMark& m : due) {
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
        if (!InsertOpenUploadMark(txn, removal.token, row.kind, floor, row.keyValues)) {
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
    if (!SetOpenUploadMarkRow(txn, removal.token, inserted)) {
        removal.historyId = static_cast<int>(inserted);
        RemoveUploadOrKeep(std::move(removal));
        return TxnResult::kFailed;
    }
    id = inserted;
    token = removal.token;
    return TxnResult::kDone;
}

TxnResult CompleteUpload(UploadKind kind, std::uint64_t& token) {
    if (token == 0) return TxnResult::kDone;
    SqlTransaction txn = OpenUploadTxn(kind, "历史记录上传完成");
    const TxnResult result = CloseOpenUploadMark(txn, token);
    if (result == TxnResult::kDone) token = 0;
    return result;
}

TableCheck MakeOpenUploadTables() {
    platform::CriticalSectionLock hold(g_deviceRequestLock);
    TableCheck outcome = TableCheck::kPassed;
    for (UploadKind database : {UploadKind::kCsv, UploadKind::kRx9}) {
        SqlTransaction txn = OpenUploadTxn(database, kSettleTag);
        const TableCheck check = MakeMarkTableAtStart(txn);
        if (check == TableCheck::kMismatch || outcome == TableCheck::kPassed) outcome = check;
    }
    return outcome;
}

bool SettleOpenUploadsAtStart() { return RemoveMarkedUploads(Whose::kGoneRuns); }

void SettleOpenUploadsAtStop() { RemoveMarkedUploads(Whose::kThisRun); }
