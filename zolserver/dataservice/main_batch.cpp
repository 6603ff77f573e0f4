#include "dataservice/main_batch.h"

#include <chrono>
#include <deque>
#include <unordered_set>
#include <vector>

#include "core/db_connections.h"
#include "dataservice/batch_transaction.h"
#include "dataservice/batched_requests.h"
#include "platform/environment.h"

namespace {

using Clock = std::chrono::steady_clock;

// The most requests that one statement for many stands for.
constexpr std::size_t kGroupMost = 1000;

BatchTransaction& ZolPart() {
    static BatchTransaction part(g_dbZol, "zol", ReconnectZolDb);
    return part;
}

BatchTransaction& StbPart() {
    static BatchTransaction part(g_dbStb, "stb", ReconnectStbDb);
    return part;
}

bool Batched(const platform::ThreadMessage& message) { return BatchedKindOf(message) != BatchedKind::kNone; }

// The connections a batch works for. A connection's second request waits for the next batch:
// its first is answered before it (a "#110" goes out at once, a "#111" at the end), what the
// first's failure takes back is taken back before the second is checked, and a connection's
// busy flag has one holder.
class BatchConnections {
public:
    // Whether `message` may join the batch; its connection is counted in when it may.
    bool Join(const platform::ThreadMessage& message) {
        if (!Batched(message)) return false;
        const std::uint64_t connection = BatchedConnectionOf(message);
        return connection == 0 || seen_.insert(connection).second;
    }

private:
    std::unordered_set<std::uint64_t> seen_;
};

class Batch {
public:
    // The batch holds its connections from its first statement to its end: nothing of another
    // thread may go out inside its transactions. The card types' lock comes first, as always.
    Batch() : config_(g_deviceTypeConfigLock), requests_(g_deviceRequestLock), alarms_(g_stbAlarmLock) {}
    ~Batch() { Close(); }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    std::size_t size() const { return taken_; }

    // Takes, checks and runs the messages, in order.
    void Run(std::vector<platform::ThreadMessage>& messages);
    // Commits what the batch stored and answers its requests.
    void Close();

private:
    BatchTransaction& PartOf(const BatchedRequest& r) { return WritesToStb(r) ? StbPart() : ZolPart(); }
    void RunAlone(BatchedRequest& r);
    void RunAloneFrom(const std::vector<BatchedRequest*>& group, std::size_t from);
    // Requests of one kind that run as statements for many, one after another on one connection.
    void RunGroup(const std::vector<BatchedRequest*>& group);
    // Every request stored in `part`'s transaction, which broke, fails; the connection is made
    // again and what was lost settled.
    void FailTransaction(BatchTransaction& part);
    // The statements for many of a group failed, or could not be started: undone, and the
    // group's requests from `from` on run one by one, to find the one at fault.
    void FallBack(BatchTransaction& part, const std::vector<BatchedRequest*>& group, std::size_t from);

    platform::CriticalSectionLock config_;
    platform::CriticalSectionLock requests_;
    platform::CriticalSectionLock alarms_;
    // Stable while the batch lives: requests are added, never moved.
    std::deque<BatchedRequest> all_;
    std::size_t taken_ = 0;
    bool closed_ = false;
};

void Batch::Run(std::vector<platform::ThreadMessage>& messages) {
    std::vector<BatchedRequest*> zol;
    std::vector<BatchedRequest*> stb;
    for (platform::ThreadMessage& message : messages) {
        ++taken_;
        BatchedRequest& r = all_.emplace_back();
        r.message = std::move(message);
        if (!TakeBatchedRequest(r) || !PrepareBatchedRequest(r)) continue;
        (WritesToStb(r) ? stb : zol).push_back(&r);
    }
    // The two connections' work touches different tables: each runs in its own order.
    std::vector<BatchedRequest*> group;
    for (const std::vector<BatchedRequest*>* sequence : {&zol, &stb}) {
        const std::vector<BatchedRequest*>& in = *sequence;
        for (std::size_t i = 0; i < in.size();) {
            if (!RunsWithMany(*in[i])) {
                RunAlone(*in[i++]);
                continue;
            }
            group.clear();
            const BatchedKind kind = in[i]->kind;
            while (i < in.size() && in[i]->kind == kind && group.size() < kGroupMost)
                group.push_back(in[i++]);
            RunGroup(group);
        }
    }
}

void Batch::RunAlone(BatchedRequest& r) {
    BatchTransaction& part = PartOf(r);
    if (!part.BeforeRequest()) {
        if (part.Open()) {
            FailTransaction(part);
        } else {
            part.Recover();
        }
        FinishBatchedRequest(r, RequestEnd::kFailed);
        return;
    }
    if (RunBatchedRequest(r) == TxnResult::kDone) {
        r.stored = true;
        return;
    }
    const bool undone = !part.Broken() && part.UndoRequest();
    FinishBatchedRequest(r, RequestEnd::kFailed);
    if (!undone) FailTransaction(part);
}

void Batch::RunAloneFrom(const std::vector<BatchedRequest*>& group, std::size_t from) {
    for (std::size_t i = from; i < group.size(); ++i) RunAlone(*group[i]);
}

void Batch::FailTransaction(BatchTransaction& part) {
    for (BatchedRequest& r : all_) {
        if (!r.stored || r.finished || &PartOf(r) != &part) continue;
        r.stored = false;
        FinishBatchedRequest(r, RequestEnd::kTransactionFailed);
    }
    part.Recover();
}

void Batch::FallBack(BatchTransaction& part, const std::vector<BatchedRequest*>& group, std::size_t from) {
    if (part.Broken() || !part.UndoRequest()) {
        for (std::size_t i = from; i < group.size(); ++i)
            FinishBatchedRequest(*group[i], RequestEnd::kTransactionFailed);
        FailTransaction(part);
        return;
    }
    RunAloneFrom(group, from);
}

void Batch::RunGroup(const std::vector<BatchedRequest*>& group) {
    BatchTransaction& part = PartOf(*group.front());
    std::size_t from = 0;
    while (from < group.size()) {
        // One request alone takes fewer statements as it always did.
        if (group.size() - from == 1) {
            RunAlone(*group[from]);
            return;
        }
        if (!part.BeforeRequest()) {
            RunAloneFrom(group, from);
            return;
        }
        const ManyRowsOutcome rows = RunBatchedRequests(group, from);
        if (rows.failed || part.Broken()) {
            FallBack(part, group, from);
            return;
        }
        for (std::size_t i = from; i < from + rows.taken; ++i) {
            BatchedRequest& r = *group[i];
            if (ResultOfMany(r) == TxnResult::kDone) {
                r.stored = true;
            } else {
                FinishBatchedRequest(r, RequestEnd::kFailed);
            }
        }
        from += rows.taken;
        if (rows.restAlone) {
            RunAloneFrom(group, from);
            return;
        }
        // The one it stopped before depends on the rows before it: alone, then the rest again.
        if (from < group.size()) RunAlone(*group[from++]);
    }
}

void Batch::Close() {
    if (closed_) return;
    closed_ = true;
    for (BatchTransaction* part : {&ZolPart(), &StbPart()}) {
        if (!part->Open()) continue;
        const bool committed = part->Commit();
        for (BatchedRequest& r : all_) {
            if (!r.stored || r.finished || &PartOf(r) != part) continue;
            FinishBatchedRequest(r, committed ? RequestEnd::kStored : RequestEnd::kTransactionFailed);
        }
        if (!committed) part->Recover();
    }
    ForgetBatchCardTypes();
}

}  // namespace

bool ServedInBatches(const platform::ThreadMessage& message) { return Batched(message); }

void ServeBatch(platform::ThreadMessage&& first, bool fromQueue) {
    const platform::Environment::MainBatches limits = platform::CurrentEnvironment()->mainBatches;
    const std::size_t most = limits.maxRequests < 1 ? 1 : static_cast<std::size_t>(limits.maxRequests);
    const auto opened = Clock::now();
    Batch batch;
    BatchConnections connections;
    const auto join = [&connections](const platform::ThreadMessage& m) { return connections.Join(m); };
    std::vector<platform::ThreadMessage> messages;
    connections.Join(first);
    messages.push_back(std::move(first));
    if (fromQueue) platform::TakeThreadMessagesWhile(messages, most - 1, join);
    for (;;) {
        batch.Run(messages);
        messages.clear();
        if (!fromQueue || batch.size() >= most ||
            Clock::now() - opened >= std::chrono::milliseconds(limits.openMs))
            break;
        if (platform::TakeThreadMessagesWhile(messages, most - batch.size(), join) == 0) break;
    }
    batch.Close();
}
