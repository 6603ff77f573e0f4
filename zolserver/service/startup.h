// The start-up thread: brings the service's subsystems up once, in order, after the main loop
// has started.
#pragma once

#include "core/db_connections.h"

class CNetWork_KP;

void StartupThreadProc();

// The start-up with its database waits given: what StartupThreadProc runs with the service's
// policy (a retry every second, without limit). True when the closing line reported no problem.
bool RunStartupSequence(const DbRetryPolicy& policy);

// The four listener endpoints, in the order of their kinds; they live as long as the process.
extern CNetWork_KP* g_listenerEndpoints[4];
