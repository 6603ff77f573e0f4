// A MariaDB server of the test's own, started by testing/mariadb in a directory of its own, that
// the test may stop and continue (SIGSTOP, SIGCONT), kill and start again on the same port and
// data: never the server that the other tests share. Its port is held for as long as the object
// lives, so that nobody takes it while the server is killed.
#pragma once

#include <mysql.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "loopback_pair.h"
#include "test_mariadb.h"

namespace testing_support {

class OwnMariaDb {
public:
    // `dir` keeps the server's data and, between runs, the copy of a fresh data directory that
    // makes the next fresh start quick. Only one test at a time may use a directory.
    explicit OwnMariaDb(std::string dir) : dir_(std::move(dir)) {}
    ~OwnMariaDb();
    OwnMariaDb(const OwnMariaDb&) = delete;
    OwnMariaDb& operator=(const OwnMariaDb&) = delete;

    // A fresh server with the schema loaded, committing durably (a kill loses no commit).
    bool Start(std::string* why);
    // After Kill: the same data directory on the same port.
    bool Restart(std::string* why);
    bool Pause();
    bool Resume();
    // SIGKILL, and waits until the process is gone.
    bool Kill();

    const zoltest::MariaDbServer& server() const { return server_; }
    pid_t pid() const { return pid_; }
    // An administrator connection over TCP with utf8 and `database`; null on failure.
    MYSQL* ConnectAdmin(const std::string& database) const;
    // Runs `sql` (statements separated by ';') as the administrator, in zol, on a connection of
    // its own: false with the server's error (or that none could be made) in *error.
    bool Run(const std::string& sql, std::string* error = nullptr) const;
    // The first column of every row of `sql`, run likewise; empty when the server does not answer.
    std::vector<std::string> Column(const std::string& sql) const;

private:
    bool Launch(const std::vector<std::string>& options, std::string* why);

    std::string dir_;
    const HeldPort port_;
    zoltest::MariaDbServer server_;
    pid_t pid_ = -1;
    bool paused_ = false;
};

}  // namespace testing_support
