/*
 * Surrounds each test with a running FTP server and points the client's global settings at it.
 * SetUp saves those globals, makes the program directory, starts the server and sets its port and
 * account. TearDown disconnects the client before it stops the server, then puts the saved values
 * back. Commands and Log read their files anew on each call, so a test sees what was written up to
 * that moment.
 */
#include "device_ftp_fixture.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "core/config.h"
#include "history/device_ftp_client.h"
#include "log_capture.h"

namespace testing_support {

namespace {

template <std::size_t N>
void SetSetting(char (&setting)[N], const std::string& value) {
    // N is the size of the array itself: a longer value is cut to N - 1 bytes, and strncpy then
    // writes no terminator, so the next line adds it.
    std::strncpy(setting, value.c_str(), N - 1);
    setting[N - 1] = '\0';
}

}  // namespace

void DeviceFtpFixture::SetUp() {
    // Saved before the first assertion, because GoogleTest runs TearDown even when SetUp fails,
    // and TearDown writes these values back.
    savedUser_ = g_cfgFtpUserName;
    savedPassword_ = g_cfgFtpPassword;
    savedPort_ = g_cfgFtpPort;
    savedModuleDir_ = g_moduleDir;

    ASSERT_FALSE(scratch_.path().empty());
    // The closing slash matters: LocalPath appends the file name directly to this text.
    moduleDir_ = scratch_.File("prog/");
    std::filesystem::create_directory(moduleDir_);
    g_moduleDir = moduleDir_;
    programDirectory_.emplace(moduleDir_);
    ASSERT_TRUE(StartServer());
    UseAccount("user", "secret");
    g_ftpRemoteDir.clear();
    g_ftpFileName.clear();
}

bool DeviceFtpFixture::StartServer() {
    if (!server_.Start({"--command-log", scratch_.File("commands.log"), "--user", "user:secret", "--user",
                        "reader:readonly:elr"})) {
        return false;
    }
    // The port is known only once the server runs, so a restart through MoveServerToAnotherPort
    // repoints the client here too.
    UsePort(server_.port());
    return true;
}

bool DeviceFtpFixture::MoveServerToAnotherPort() {
    server_.Stop();
    return StartServer();
}

void DeviceFtpFixture::TearDown() {
    DisconnectDeviceFtp();
    server_.Stop();
    SetSetting(g_cfgFtpUserName, savedUser_);
    SetSetting(g_cfgFtpPassword, savedPassword_);
    SetSetting(g_cfgFtpPort, savedPort_);
    g_moduleDir = savedModuleDir_;
    g_ftpRemoteDir.clear();
    g_ftpFileName.clear();
    programDirectory_.reset();
}

void DeviceFtpFixture::PutRemote(const std::string& relativePath, const std::string& bytes) {
    const std::filesystem::path path = RemotePath(relativePath);
    std::filesystem::create_directories(path.parent_path());
    ASSERT_TRUE(WriteFileBytes(path.string(), bytes));
}

std::vector<std::string> DeviceFtpFixture::Commands() const {
    std::vector<std::string> lines;
    std::istringstream in(ReadFileBytes(scratch_.File("commands.log")));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

int DeviceFtpFixture::CountCommandsStartingWith(const std::string& prefix) const {
    const auto lines = Commands();
    // rfind from position 0 can match only at the start of the line, so "RETR" counts "RETR a.qd"
    // but not a line that has it further on.
    return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                          [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

std::vector<std::string> DeviceFtpFixture::Log() const { return ReadLogMessages(moduleDir_); }

bool DeviceFtpFixture::LogHas(const std::string& message) const {
    const auto lines = Log();
    return std::find(lines.begin(), lines.end(), message) != lines.end();
}

void DeviceFtpFixture::UseAccount(const std::string& user, const std::string& password) {
    SetSetting(g_cfgFtpUserName, user);
    SetSetting(g_cfgFtpPassword, password);
}

void DeviceFtpFixture::UsePort(int port) { SetSetting(g_cfgFtpPort, std::to_string(port)); }

}  // namespace testing_support
