#include "dataservice/kept_upload_removals.h"

#include <errmsg.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "core/db_connections.h"
#include "core/log.h"
#include "dataservice/ccmts_history_requests.h"
#include "dataservice/csv_history_requests.h"
#include "dataservice/gis_history_requests.h"
#include "dataservice/rx9_history_requests.h"
#include "platform/environment.h"

namespace {

using Clock = std::chrono::steady_clock;

// A first row whose insert lost its answer, known only by its upload's key.
struct LostInsert {
    UploadKind kind = UploadKind::kCsv;
    std::string where;
    std::int64_t above = 0;
    std::vector<int> spared;  // rows stored under the key since, with their ids known
};

struct KeptRemovals {
    // The lists are read by the duplicate checks on the receive threads too; the removals
    // themselves run under g_deviceRequestLock, which is taken before this one, never after.
    std::mutex lock;
    std::deque<UploadRemoval> order;  // oldest first
    std::deque<LostInsert> lost;      // oldest first
    Clock::time_point due{};
};

KeptRemovals& Kept() {
    static KeptRemovals kept;
    return kept;
}

Clock::duration RetryInterval() {
    return std::chrono::milliseconds(platform::CurrentEnvironment()->uploads.removalRetryMs);
}

void Keep(UploadRemoval removal) {
    KeptRemovals& kept = Kept();
    std::lock_guard<std::mutex> hold(kept.lock);
    if (removal.kind != UploadKind::kCcmts) {
        for (const UploadRemoval& r : kept.order) {
            if (r.kind == removal.kind && r.historyId == removal.historyId) return;
        }
    }
    if (kept.order.empty() && kept.lost.empty()) kept.due = Clock::now() + RetryInterval();
    kept.order.push_back(std::move(removal));
}

TxnResult Remove(UploadRemoval& removal) {
    switch (removal.kind) {
        case UploadKind::kCsv:
            return RemoveCsvHistoryRows(removal.historyId);
        case UploadKind::kRx9:
            return RemoveRx9HistoryRows(removal.historyId);
        case UploadKind::kGis:
            return RemoveGisHistoryRows(removal.historyId);
        case UploadKind::kCcmts:
            return RemoveCcmtsRows(removal.ccmtsRows);
    }
    return TxnResult::kFailed;
}

std::string N(std::int64_t v) { return std::to_string(v); }

const char* FirstRowTable(UploadKind kind) { return kind == UploadKind::kGis ? "gishistory" : "history"; }

SqlTransaction FirstRowTxn(UploadKind kind) {
    if (kind == UploadKind::kRx9)
        return SqlTransaction(g_dbSite, ReconnectSiteDb, "site", "RX9设备自动测试历史数据删除内容");
    return SqlTransaction(g_dbZol, ReconnectZolDb, "zol",
                          kind == UploadKind::kGis ? "KT310设备自动测试历史数据GIS删除内容"
                                                   : "KT310设备自动测试历史数据删除内容");
}

// The rows the lost insert may have stored: those of its key above the table's last id before
// it, less the ones the service stored since. Nothing older is touched, whatever its state.
TxnResult RemoveLost(const LostInsert& lost) {
    SqlTransaction txn = FirstRowTxn(lost.kind);
    std::vector<std::vector<std::string>> rows;
    const TxnResult found = txn.ReadRows(FirstRowTable(lost.kind), "`id`",
                                         lost.where + " and `id`>'" + N(lost.above) + "'", {20}, rows);
    if (found == TxnResult::kNotFound) return TxnResult::kDone;
    if (found != TxnResult::kDone) return found;
    for (const std::vector<std::string>& row : rows) {
        const int id = std::atoi(row[0].c_str());
        if (id <= 0 || std::find(lost.spared.begin(), lost.spared.end(), id) != lost.spared.end()) continue;
        UploadRemoval removal{.kind = lost.kind, .historyId = id, .ccmtsRows = {}};
        if (Remove(removal) != TxnResult::kDone) return TxnResult::kFailed;
    }
    return TxnResult::kDone;
}

// Whether row `id` under `where` is a stored upload as far as the kept removals know.
bool CountsAsStored(const KeptRemovals& kept, UploadKind kind, const std::string& where, int id) {
    for (const UploadRemoval& r : kept.order) {
        if (r.kind == kind && r.historyId == id) return false;
    }
    for (const LostInsert& l : kept.lost) {
        if (l.kind != kind || l.where != where || id <= l.above) continue;
        return std::find(l.spared.begin(), l.spared.end(), id) != l.spared.end();
    }
    return true;
}

}  // namespace

TxnResult RemoveUploadOrKeep(UploadRemoval removal) {
    platform::CriticalSectionLock hold(g_deviceRequestLock);
    const TxnResult result = Remove(removal);
    if (result == TxnResult::kDone) return result;
    Keep(std::move(removal));
    return TxnResult::kFailed;
}

bool InsertOutcomeUnknown(const SqlTransaction& txn) {
    // CR_SERVER_GONE_ERROR is no unknown outcome: the library gives it when the statement could
    // not be written (and for a statement refused while the server is away), so the server never
    // ran it. A lost answer or a read past the time limit is CR_SERVER_LOST.
    const unsigned error = txn.LastError();
    return error == CR_SERVER_LOST || error == CR_SERVER_LOST_EXTENDED;
}

TxnResult ReadFirstRowFloor(SqlTransaction& txn, UploadKind kind, std::int64_t& above) {
    std::vector<std::string> row;
    const TxnResult found = txn.ReadRow(FirstRowTable(kind), "MAX(`id`)", "1", {20}, row);
    if (found == TxnResult::kFailed) return found;
    above = found == TxnResult::kDone ? std::atoll(row[0].c_str()) : 0;
    return TxnResult::kDone;
}

void KeepLostInsertRemoval(UploadKind kind, const std::string& where, std::int64_t above) {
    if (kind == UploadKind::kCcmts) return;
    KeptRemovals& kept = Kept();
    std::lock_guard<std::mutex> hold(kept.lock);
    // A second lost insert under the same key lies above the first one's floor too.
    for (const LostInsert& l : kept.lost) {
        if (l.kind == kind && l.where == where) return;
    }
    if (kept.order.empty() && kept.lost.empty()) kept.due = Clock::now() + RetryInterval();
    kept.lost.push_back({.kind = kind, .where = where, .above = above, .spared = {}});
    WriteTaggedLog("历史记录上传失败后删除已保存数据",
                   "数据库未应答历史记录插入语句,该历史记录的数据将在数据库连接恢复后删除...");
}

void SpareFromLostInsert(UploadKind kind, const std::string& where, int id) {
    KeptRemovals& kept = Kept();
    std::lock_guard<std::mutex> hold(kept.lock);
    for (LostInsert& l : kept.lost) {
        if (l.kind == kind && l.where == where) l.spared.push_back(id);
    }
}

bool IsUploadRemovalKept(UploadKind kind, int historyId) {
    KeptRemovals& kept = Kept();
    std::lock_guard<std::mutex> hold(kept.lock);
    return std::any_of(kept.order.begin(), kept.order.end(),
                       [&](const UploadRemoval& r) { return r.kind == kind && r.historyId == historyId; });
}

std::vector<int> KeptUploadRemovalIds(UploadKind kind) {
    KeptRemovals& kept = Kept();
    std::lock_guard<std::mutex> hold(kept.lock);
    std::vector<int> ids;
    for (const UploadRemoval& r : kept.order) {
        if (r.kind == kind) ids.push_back(r.historyId);
    }
    return ids;
}

TxnResult FindStoredUpload(SqlTransaction& txn, UploadKind kind, const std::string& where) {
    KeptRemovals& kept = Kept();
    bool anyKept = false;
    {
        std::lock_guard<std::mutex> hold(kept.lock);
        anyKept = std::any_of(kept.order.begin(), kept.order.end(),
                              [&](const UploadRemoval& r) { return r.kind == kind; }) ||
                  std::any_of(kept.lost.begin(), kept.lost.end(),
                              [&](const LostInsert& l) { return l.kind == kind && l.where == where; });
    }
    // Nothing kept: the one-row check it always was.
    if (!anyKept) return txn.FindRow("history", where);
    std::vector<std::vector<std::string>> rows;
    const TxnResult found = txn.ReadRows("history", "`id`", where, {20}, rows);
    if (found != TxnResult::kDone) return found;
    std::lock_guard<std::mutex> hold(kept.lock);
    for (const std::vector<std::string>& row : rows) {
        if (CountsAsStored(kept, kind, where, std::atoi(row[0].c_str()))) return TxnResult::kDone;
    }
    return TxnResult::kNotFound;
}

bool RunKeptUploadRemovals() {
    // While the server is away the connections are being made again: a try now would only fail,
    // and log it, every time.
    if (MySqlServerAway()) return false;
    platform::CriticalSectionLock hold(g_deviceRequestLock);
    KeptRemovals& kept = Kept();
    std::size_t removed = 0;
    for (;;) {
        UploadRemoval removal;
        {
            std::lock_guard<std::mutex> list(kept.lock);
            if (kept.order.empty()) break;
            removal = kept.order.front();
        }
        if (Remove(removal) != TxnResult::kDone) break;
        ++removed;
        std::lock_guard<std::mutex> list(kept.lock);
        kept.order.pop_front();
    }
    for (;;) {
        LostInsert lost;
        {
            std::lock_guard<std::mutex> list(kept.lock);
            // The lost inserts wait for the removals before them: the first failure ends the try.
            if (!kept.order.empty() || kept.lost.empty()) break;
            lost = kept.lost.front();
        }
        if (RemoveLost(lost) != TxnResult::kDone) break;
        ++removed;
        std::lock_guard<std::mutex> list(kept.lock);
        kept.lost.pop_front();
    }
    if (removed != 0) {
        WriteTaggedLog("历史记录上传失败后删除已保存数据",
                       "数据库连接恢复,已删除数据库断开期间上传失败的%zu条历史记录的数据...", removed);
    }
    std::lock_guard<std::mutex> list(kept.lock);
    return kept.order.empty() && kept.lost.empty();
}

std::optional<std::chrono::milliseconds> KeptUploadRemovalsWait() {
    KeptRemovals& kept = Kept();
    std::lock_guard<std::mutex> hold(kept.lock);
    if (kept.order.empty() && kept.lost.empty()) return std::nullopt;
    const Clock::duration left = kept.due - Clock::now();
    if (left <= Clock::duration::zero()) return std::chrono::milliseconds(0);
    return std::chrono::ceil<std::chrono::milliseconds>(left);
}

void RunKeptUploadRemovalsWhenDue() {
    KeptRemovals& kept = Kept();
    {
        std::lock_guard<std::mutex> hold(kept.lock);
        if ((kept.order.empty() && kept.lost.empty()) || Clock::now() < kept.due) return;
    }
    RunKeptUploadRemovals();
    std::lock_guard<std::mutex> hold(kept.lock);
    kept.due = Clock::now() + RetryInterval();
}

std::size_t KeptUploadRemovalCount() {
    KeptRemovals& kept = Kept();
    std::lock_guard<std::mutex> hold(kept.lock);
    return kept.order.size() + kept.lost.size();
}

void ForgetKeptUploadRemovals() {
    KeptRemovals& kept = Kept();
    std::lock_guard<std::mutex> hold(kept.lock);
    kept.order.clear();
    kept.lost.clear();
}
