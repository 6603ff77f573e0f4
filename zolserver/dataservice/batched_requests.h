// The requests that the main thread serves in batches (dataservice/main_batch.h): set-top-box
// registrations and MAC addresses, the KT310 registration and attribute requests (codes 7 to 15),
// alarm blocks and a departed device's offline mark. Each is taken (its connection held), checked
// (its text, its card type), its statements run, and answered once its batch is over.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "connections/connection_busy.h"
#include "dataservice/stb_alarm_storage.h"
#include "dataservice/stb_registration.h"
#include "dataservice/txn_result.h"
#include "platform/thread_queue.h"

enum class BatchedKind {
    kNone,  // not served in a batch
    kStbRegistration,
    kStbMac,
    kKt310Registration,
    kStbAlarm,
    kOfflineMark,
};

// How `message` is served: kNone for every message that is not one of the kinds above, and for
// an offline mark while marks the database did not take wait (they are written first, as alone).
BatchedKind BatchedKindOf(const platform::ThreadMessage& message);
// The connection that a message of those kinds works for, as one number (KT310s and boxes
// apart); 0 for an offline mark, posted after its connection ended.
std::uint64_t BatchedConnectionOf(const platform::ThreadMessage& message);

// One request of a batch, from its message to its answer.
struct BatchedRequest {
    // The message holds the count of its connection's requests in flight; it goes last, after
    // the answer and the busy flag.
    platform::ThreadMessage message;
    std::unique_ptr<ConnectionHold> hold;
    BatchedKind kind = BatchedKind::kNone;
    int n = 0;  // the connection's number (none for an offline mark)
    // What its checks found: a box's registration; a MAC address (serial, address); the
    // serial of an offline mark; an alarm block is the message's payload.
    StbRegistrationEntry registration;
    StbAlarmEntry alarm;
    // What a KT310 request learns into the connection's record, as it was before: its rows undone,
    // the record may not keep ids of rows that are gone.
    std::int64_t deviceId = 0;
    std::int32_t externId = 0;
    std::string deviceType;
    // Its statements went through: its answer waits for its transaction's end.
    bool stored = false;
    bool finished = false;
};

// Takes the request into the batch with its connection's busy flag. False when its connection has
// ended since it was posted: dropped, with its line.
bool TakeBatchedRequest(BatchedRequest& r);
// The checks before its statements: its text, the card type its serial carries (read once a
// batch, and again after an answer of the batch went out). False when one failed: it is
// answered already.
bool PrepareBatchedRequest(BatchedRequest& r);
// Its statements, one request alone, as when served alone.
TxnResult RunBatchedRequest(BatchedRequest& r);
// Whether requests of its kind run as statements for many (box registrations, alarm blocks).
bool RunsWithMany(const BatchedRequest& r);
// The statements for many of `group[from..]`, requests of one such kind: how far they came. Each
// request they took has its result in ResultOfMany.
ManyRowsOutcome RunBatchedRequests(const std::vector<BatchedRequest*>& group, std::size_t from);
TxnResult ResultOfMany(const BatchedRequest& r);
// Whether it writes to stb (alarm blocks) rather than zol.
bool WritesToStb(const BatchedRequest& r);
// How a request ended.
enum class RequestEnd {
    kStored,             // its transaction committed
    kRefused,            // a check failed before its statements (its line written)
    kFailed,             // one of its statements failed; they are undone
    kTransactionFailed,  // its transaction broke or its COMMIT failed: nothing of it is kept
};
// Its answer: "#111" when stored; otherwise its failure's line, what its command recorded taken
// back, and "#110" (an offline mark is kept to be written later). A session that ends meanwhile
// waits for the busy flag, as for a request served alone; the flag and the request's count in
// flight go with the answer.
void FinishBatchedRequest(BatchedRequest& r, RequestEnd end);

// The card-type checks made so far are forgotten (at a batch's end, and when one of its answers
// goes out early): the next check reads them again.
void ForgetBatchCardTypes();
