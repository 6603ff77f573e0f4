// The main thread's batches. The requests that a reconnect storm and a fleet's alarms are made of
// (dataservice/batched_requests.h) are served in batches: the same thread runs every statement,
// in the order the requests came, inside one transaction per connection it writes through (zol,
// stb), a savepoint before each request; a batch closes after the environment's most requests,
// once it has been open its longest time, or at once when the queue holds no request of its
// kinds, so that a lone request is answered as soon as before; a connection's second request
// waits for the next batch, so each connection hears its answers in order. A "#111" goes out only once the
// batch's transaction committed; a request that fails is undone alone and answered "#110" at
// once; a transaction that breaks (a lost connection, a read that ran out of time, a COMMIT
// whose answer was lost) answers each of its requests "#110", and its lost statements are
// settled before its connection takes another. Box registrations and alarm blocks that follow
// each other run as statements for many, with the series' results.
#pragma once

#include "platform/thread_queue.h"

// Whether `message` is served in a batch.
bool ServedInBatches(const platform::ThreadMessage& message);

// Serves `first`, a message served in batches, in a batch of its own, or (`fromQueue`) with the
// messages of those kinds that follow it in the calling thread's queue; the first message that
// may not join (another kind, or a second of a connection in the batch) stays queued.
void ServeBatch(platform::ThreadMessage&& first, bool fromQueue);
