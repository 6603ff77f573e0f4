#include "core/lost_sessions.h"

#include <algorithm>
#include <mutex>

namespace {

struct NotedSession {
    ServerSession session;
    std::chrono::steady_clock::time_point sent;
};

struct Noted {
    std::mutex lock;
    std::vector<NotedSession> sessions;
};

Noted& Sessions() {
    static Noted noted;
    return noted;
}

}  // namespace

void NoteLostSession(const ServerSession& session, std::chrono::steady_clock::time_point sent) {
    if (session.id == 0) return;
    Noted& noted = Sessions();
    std::lock_guard<std::mutex> hold(noted.lock);
    const auto known = std::find_if(noted.sessions.begin(), noted.sessions.end(),
                                    [&](const NotedSession& n) { return n.session == session; });
    if (known == noted.sessions.end()) {
        noted.sessions.push_back({session, sent});
    } else {
        known->sent = std::max(known->sent, sent);
    }
}

std::vector<ServerSession> LostSessions() {
    Noted& noted = Sessions();
    std::lock_guard<std::mutex> hold(noted.lock);
    std::vector<ServerSession> sessions;
    for (const NotedSession& n : noted.sessions) sessions.push_back(n.session);
    return sessions;
}

void ForgetLostSessionsSentBefore(std::chrono::steady_clock::time_point time) {
    Noted& noted = Sessions();
    std::lock_guard<std::mutex> hold(noted.lock);
    std::erase_if(noted.sessions, [&](const NotedSession& n) { return n.sent < time; });
}

void ForgetLostSessions(const std::vector<ServerSession>& gone) {
    Noted& noted = Sessions();
    std::lock_guard<std::mutex> hold(noted.lock);
    std::erase_if(noted.sessions, [&](const NotedSession& n) {
        return std::find(gone.begin(), gone.end(), n.session) != gone.end();
    });
}

void ForgetLostSessions() {
    Noted& noted = Sessions();
    std::lock_guard<std::mutex> hold(noted.lock);
    noted.sessions.clear();
}
