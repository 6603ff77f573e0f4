#include "core/lost_sessions.h"

#include <algorithm>
#include <mutex>

namespace {

struct Noted {
    std::mutex lock;
    std::vector<ServerSession> sessions;
};

Noted& Sessions() {
    static Noted noted;
    return noted;
}

}  // namespace

void NoteLostSession(const ServerSession& session) {
    if (session.id == 0) return;
    Noted& noted = Sessions();
    std::lock_guard<std::mutex> hold(noted.lock);
    if (std::find(noted.sessions.begin(), noted.sessions.end(), session) == noted.sessions.end())
        noted.sessions.push_back(session);
}

std::vector<ServerSession> LostSessions() {
    Noted& noted = Sessions();
    std::lock_guard<std::mutex> hold(noted.lock);
    return noted.sessions;
}

void ForgetLostSessions(const std::vector<ServerSession>& gone) {
    Noted& noted = Sessions();
    std::lock_guard<std::mutex> hold(noted.lock);
    std::erase_if(noted.sessions, [&](const ServerSession& s) {
        return std::find(gone.begin(), gone.end(), s) != gone.end();
    });
}

void ForgetLostSessions() {
    Noted& noted = Sessions();
    std::lock_guard<std::mutex> hold(noted.lock);
    noted.sessions.clear();
}
