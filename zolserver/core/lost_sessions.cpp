#include "core/lost_sessions.h"

#include <mysqld_error.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "core/database.h"
#include "core/log.h"
#include "platform/environment.h"

namespace {

struct Noted {
    std::mutex lock;
    std::vector<unsigned long> ids;
};

Noted& Sessions() {
    static Noted noted;
    return noted;
}

void Forget(const std::vector<unsigned long>& gone) {
    Noted& noted = Sessions();
    std::lock_guard<std::mutex> hold(noted.lock);
    std::erase_if(noted.ids,
                  [&](unsigned long id) { return std::find(gone.begin(), gone.end(), id) != gone.end(); });
}

// Which of `ids` the server lists as sessions of the service's account; false when it could not
// be read.
bool Listed(CDatabase& live, const std::vector<unsigned long>& ids, std::vector<unsigned long>& listed) {
    listed.clear();
    std::string in;
    for (unsigned long id : ids) {
        if (!in.empty()) in += ',';
        in += std::to_string(id);
    }
    // Without the PROCESS privilege an account sees only its own sessions; with it, the account
    // names them.
    const std::string where = "`ID` in (" + in + ") and `USER`=substring_index(current_user(),'@',1)";
    SqlPartsInfo parts;
    parts.columns = "`ID`";
    parts.table = "information_schema.`PROCESSLIST`";
    parts.where = where.c_str();
    ResultSet result = live.SelectColumnsWhere(parts);
    if (!result) return false;
    while (MYSQL_ROW row = live.FetchRow(result)) {
        if (row[0] != nullptr) listed.push_back(std::strtoul(row[0], nullptr, 10));
    }
    return true;
}

}  // namespace

void NoteLostSession(unsigned long id) {
    if (id == 0) return;
    Noted& noted = Sessions();
    std::lock_guard<std::mutex> hold(noted.lock);
    if (std::find(noted.ids.begin(), noted.ids.end(), id) == noted.ids.end()) noted.ids.push_back(id);
}

std::vector<unsigned long> LostSessions() {
    Noted& noted = Sessions();
    std::lock_guard<std::mutex> hold(noted.lock);
    return noted.ids;
}

bool EndLostSessions(CDatabase& live) {
    std::vector<unsigned long> ids = LostSessions();
    if (ids.empty()) return true;
    std::vector<unsigned long> listed;
    if (!Listed(live, ids, listed)) return false;
    // The select above has made `live` whole again: its session now is none of the lost ones.
    const unsigned long own = live.SessionId();
    std::erase(listed, own);
    for (unsigned long id : listed) {
        if (!live.KillSession(id) && live.LastError() != ER_NO_SUCH_THREAD) return false;
        WriteLog("ZolServer(MySQL数据库连接) 结束未应答语句所在的数据库会话(%lu)...", id);
    }
    const std::shared_ptr<const platform::Environment> environment = platform::CurrentEnvironment();
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(environment->mysql.sessionEndWaitMs);
    // A killed session stays listed until its statement has stopped: only then can it store
    // nothing more.
    std::vector<unsigned long> left = listed;
    while (!left.empty()) {
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(environment->mysql.sessionEndPollMs));
        if (!Listed(live, listed, left)) return false;
    }
    std::vector<unsigned long> gone;
    for (unsigned long id : ids) {
        if (std::find(left.begin(), left.end(), id) == left.end()) gone.push_back(id);
    }
    Forget(gone);
    return left.empty();
}

void ForgetLostSessions() {
    Noted& noted = Sessions();
    std::lock_guard<std::mutex> hold(noted.lock);
    noted.ids.clear();
}
