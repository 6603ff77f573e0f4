// A test with a real FTP server on loopback and the device FTP client pointed at it: the
// [FtpServer] settings name the server's port and account, and the program directory (where
// local files and the log go) is a fresh directory.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ftp_test_server.h"
#include "program_directory.h"
#include "temp_dir.h"

namespace testing_support {

class DeviceFtpFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A file below the server's root ("file/file-b/N.qd"), directories made as needed.
    void PutRemote(const std::string& relativePath, const std::string& bytes);
    std::string RemotePath(const std::string& relativePath) const {
        return server_.root() + "/" + relativePath;
    }
    std::string LocalPath(const std::string& name) const { return moduleDir_ + name; }

    // Every command line the server received so far, passwords masked.
    std::vector<std::string> Commands() const;
    int CountCommandsStartingWith(const std::string& prefix) const;
    // The service log's messages, as UTF-8.
    std::vector<std::string> Log() const;
    bool LogHas(const std::string& message) const;

    void UseAccount(const std::string& user, const std::string& password);
    void UsePort(int port);
    // Starts the server again on a port the system picks afresh, and uses it; what its root held
    // is gone. For a second server that must share the port on another address and found it taken
    // there.
    bool MoveServerToAnotherPort();

    TempDir scratch_;        // holds the program directory and the server's command log
    std::string moduleDir_;  // scratch_ + "prog/"
    FtpTestServer server_;

private:
    bool StartServer();

    std::string savedUser_, savedPassword_, savedPort_, savedModuleDir_;
    std::optional<ProgramDirectory> programDirectory_;
};

}  // namespace testing_support
