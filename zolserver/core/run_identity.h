// The run: one start of the service, named by a number no other run takes, and the named locks
// of the database server by which its sessions are known beyond their numbers. The server numbers
// its sessions from 1 again after a restart, so a number alone may name another client's session;
// every connection of the service holds the lock SessionLockName(its run, its number) from its
// connect (and the library's own reconnect) to its end, and a session is ended only as the holder
// of that lock.
#pragma once

#include <atomic>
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
// away: the run's lock connection broke and the run has not taken its lock again yet.
bool RunLockLost();
void SetRunLockLost(bool lost);
