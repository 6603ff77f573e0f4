// The server sessions on which a statement went out and its answer never came (the connection
// broke, or the read limit gave up): the server may still run that statement, and a statement
// that waits for a lock goes on waiting after its client has gone. Whatever is to be undone
// after such a loss is undone only once those sessions are gone from the server.
//
// A session is named by its run and number (ServerSession, core/run_identity.h): CDatabase::Session()
// names the one a connection is on now, an upload's mark the one its first rows went out on. The
// server knows it by the lock of that name, which it holds as long as it lives; a number alone
// may belong to another client once the server has been restarted.
#pragma once

#include <chrono>
#include <vector>

#include "core/run_identity.h"

class CDatabase;

// Notes `session` (id 0 is no session), each once, with the time the statement whose answer it
// lost went out (the latest, when it lost more than one): a server that started after it was not
// the one that ran it.
void NoteLostSession(const ServerSession& session,
                     std::chrono::steady_clock::time_point sent = std::chrono::steady_clock::now());
// The noted sessions, oldest first.
std::vector<ServerSession> LostSessions();

// Ends every noted session that still lives, as the holder of its lock when that holder is a
// session of the service's account (KILL), and waits until each such lock is free, up to the
// environment's session-end wait: true when no noted session is left. A session whose lock is
// free is gone and forgotten, and so is one whose statement went out before the server last
// started: the server numbers its sessions from 1 again, and a later session of the run with
// the same number holds the same lock. Runs its statements on `live`, whose lock the caller
// holds; its own session is never ended.
bool EndLostSessions(CDatabase& live);

// Forgets those of `gone`, which the server no longer runs.
void ForgetLostSessions(const std::vector<ServerSession>& gone);
// Forgets those whose statement went out before `time` (when a server that started later answers).
void ForgetLostSessionsSentBefore(std::chrono::steady_clock::time_point time);
// Forgets them all (a test's clean start).
void ForgetLostSessions();
