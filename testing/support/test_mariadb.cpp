/*
 * Finds the test MariaDB through an env file, opens administrator connections to it and runs SQL
 * on them. TestMariaDb reads the file once per process, and ConnectTestAdmin builds on its result.
 * ScratchDatabase takes such a connection, creates a database under a name of its own and drops it
 * before closing the connection.
 */
#include "test_mariadb.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>

namespace zoltest {
namespace {

bool LoadEnvFile(MariaDbServer& s, std::string& why) {
    const char* path = std::getenv("ZOL_MARIADB_ENV");
    if (!path || !*path) {
        why =
            "ZOL_MARIADB_ENV is not set: run the db tests through ctest, or start testing/mariadb "
            "and point ZOL_MARIADB_ENV at its env file";
        return false;
    }
    return ReadMariaDbEnvFile(path, s, why);
}

}  // namespace

bool ReadMariaDbEnvFile(const std::string& path, MariaDbServer& s, std::string& why) {
    std::ifstream in(path);
    if (!in) {
        why = "cannot read the MariaDB env file " + path;
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        // The split is at the first '=', so a value may contain more of them. Nothing is trimmed
        // or unquoted, and lines with an unknown key are passed over.
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq);
        const std::string value = line.substr(eq + 1);
        if (key == "ZOL_MARIADB_HOST")
            s.host = value;
        else if (key == "ZOL_MARIADB_PORT")
            s.port = static_cast<unsigned>(std::strtoul(value.c_str(), nullptr, 10));
        else if (key == "ZOL_MARIADB_USER")
            s.user = value;
        else if (key == "ZOL_MARIADB_PASSWORD")
            s.password = value;
        else if (key == "ZOL_MARIADB_SOCKET")
            s.socket = value;
    }
    // A port that is not a number comes out of strtoul as 0 and is refused here. Password and
    // socket may be absent.
    if (s.host.empty() || s.port == 0 || s.user.empty()) {
        why = "the MariaDB env file " + path + " lacks host, port or user";
        return false;
    }
    return true;
}

const MariaDbServer* TestMariaDb(std::string* why) {
    static std::once_flag once;
    static MariaDbServer server;
    static bool loaded = false;
    static std::string reason;
    // A failure is kept as well: later calls return null with the same reason, even if the
    // environment has changed meanwhile. The pointer returned on success is to a static object, so
    // callers must not free it.
    std::call_once(once, [] { loaded = LoadEnvFile(server, reason); });
    if (!loaded && why) *why = reason;
    return loaded ? &server : nullptr;
}

MYSQL* ConnectTestAdmin(const std::string& database) {
    const MariaDbServer* s = TestMariaDb();
    return s ? ConnectAdmin(*s, database) : nullptr;
}

MYSQL* ConnectAdmin(const MariaDbServer& server, const std::string& database) {
    const MariaDbServer* s = &server;
    MYSQL* m = mysql_init(nullptr);
    if (!m) return nullptr;
    // CLIENT_MULTI_STATEMENTS is what lets RunSql send several statements in one text.
    if (!mysql_real_connect(m, s->host.c_str(), s->user.c_str(), s->password.c_str(),
                            database.empty() ? nullptr : database.c_str(), s->port, nullptr,
                            CLIENT_MULTI_STATEMENTS) ||
        mysql_set_character_set(m, "utf8") != 0) {
        mysql_close(m);
        return nullptr;
    }
    return m;
}

bool RunSql(MYSQL* conn, const std::string& sql, std::string* error) {
    if (!conn) {
        if (error) *error = "no connection";
        return false;
    }
    if (mysql_real_query(conn, sql.data(), sql.size()) != 0) {
        if (error) *error = mysql_error(conn);
        return false;
    }
    // Drain every result of a multi-statement text, stopping at the first failing statement.
    for (;;) {
        if (MYSQL_RES* r = mysql_store_result(conn)) mysql_free_result(r);
        // 0 means another result follows, -1 that there is none left, and a positive value that
        // the next statement failed. Statements before the failing one have already taken effect.
        // Leaving results unread would make the connection refuse its next query.
        const int next = mysql_next_result(conn);
        if (next == -1) return true;
        if (next > 0) {
            if (error) *error = mysql_error(conn);
            return false;
        }
    }
}

std::vector<std::string> QueryColumn(MYSQL* conn, const std::string& sql) {
    std::vector<std::string> out;
    if (!conn || mysql_real_query(conn, sql.data(), sql.size()) != 0) return out;
    MYSQL_RES* r = mysql_store_result(conn);
    if (!r) return out;
    while (MYSQL_ROW row = mysql_fetch_row(r)) {
        const unsigned long* len = mysql_fetch_lengths(r);
        // The length from the server keeps NUL bytes inside a value; an SQL NULL becomes an empty
        // string.
        out.emplace_back(row[0] ? std::string(row[0], len[0]) : std::string());
    }
    mysql_free_result(r);
    return out;
}

ScratchDatabase::ScratchDatabase(const std::string& prefix) {
    static std::atomic<unsigned> counter{0};
    // Process id and counter keep names apart between processes and within one, e.g. "zt_4711_0"
    // and then "zt_4711_1". The DROP below clears a database left by an earlier process with the
    // same id.
    name_ = prefix + "_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
    conn_ = ConnectTestAdmin();
    ok_ = conn_ &&
          RunSql(conn_, "DROP DATABASE IF EXISTS `" + name_ + "`; CREATE DATABASE `" + name_ +
                            "` CHARACTER SET utf8mb3") &&
          mysql_select_db(conn_, name_.c_str()) == 0;
}

ScratchDatabase::~ScratchDatabase() {
    if (conn_) {
        RunSql(conn_, "DROP DATABASE IF EXISTS `" + name_ + "`");
        mysql_close(conn_);
    }
}

}  // namespace zoltest
