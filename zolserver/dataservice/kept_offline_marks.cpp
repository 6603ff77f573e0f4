/*
 * Keeps the serials whose offline mark failed to be stored and writes them in later passes.
 * Failures enter through Keep, and WritePass takes them out again, run before a new mark, on
 * request or when the retry is due. The queue, the set and the due time are one static state
 * without a lock of its own, so all calls must stay on one thread.
 */
#include "dataservice/kept_offline_marks.h"

#include <deque>
#include <unordered_set>

#include "connections/online_serials.h"
#include "core/db_connections.h"
#include "core/log.h"
#include "dataservice/mounted_device_records.h"
#include "platform/codepage.h"
#include "platform/environment.h"

namespace {

using Clock = std::chrono::steady_clock;

// Between calls both containers hold the same serials: the queue gives the order, the set refuses
// duplicates and feeds the claim check.
struct KeptMarks {
    std::deque<std::string> order;  // oldest first
    std::unordered_set<std::string> serials;
    Clock::time_point due{};
};

KeptMarks& Kept() {
    static KeptMarks kept;
    return kept;
}

Clock::duration RetryInterval() {
    return std::chrono::milliseconds(platform::CurrentEnvironment()->offlineMarks.retryMs);
}

void Keep(const std::string& serial) {
    KeptMarks& kept = Kept();
    if (!kept.serials.insert(serial).second) return;
    // Only the first mark starts the interval; later ones do not push the retry back.
    if (kept.order.empty()) kept.due = Clock::now() + RetryInterval();
    kept.order.push_back(serial);
}

// One pass over the kept marks; false when the database did not take them.
bool WritePass() {
    KeptMarks& kept = Kept();
    const std::unordered_set<std::string> claimed = ClaimedSerialsAmong(kept.serials);
    if (claimed.size() == kept.serials.size()) return true;
    platform::CriticalSectionLock hold(g_mountedDeviceLock);
    // The handle may be one that failed: without a fresh one the first statement would only
    // re-establish it, and log that the table could not be read.
    if (!ReconnectMountedDeviceDb()) return false;
    std::deque<std::string> waiting;
    std::size_t written = 0;
    bool taken = true;
    while (!kept.order.empty()) {
        const std::string serial = kept.order.front();
        if (claimed.count(serial) != 0) {
            waiting.push_back(serial);
        } else if (SetDeviceOffline(platform::GbkToUtf16Lossy(serial)) == TxnResult::kFailed) {
            taken = false;
            break;
        } else {
            // Any result but kFailed settles the mark.
            ++written;
            kept.serials.erase(serial);
        }
        kept.order.pop_front();
    }
    // Claimed marks return to the front in their old order: from A, B, C, D with A claimed, B
    // written and C failing, A, C, D remain.
    kept.order.insert(kept.order.begin(), waiting.begin(), waiting.end());
    if (written != 0) {
        WriteTaggedLog("远程连接便携设备离线修改状态位为零(单台设备)",
                       "数据库连接恢复,已补写数据库断开期间离线的%zu台设备的离线状态位...", written);
    }
    return taken;
}

}  // namespace

TxnResult MarkDeviceOffline(const std::string& serial) {
    if (!Kept().order.empty() && !WritePass()) {
        Keep(serial);
        return TxnResult::kFailed;
    }
    const TxnResult result = SetDeviceOffline(platform::GbkToUtf16Lossy(serial));
    if (result == TxnResult::kFailed) Keep(serial);
    return result;
}

bool WriteKeptOfflineMarks() { return Kept().order.empty() || WritePass(); }

void KeepOfflineMark(const std::string& serial) { Keep(serial); }

std::optional<std::chrono::milliseconds> KeptOfflineMarksWait() {
    const KeptMarks& kept = Kept();
    if (kept.order.empty()) return std::nullopt;
    const Clock::duration left = kept.due - Clock::now();
    if (left <= Clock::duration::zero()) return std::chrono::milliseconds(0);
    // Rounded up: 0.4 ms left gives 1 ms, not a 0 that would end the wait before the marks are
    // due.
    return std::chrono::ceil<std::chrono::milliseconds>(left);
}

void WriteKeptOfflineMarksWhenDue() {
    KeptMarks& kept = Kept();
    if (kept.order.empty() || Clock::now() < kept.due) return;
    WritePass();
    // Counted from the end of the pass, whatever its result, so a full interval follows a slow or
    // failed one too.
    kept.due = Clock::now() + RetryInterval();
}

std::size_t KeptOfflineMarkCount() { return Kept().order.size(); }

void ForgetKeptOfflineMarks() {
    KeptMarks& kept = Kept();
    kept.order.clear();
    kept.serials.clear();
}
