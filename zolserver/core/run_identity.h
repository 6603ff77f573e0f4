// The run: one start of the service, named by a number no other run takes, and the named locks
// of the database server by which its sessions are known beyond their numbers. The server numbers
// its sessions from 1 again after a restart, so a number alone may name another client's session;
// every connection of the service holds the lock SessionLockName(its run, its number) from its
// connect (and the library's own reconnect) to its end, and a session is ended only as the holder
// of that lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// This process's run, drawn once at random (never 0).
std::uint64_t ThisRun();

// A server session of some run: the run that opened it and the server's number for it.
struct ServerSession {
    std::uint64_t run = 0;
    unsigned long id = 0;
    bool operator==(const ServerSession&) const = default;
};

// The lock a session of `run` holds while it lives.
std::string SessionLockName(std::uint64_t run, unsigned long id);
// The lock a run holds, on its lock connection, for as long as it runs.
std::string RunLockName(std::uint64_t run);
// The statement a connection of this run sends first (on every connect): it takes the session's
// lock, its name made on the server from the session's own number.
std::string SessionLockStatement();

// Whether the service's own connections are to refuse their statements, as while the server is
// away: the run's lock connection broke and the run has not taken its lock again yet, or the
// lock's lease has run out. The server lets the lock go once it has heard nothing on the lock
// connection for its idle limit, which the run cannot see when that connection goes silent while
// the others still work: the run writes only within a lease shorter than that limit, counted from
// the last statement of the lock connection that was answered, so that it has stopped before
// another run can take its database.
bool RunLockLost();
void SetRunLockLost(bool lost);
// The lock was held as of `sent` (when the answered statement went out): writes are allowed until
// `sent` + `lease`. No lease (the start, a test without a run lock) allows them without limit.
void RenewRunLockLease(std::chrono::steady_clock::time_point sent, std::chrono::milliseconds lease);
void EndRunLockLease();
