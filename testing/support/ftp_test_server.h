// Starts testing/ftpd (pyftpdlib on 127.0.0.1, a free port, a temporary root) for one test and
// stops it again.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testing_support {

class FtpTestServer {
public:
    FtpTestServer() = default;
    ~FtpTestServer() { Stop(); }
    FtpTestServer(const FtpTestServer&) = delete;
    FtpTestServer& operator=(const FtpTestServer&) = delete;

    // `args` are passed to testing/ftpd (--user NAME:PASSWORD[:PERMS], --command-log FILE).
    // False when the server did not report its port within the test wait (ProcessWaitMs).
    bool Start(const std::vector<std::string>& args = {});
    // Closes the server's stdin, which ends it, and waits for it; kills it if it lingers.
    void Stop();

    int port() const { return port_; }
    const std::string& root() const { return root_; }  // served directory, removed by Stop

private:
    pid_t pid_ = -1;
    int stdinFd_ = -1;
    int port_ = 0;
    std::string root_;
};

}  // namespace testing_support
