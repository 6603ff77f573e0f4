#include "dataservice/kept_upload_removals.h"

#include <errmsg.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "core/db_connections.h"
#include "core/log.h"
#include "core/lost_sessions.h"
#include "dataservice/ccmts_history_requests.h"
#include "dataservice/csv_history_requests.h"
#include "dataservice/gis_history_requests.h"
#include "dataservice/open_upload_marks.h"
#include "dataservice/rx9_history_requests.h"
#include "platform/environment.h"

namespace {

using Clock = std::chrono::steady_clock;

struct KeptRemovals {
    // The list is read by the duplicate checks on the receive threads too; the removals
    // themselves run under g_deviceRequestLock, which is taken before this one, never after.
    std::mutex lock;
    std::deque<UploadRemoval> order;  // oldest first
    Clock::time_point due{};
};

KeptRemovals& Kept() {
    static KeptRemovals kept;
    return kept;
}

Clock::duration RetryInterval() {
    return std::chrono::milliseconds(platform::CurrentEnvironment()->uploads.removalRetryMs);
}

// The same upload: its history id, or its mark.
bool SameUpload(const UploadRemoval& a, const UploadRemoval& b) {
    if (a.kind != b.kind || a.kind == UploadKind::kCcmts) return false;
    return (a.token != 0 && a.token == b.token) || (a.historyId != 0 && a.historyId == b.historyId);
}

TxnResult RemoveRowsOf(UploadKind kind, int historyId) {
    switch (kind) {
        case UploadKind::kCsv:
            return RemoveCsvHistoryRows(historyId);
        case UploadKind::kRx9:
            return RemoveRx9HistoryRows(historyId);
        case UploadKind::kGis:
            return RemoveGisHistoryRows(historyId);
        case UploadKind::kCcmts:
            break;
    }
    return TxnResult::kFailed;
}

// The rows of the upload (by its id, or those its mark covers when the id was never learnt), then
// its mark: the mark goes last, so that a removal that stops half-way still names what is left.
TxnResult RemoveMarked(const UploadRemoval& removal) {
    SqlTransaction txn = OpenUploadTxn(removal.kind, "历史记录上传失败后删除已保存数据");
    // A lost statement that the server still runs could store its part after the removal.
    if (!EndLostSessions(txn.db())) {
        txn.Reconnect();
        return TxnResult::kFailed;
    }
    std::vector<int> ids;
    if (removal.historyId != 0) {
        ids.push_back(removal.historyId);
    } else if (removal.token != 0 &&
               ReadMarkedRows(txn, removal.kind, removal.token, ids) == TxnResult::kFailed) {
        return TxnResult::kFailed;
    }
    for (int id : ids) {
        if (RemoveRowsOf(removal.kind, id) != TxnResult::kDone) return TxnResult::kFailed;
    }
    return removal.token != 0 ? CloseOpenUploadMark(txn, removal.token) : TxnResult::kDone;
}

TxnResult Remove(UploadRemoval& removal) {
    if (removal.kind == UploadKind::kCcmts) return RemoveCcmtsRows(removal.ccmtsRows);
    return RemoveMarked(removal);
}

bool CountsAsStored(const KeptRemovals& kept, UploadKind kind, int id) {
    return std::none_of(kept.order.begin(), kept.order.end(),
                        [&](const UploadRemoval& r) { return r.kind == kind && r.historyId == id; });
}

// Whether a new first row of `where` must wait for `r`: its mark may cover the rows of that key.
bool CoversKey(const UploadRemoval& r, UploadKind kind, const std::string& where) {
    return r.kind == kind && r.token != 0 && r.coversByKey && (r.where.empty() || r.where == where);
}

}  // namespace

void KeepUploadRemoval(UploadRemoval removal) {
    KeptRemovals& kept = Kept();
    std::lock_guard<std::mutex> hold(kept.lock);
    for (UploadRemoval& r : kept.order) {
        if (!SameUpload(r, removal)) continue;
        // What the later one knows more: the id, the mark.
        if (r.historyId == 0) r.historyId = removal.historyId;
        if (r.token == 0) r.token = removal.token;
        if (r.where.empty()) r.where = removal.where;
        r.coversByKey = r.coversByKey || removal.coversByKey;
        return;
    }
    if (kept.order.empty()) kept.due = Clock::now() + RetryInterval();
    kept.order.push_back(std::move(removal));
}

TxnResult RemoveUploadOrKeep(UploadRemoval removal) {
    platform::CriticalSectionLock hold(g_deviceRequestLock);
    const TxnResult result = Remove(removal);
    if (result == TxnResult::kDone) return result;
    KeepUploadRemoval(std::move(removal));
    return TxnResult::kFailed;
}

TxnResult RemoveRecordedUpload(UploadKind kind, int& historyId, std::uint64_t& token) {
    if (historyId == 0 && token == 0) return TxnResult::kDone;
    // The mark holds the row's id: it covers nothing else.
    const TxnResult result = RemoveUploadOrKeep({.kind = kind,
                                                 .historyId = historyId,
                                                 .token = token,
                                                 .where = {},
                                                 .coversByKey = false,
                                                 .ccmtsRows = {}});
    historyId = 0;
    token = 0;
    return result;
}

bool RunKeptRemovalsOfKey(UploadKind kind, const std::string& where) {
    platform::CriticalSectionLock hold(g_deviceRequestLock);
    KeptRemovals& kept = Kept();
    std::vector<UploadRemoval> due;
    {
        std::lock_guard<std::mutex> list(kept.lock);
        for (const UploadRemoval& r : kept.order) {
            if (CoversKey(r, kind, where)) due.push_back(r);
        }
    }
    bool left = false;
    for (UploadRemoval& r : due) {
        if (Remove(r) != TxnResult::kDone) {
            left = true;
            continue;
        }
        std::lock_guard<std::mutex> list(kept.lock);
        std::erase_if(kept.order, [&](const UploadRemoval& k) { return SameUpload(k, r); });
    }
    return !left;
}

bool InsertOutcomeUnknown(const SqlTransaction& txn) {
    // CR_SERVER_GONE_ERROR is no unknown outcome: the library gives it when the statement could
    // not be written (and for a statement refused while the server is away), so the server never
    // ran it. A lost answer or a read past the time limit is CR_SERVER_LOST.
    const unsigned error = txn.LastError();
    return error == CR_SERVER_LOST || error == CR_SERVER_LOST_EXTENDED;
}

TxnResult FindStoredUpload(SqlTransaction& txn, UploadKind kind, const std::string& where) {
    if (CheckMarkTable(txn) != TableCheck::kPassed) return TxnResult::kFailed;
    std::vector<std::vector<std::string>> rows;
    const TxnResult found = txn.ReadRows("history", "`id`",
                                         where + " and not exists (select 1 from `open_upload` m where " +
                                             OpenUploadCovers(kind, "`history`") + ")",
                                         {20}, rows);
    if (found != TxnResult::kDone) return found;
    KeptRemovals& kept = Kept();
    std::lock_guard<std::mutex> hold(kept.lock);
    for (const std::vector<std::string>& row : rows) {
        if (CountsAsStored(kept, kind, std::atoi(row[0].c_str()))) return TxnResult::kDone;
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
    if (removed != 0) {
        WriteTaggedLog("历史记录上传失败后删除已保存数据",
                       "数据库连接恢复,已删除数据库断开期间上传失败的%zu条历史记录的数据...", removed);
    }
    std::lock_guard<std::mutex> list(kept.lock);
    return kept.order.empty();
}

std::optional<std::chrono::milliseconds> KeptUploadRemovalsWait() {
    KeptRemovals& kept = Kept();
    std::lock_guard<std::mutex> hold(kept.lock);
    if (kept.order.empty()) return std::nullopt;
    const Clock::duration left = kept.due - Clock::now();
    if (left <= Clock::duration::zero()) return std::chrono::milliseconds(0);
    return std::chrono::ceil<std::chrono::milliseconds>(left);
}

void RunKeptUploadRemovalsWhenDue() {
    KeptRemovals& kept = Kept();
    {
        std::lock_guard<std::mutex> hold(kept.lock);
        if (kept.order.empty() || Clock::now() < kept.due) return;
    }
    RunKeptUploadRemovals();
    std::lock_guard<std::mutex> hold(kept.lock);
    kept.due = Clock::now() + RetryInterval();
}

std::size_t KeptUploadRemovalCount() {
    KeptRemovals& kept = Kept();
    std::lock_guard<std::mutex> hold(kept.lock);
    return kept.order.size();
}

void ForgetKeptUploadRemovals() {
    KeptRemovals& kept = Kept();
    std::lock_guard<std::mutex> hold(kept.lock);
    kept.order.clear();
}
