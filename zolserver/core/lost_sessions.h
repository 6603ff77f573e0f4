// The server sessions on which a statement went out and its answer never came (the connection
// broke, or the read limit gave up): the server may still run that statement, and a statement
// that waits for a lock goes on waiting after its client has gone. Whatever is to be undone
// after such a loss is undone only once those sessions are gone from the server.
#pragma once

#include <cstddef>
#include <vector>

class CDatabase;

// Notes session `id` (0 is no session); each id once.
void NoteLostSession(unsigned long id);
// The noted sessions, oldest first.
std::vector<unsigned long> LostSessions();

// Ends every noted session that the server still lists as the account's (KILL), and waits until
// none of them is in its process list any more, up to the environment's session-end wait: true
// when no noted session is left. A session found gone is forgotten. Runs its statements on
// `live`, whose lock the caller holds; its own session is never ended.
bool EndLostSessions(CDatabase& live);

// Forgets them all (a test's clean start).
void ForgetLostSessions();
