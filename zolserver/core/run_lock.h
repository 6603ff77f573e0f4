// One database, one running service: a run holds a named lock of the database server, made from
// the databases it serves, on a connection of its own that lives as long as the run, and beside it
// the lock of its own run (core/run_identity.h), by which the marks of its uploads tell a live run
// from one that is gone. A lock whose session ends (the run crashed, its connection was lost, the
// server restarted) is free again.
#pragma once

#include <functional>
#include <string>

#include "core/db_connections.h"

// The lock of the databases the service serves.
std::string DatabaseLockName();

// The session that holds a lock, as the server reports it: its number and the host (with the
// port) it came from; the host is empty when the server does not show it (another account's
// session, seen without the PROCESS privilege).
struct RunLockHolder {
    unsigned long session = 0;
    std::string host;
};

enum class RunLockOutcome {
    kTaken,   // this run holds its database
    kHeld,    // another live session holds it: `holder`
    kFailed,  // the server could not be asked (the policy's retries ran out)
};

// The start: ends an earlier watch of this process, opens the lock connection (its connect tried
// at the policy's interval, within its limit) and takes the locks. A holder that has just ended
// (a run killed a moment ago) is waited for, up to the environment's run-lock wait.
RunLockOutcome TakeRunLock(const DbRetryPolicy& policy, RunLockHolder& holder);

// From the start on, on a thread of its own: the lock connection is kept alive and watched. When
// it breaks, the service's own connections refuse their statements (RunLockLost) until the locks
// are taken again, tried every second; when another live session has taken the database's lock
// meanwhile, `takenByAnother` is called once with it, and they go on refusing.
void WatchRunLock(std::function<void(const RunLockHolder&)> takenByAnother);

// Ends the watch and closes the lock connection, which lets the locks go (a test's end: the
// service itself holds them until its process ends).
void ReleaseRunLock();

// The holder as a log line names it (system code page).
std::string RunLockHolderText(const RunLockHolder& holder);
