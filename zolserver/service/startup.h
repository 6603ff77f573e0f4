// The start-up thread: brings the service's subsystems up once, in order, after the main loop
// has started.
#pragma once

#include "core/db_connections.h"

class CNetWork_KP;

void StartupThreadProc();

enum class StartupOutcome {
    kStarted,              // the closing line reported no problem
    kStartedWithProblems,  // the service runs; the log says what failed (a listener may be closed)
    kFailed,               // the service cannot work (it knows no command): it is to end
};

// The start-up with its database waits given: what StartupThreadProc runs with the service's
// policy (a retry every second, without limit). StartupThreadProc then ends a failed start, and
// tries the listeners that did not open again every second until they do.
StartupOutcome RunStartupSequence(const DbRetryPolicy& policy);

// The four listener endpoints, in the order of their kinds; they live as long as the process.
extern CNetWork_KP* g_listenerEndpoints[4];
