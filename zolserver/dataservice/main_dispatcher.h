// The main thread's handler of the program's thread messages.
#pragma once

#include "platform/thread_queue.h"

// Runs the work of one thread message on the main thread; true when the message was one of the
// program's. The message's payload is its own copy and goes with the message. A message served in
// batches (dataservice/main_batch.h) is served in a batch of its own.
bool DispatchMainThreadMessage(const platform::ThreadMessage& message);

// The main loop's dispatch: a message served in batches opens a batch that takes the messages of
// its kinds that follow it in the queue; any other is dispatched as above.
void ServeMainThreadMessage(platform::ThreadMessage&& message);

// Installs what a CSV history upload runs directly on its receive thread (the channel-id map, the
// duplicate check, the spectrum-setting check); the start-up calls it before any listener opens.
void InstallCsvUploadDirectRequests();
