#include "dataservice/kept_upload_removals.h"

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

void Keep(UploadRemoval removal) {
    KeptRemovals& kept = Kept();
    std::lock_guard<std::mutex> hold(kept.lock);
    if (removal.kind != UploadKind::kCcmts) {
        for (const UploadRemoval& r : kept.order) {
            if (r.kind == removal.kind && r.historyId == removal.historyId) return;
        }
    }
    if (kept.order.empty()) kept.due = Clock::now() + RetryInterval();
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

}  // namespace

TxnResult RemoveUploadOrKeep(UploadRemoval removal) {
    platform::CriticalSectionLock hold(g_deviceRequestLock);
    const TxnResult result = Remove(removal);
    if (result == TxnResult::kDone) return result;
    Keep(std::move(removal));
    return TxnResult::kFailed;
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
    const std::vector<int> kept = KeptUploadRemovalIds(kind);
    // Nothing kept: the one-row check it always was.
    if (kept.empty()) return txn.FindRow("history", where);
    std::vector<std::vector<std::string>> rows;
    const TxnResult found = txn.ReadRows("history", "`id`", where, {20}, rows);
    if (found != TxnResult::kDone) return found;
    for (const std::vector<std::string>& row : rows) {
        const int id = std::atoi(row[0].c_str());
        if (std::find(kept.begin(), kept.end(), id) == kept.end()) return TxnResult::kDone;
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
