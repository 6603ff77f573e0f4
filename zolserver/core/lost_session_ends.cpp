// The end of the lost sessions (core/lost_sessions.h), on a live connection of the service.
#include <mysqld_error.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/database.h"
#include "core/log.h"
#include "core/lost_sessions.h"
#include "platform/environment.h"

namespace {

// The session that holds `session`'s lock now, when it is one of the service's account: its
// number, or 0 when the lock is free (the session is gone) or held by another account's session;
// false when it could not be read. Without the PROCESS privilege an account sees only its own
// sessions; with it, the account names them.
bool Holder(CDatabase& live, const ServerSession& session, unsigned long& holder) {
    holder = 0;
    std::string name;
    if (!live.QuoteText(SessionLockName(session.run, session.id), name)) return false;
    const std::string where =
        "`ID`=IS_USED_LOCK(" + name + ") and `USER`=substring_index(current_user(),'@',1)";
    SqlPartsInfo parts;
    parts.columns = "`ID`";
    parts.table = "information_schema.`PROCESSLIST`";
    parts.where = where.c_str();
    ResultSet result = live.SelectColumnsWhere(parts);
    if (!result) return false;
    if (MYSQL_ROW row = live.FetchRow(result); row != nullptr && row[0] != nullptr)
        holder = std::strtoul(row[0], nullptr, 10);
    return true;
}

// A time before the server's last start: it counts its uptime in whole seconds.
bool StartedAfter(CDatabase& live, std::chrono::steady_clock::time_point& bound) {
    const auto asked = std::chrono::steady_clock::now();
    SqlPartsInfo parts;
    parts.columns = "`VARIABLE_VALUE`";
    parts.table = "information_schema.`GLOBAL_STATUS`";
    parts.where = "`VARIABLE_NAME`='UPTIME'";
    ResultSet result = live.SelectColumnsWhere(parts);
    if (!result) return false;
    const MYSQL_ROW row = live.FetchRow(result);
    if (row == nullptr || row[0] == nullptr) return false;
    bound = asked - std::chrono::seconds(std::strtoull(row[0], nullptr, 10) + 1);
    return true;
}

}  // namespace

bool EndLostSessions(CDatabase& live) {
    if (LostSessions().empty()) return true;
    // The select has made `live` whole again: it is none of the lost sessions.
    std::chrono::steady_clock::time_point started;
    if (!StartedAfter(live, started)) return false;
    ForgetLostSessionsSentBefore(started);
    const std::vector<ServerSession> noted = LostSessions();
    if (noted.empty()) return true;
    // The noted sessions that still live, each with the number the server has for it now.
    struct Living {
        ServerSession session;
        unsigned long holder;
    };
    std::vector<Living> living;
    for (const ServerSession& s : noted) {
        unsigned long holder = 0;
        if (!Holder(live, s, holder)) return false;
        if (holder != 0 && holder != live.SessionId()) living.push_back({s, holder});
    }
    for (const Living& l : living) {
        if (!live.KillSession(l.holder) && live.LastError() != ER_NO_SUCH_THREAD) return false;
        WriteLog("ZolServer(MySQL数据库连接) 结束未应答语句所在的数据库会话(%lu)...", l.holder);
    }
    const std::shared_ptr<const platform::Environment> environment = platform::CurrentEnvironment();
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(environment->mysql.sessionEndWaitMs);
    // A killed session keeps its lock until its statement has stopped: only then can it store
    // nothing more.
    while (!living.empty()) {
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(environment->mysql.sessionEndPollMs));
        std::vector<Living> left;
        for (const Living& l : living) {
            unsigned long holder = 0;
            if (!Holder(live, l.session, holder)) return false;
            if (holder != 0) left.push_back(l);
        }
        living = std::move(left);
    }
    std::vector<ServerSession> gone;
    for (const ServerSession& s : noted) {
        if (std::none_of(living.begin(), living.end(), [&](const Living& l) { return l.session == s; }))
            gone.push_back(s);
    }
    ForgetLostSessions(gone);
    return living.empty();
}
