#include "core/run_lock.h"

#include <mysqld_error.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/run_identity.h"
#include "platform/codepage.h"
#include "platform/environment.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kTag = "数据库运行锁";

struct LockState {
    std::mutex lock;  // orders the start and the end of a watch
    CDatabase connection;
    std::thread watcher;
    int wake = -1;  // an eventfd: written to end the watch
};

LockState& State() {
    static LockState* state = new LockState;  // never destroyed: the watcher may outlive exit
    return *state;
}

std::shared_ptr<const platform::Environment> Env() { return platform::CurrentEnvironment(); }

// The values of `columns` selected from no table; nullopt for NULL. False when the select failed.
bool SelectValues(CDatabase& db, const std::string& columns,
                  std::vector<std::optional<std::string>>& values) {
    values.clear();
    SqlPartsInfo parts;
    parts.columns = columns.c_str();
    parts.table = "dual";
    ResultSet result = db.SelectColumns(parts);
    if (!result) return false;
    const unsigned count = result.ColumnCount();
    MYSQL_ROW row = db.FetchRow(result);
    if (row == nullptr) return false;
    for (unsigned i = 0; i < count; ++i) {
        if (row[i] == nullptr) {
            values.emplace_back();
        } else {
            values.emplace_back(row[i]);
        }
    }
    return true;
}

std::string Quoted(const std::string& name) { return "'" + name + "'"; }  // names of digits and letters

// How long writes may go on after a statement of the lock connection that was answered went out:
// the server's idle limit less a ping's interval, so that the run has stopped writing well before
// the server, having heard nothing more, lets the lock go.
std::chrono::milliseconds Lease() {
    const std::shared_ptr<const platform::Environment> env = Env();
    return std::chrono::milliseconds(static_cast<int>(env->mysql.runLockIdleSeconds) * 1000 -
                                     env->mysql.runLockPingMs);
}

// Connects the lock connection: no reconnect of the library's own (a session made again would
// hold no lock), an idle limit that the pings stay well within, and a ping's interval as its read
// and write limits, so that a connection gone silent is found out and the lock taken again within
// about twice that.
bool OpenLockConnection(CDatabase& db) {
    MySqlConnectInfo info = g_mySqlConnectInfo;
    info.idleTimeout = Env()->mysql.runLockIdleSeconds;
    info.readTimeout = info.writeTimeout = static_cast<unsigned>((Env()->mysql.runLockPingMs + 999) / 1000);
    if (!db.Connect(info)) return false;
    db.SetLibraryReconnect(false);
    return true;
}

// Takes the database's lock and this run's on `db`.
RunLockOutcome TakeOn(CDatabase& db, RunLockHolder& holder) {
    const std::string database = Quoted(DatabaseLockName());
    const std::string run = Quoted(RunLockName(ThisRun()));
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(Env()->mysql.runLockWaitMs);
    const Clock::time_point ownDeadline =
        Clock::now() + std::chrono::milliseconds(Env()->mysql.sessionEndWaitMs);
    std::vector<std::optional<std::string>> values;
    for (;;) {
        const Clock::time_point sent = Clock::now();
        // Never a wait on the server: a statement that waited could run past the read limit.
        if (!SelectValues(db, "GET_LOCK(" + database + ",0)", values) || !values[0])
            return RunLockOutcome::kFailed;
        if (*values[0] == "1") {
            if (!SelectValues(db, "GET_LOCK(" + run + ",0)", values) || values[0] != "1")
                return RunLockOutcome::kFailed;
            RenewRunLockLease(sent, Lease());
            return RunLockOutcome::kTaken;
        }
        if (!SelectValues(db,
                          "IS_USED_LOCK(" + database + "),IS_USED_LOCK(" + run +
                              "),(select `HOST` from information_schema.`PROCESSLIST` where "
                              "`ID`=IS_USED_LOCK(" +
                              database + "))",
                          values)) {
            return RunLockOutcome::kFailed;
        }
        if (values[0]) {
            holder.session = std::strtoul(values[0]->c_str(), nullptr, 10);
            holder.host = values[2].value_or("");
            if (values[1] == values[0]) {
                // This run's own earlier lock session, which the server has not seen end yet.
                if (!db.KillSession(holder.session) && db.LastError() != ER_NO_SUCH_THREAD)
                    return RunLockOutcome::kFailed;
                if (Clock::now() >= ownDeadline) return RunLockOutcome::kFailed;
            } else if (Clock::now() >= deadline) {
                return RunLockOutcome::kHeld;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Whether the watch is to end, after waiting up to `ms` for it.
bool Woken(int wake, int ms) {
    pollfd p{wake, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
}

// Waits while the lock connection lives: false when the watch is to end, true when it broke.
bool WaitWhileHeld(LockState& s) {
    for (;;) {
        const int socket =
            s.connection.handle != nullptr ? static_cast<int>(mysql_get_socket(s.connection.handle)) : -1;
        if (socket < 0) return true;
        // The server sends nothing unasked on an idle connection: whatever arrives is its end.
        pollfd p[2] = {{s.wake, POLLIN, 0}, {socket, POLLIN | POLLRDHUP, 0}};
        const int ready = ::poll(p, 2, Env()->mysql.runLockPingMs);
        if (ready < 0 && errno == EINTR) continue;
        if ((p[0].revents & POLLIN) != 0) return false;
        if (ready != 0) return true;
        const Clock::time_point sent = Clock::now();
        if (mysql_ping(s.connection.handle) != 0) return true;
        RenewRunLockLease(sent, Lease());
    }
}

void Watch(std::function<void(const RunLockHolder&)> takenByAnother) {
    LockState& s = State();
    for (;;) {
        if (!WaitWhileHeld(s)) return;
        SetRunLockLost(true);
        WriteTaggedLog(kTag, "运行锁所在的数据库连接已断开,重新取得运行锁之前的数据库请求立即返回失败...");
        s.connection.Close();
        for (;;) {
            if (Woken(s.wake, Env()->mysql.reviveMs)) return;
            RunLockHolder holder;
            const RunLockOutcome outcome =
                OpenLockConnection(s.connection) ? TakeOn(s.connection, holder) : RunLockOutcome::kFailed;
            if (outcome == RunLockOutcome::kTaken) {
                WriteTaggedLog(kTag, "重新取得运行锁,数据库请求恢复正常...");
                SetRunLockLost(false);
                break;
            }
            if (outcome == RunLockOutcome::kHeld) {
                s.connection.Close();
                WriteTaggedLog(kTag,
                               "数据库已由另一个运行中的ZolServer服务使用(%s),本服务不再写数据库并停止...",
                               RunLockHolderText(holder).c_str());
                if (takenByAnother) takenByAnother(holder);
                return;
            }
            s.connection.Close();
        }
    }
}

void EndWatch(LockState& s) {
    if (s.watcher.joinable()) {
        const std::uint64_t one = 1;
        if (::write(s.wake, &one, sizeof one) < 0) {
            // An eventfd takes a write unless its counter is full, which one write a watch never makes.
        }
        s.watcher.join();
    }
    if (s.wake >= 0) ::close(s.wake);
    s.wake = -1;
    s.connection.Close();
    SetRunLockLost(false);
    EndRunLockLease();
}

}  // namespace

std::string DatabaseLockName() {
    std::vector<std::string> names;
    for (const DbConnection& entry : g_dbConnections) {
        if (std::find(names.begin(), names.end(), entry.database) == names.end())
            names.push_back(entry.database);
    }
    std::string text = "ZolServer:";
    for (std::size_t i = 0; i < names.size(); ++i) text += (i == 0 ? "" : ",") + names[i];
    return text;
}

RunLockOutcome TakeRunLock(const DbRetryPolicy& policy, RunLockHolder& holder) {
    LockState& s = State();
    std::lock_guard<std::mutex> hold(s.lock);
    EndWatch(s);
    for (unsigned retries = 0;; ++retries) {
        const RunLockOutcome outcome =
            OpenLockConnection(s.connection) ? TakeOn(s.connection, holder) : RunLockOutcome::kFailed;
        if (outcome != RunLockOutcome::kFailed) {
            if (outcome == RunLockOutcome::kHeld) s.connection.Close();
            return outcome;
        }
        s.connection.Close();
        if (policy.maxRetries != 0 && retries >= policy.maxRetries) return outcome;
        std::this_thread::sleep_for(policy.interval);
    }
}

void WatchRunLock(std::function<void(const RunLockHolder&)> takenByAnother) {
    LockState& s = State();
    std::lock_guard<std::mutex> hold(s.lock);
    if (s.watcher.joinable() || s.connection.handle == nullptr) return;
    s.wake = ::eventfd(0, EFD_CLOEXEC);
    if (s.wake < 0) return;
    s.watcher = std::thread(Watch, std::move(takenByAnother));
}

void ReleaseRunLock() {
    LockState& s = State();
    std::lock_guard<std::mutex> hold(s.lock);
    EndWatch(s);
}

std::string RunLockHolderText(const RunLockHolder& holder) {
    const std::string host = holder.host.empty() ? "未知" : holder.host;
    return platform::Utf8ToGbkLossy("主机" + host + ",数据库会话" + std::to_string(holder.session));
}
