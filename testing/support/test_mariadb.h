// Access to the private MariaDB server that the test fixture starts (testing/mariadb).
#pragma once

#include <mysql.h>

#include <string>
#include <vector>

namespace zoltest {

struct MariaDbServer {
    std::string host;
    unsigned port = 0;
    std::string user;
    std::string password;
    std::string socket;
};

// The server named by the env file in $ZOL_MARIADB_ENV; null (with the reason in *why) when
// there is none, e.g. when a db test binary runs outside ctest.
const MariaDbServer* TestMariaDb(std::string* why = nullptr);

// A fresh administrator connection over TCP to the test server, with utf8 and the given
// default database (none when empty). Null on failure; close it with mysql_close.
MYSQL* ConnectTestAdmin(const std::string& database = "");
// The same to `server`.
MYSQL* ConnectAdmin(const MariaDbServer& server, const std::string& database = "");

// Reads an env file that testing/mariadb wrote; false with the reason in `why`.
bool ReadMariaDbEnvFile(const std::string& path, MariaDbServer& server, std::string& why);

// Runs one or more statements separated by ';' (no result sets expected); false with the
// server's error text in *error on the first failure.
bool RunSql(MYSQL* conn, const std::string& sql, std::string* error = nullptr);

// The first column of every row of a query; empty on failure.
std::vector<std::string> QueryColumn(MYSQL* conn, const std::string& sql);

// A database of its own for one test, dropped again when the object goes.
class ScratchDatabase {
public:
    explicit ScratchDatabase(const std::string& prefix = "zt");
    ~ScratchDatabase();
    ScratchDatabase(const ScratchDatabase&) = delete;
    ScratchDatabase& operator=(const ScratchDatabase&) = delete;

    bool ok() const { return ok_; }
    const std::string& name() const { return name_; }
    // The administrator connection, its default database this one.
    MYSQL* conn() const { return conn_; }
    bool Run(const std::string& sql, std::string* error = nullptr) const { return RunSql(conn_, sql, error); }

private:
    std::string name_;
    MYSQL* conn_ = nullptr;
    bool ok_ = false;
};

}  // namespace zoltest
