/*
 * Runs the device FTP functions against the fixture's loopback server and checks both ends of each
 * transfer. A typical test puts a file on one side, sets g_ftpRemoteDir and g_ftpFileName,
 * connects, transfers, then compares the file bytes, the commands the server received and the log.
 * The two globals are read at transfer time, so they can change between transfers on one
 * connection. Account and port are read at connect time, so a change to them shows only after the
 * next ConnectDeviceFtp.
 */
#include "history/device_ftp_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "device_ftp_fixture.h"
#include "platform/drives.h"
#include "platform/environment.h"
#include "temp_dir.h"

namespace {

using testing_support::DeviceFtpFixture;
using testing_support::ReadFileBytes;
using testing_support::WriteFileBytes;

// Bytes that a text-mode transfer would change.
const std::string kBinary = std::string("\x00\x80\r\n\n\r\xff\x1a", 8) + std::string(3000, '\x7f') + "\r\n";

// Matches whole lines only, so a RETR whose doubled slashes were collapsed does not count as the
// expected command.
bool Contains(const std::vector<std::string>& lines, const std::string& line) {
    for (const auto& l : lines) {
        if (l == line) return true;
    }
    return false;
}

// A loopback port on which nothing listens.
int ClosedPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed sin_port makes bind pick a free port, and getsockname below reads back which one.
    // As listen is never called, a connect to it is refused.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// A loopback listener that never accepts: the kernel completes the TCP handshake, and then
// nothing is ever said.
class SilentListener {
public:
    SilentListener() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // port_ is set only when both calls succeed; it stays 0 otherwise, which the test checks
        // before using the port.
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 4) == 0) {
            socklen_t len = sizeof a;
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
            port_ = ntohs(a.sin_port);
        }
    }
    ~SilentListener() { close(fd_); }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

class DeviceFtpClientTest : public DeviceFtpFixture {};

TEST_F(DeviceFtpClientTest, DownloadCreatesTheLocalFileFromTheVerbatimRemotePath) {
    // Stored under single slashes but requested below with doubled ones: the server resolves both
    // to the same file, while its command log keeps the spelling the client sent.
    PutRemote("file/file-b/N1.qd", kBinary);
    g_ftpRemoteDir = u"//file//file-b//";
    g_ftpFileName = u"N1.qd";
    ASSERT_TRUE(ConnectDeviceFtp(u"127.0.0.1"));
    ASSERT_TRUE(DownloadFtpFile());
    EXPECT_EQ(ReadFileBytes(LocalPath("N1.qd")), kBinary);

    const auto commands = Commands();
    EXPECT_TRUE(Contains(commands, "RETR //file//file-b//N1.qd"));
    EXPECT_TRUE(Contains(commands, "TYPE I"));
    // A client that walked the path directory by directory would send CWD and lose the empty
    // components.
    EXPECT_EQ(CountCommandsStartingWith("CWD"), 0);
    // Active mode, the data connection back to loopback.
    EXPECT_EQ(CountCommandsStartingWith("PASV") + CountCommandsStartingWith("EPSV"), 0);
    // Either spelling of the active mode command will do, but the sum must be 1: one data
    // connection for one download. An EPRT followed by a PORT would count 2 and fail.
    EXPECT_EQ(CountCommandsStartingWith("EPRT |1|127.0.0.1|") + CountCommandsStartingWith("PORT 127,0,0,1,"),
              1);
}

TEST_F(DeviceFtpClientTest, DownloadRefusesALocalFileThatExistsAndLeavesItAlone) {
    PutRemote("file/file-a/N2.lev", kBinary);
    ASSERT_TRUE(WriteFileBytes(LocalPath("N2.lev"), "mine"));
    g_ftpRemoteDir = u"//file//file-a//";
    g_ftpFileName = u"N2.lev";
    ASSERT_TRUE(ConnectDeviceFtp(u"127.0.0.1"));
    EXPECT_FALSE(DownloadFtpFile());
    EXPECT_EQ(ReadFileBytes(LocalPath("N2.lev")), "mine");
    // The exclusive creation of the local file fails before the device is asked for anything, so
    // no RETR is sent.
    EXPECT_EQ(CountCommandsStartingWith("RETR"), 0);
    EXPECT_TRUE(LogHas("ZolServer 下载FTP服务器文件失败..."));
}

TEST_F(DeviceFtpClientTest, FailedDownloadLeavesNoFileAndTheConnectionUsable) {
    PutRemote("file/file-a/there.til", "present");
    g_ftpRemoteDir = u"//file//file-a//";
    g_ftpFileName = u"missing.til";
    ASSERT_TRUE(ConnectDeviceFtp(u"127.0.0.1"));
    // Kept only to compare identity: the same pointer after the failure shows that the connection
    // was neither dropped nor replaced.
    const DeviceFtpClient* connection = g_deviceFtp.get();
    EXPECT_FALSE(DownloadFtpFile());
    EXPECT_FALSE(std::filesystem::exists(LocalPath("missing.til")));
    EXPECT_TRUE(LogHas("ZolServer 下载FTP服务器文件失败..."));

    EXPECT_EQ(g_deviceFtp.get(), connection);
    g_ftpFileName = u"there.til";
    EXPECT_TRUE(DownloadFtpFile());
    EXPECT_EQ(ReadFileBytes(LocalPath("there.til")), "present");
    // One USER for both downloads: the second went over the login that had already seen a failure.
    EXPECT_EQ(CountCommandsStartingWith("USER"), 1);
}

TEST_F(DeviceFtpClientTest, DownloadFromADeviceThatWentAwayLeavesNoFile) {
    PutRemote("file/file-a/gone.qd", kBinary);
    g_ftpRemoteDir = u"//file//file-a//";
    g_ftpFileName = u"gone.qd";
    ASSERT_TRUE(ConnectDeviceFtp(u"127.0.0.1"));
    // Stopped after the login, so the client still holds a connection object and the failure comes
    // from the transfer itself, not from a missing connection.
    server_.Stop();
    EXPECT_FALSE(DownloadFtpFile());
    EXPECT_FALSE(std::filesystem::exists(LocalPath("gone.qd")));
    EXPECT_TRUE(LogHas("ZolServer 下载FTP服务器文件失败..."));
}

TEST_F(DeviceFtpClientTest, UploadSendsTheLocalFileToTheRemoteDirectory) {
    std::filesystem::create_directories(RemotePath("autotest/autotest-d"));
    ASSERT_TRUE(WriteFileBytes(LocalPath("P7.prj"), kBinary));
    g_ftpRemoteDir = u"//autotest//autotest-d//";
    g_ftpFileName = u"P7.prj";
    ASSERT_TRUE(ConnectDeviceFtp(u"127.0.0.1"));
    ASSERT_TRUE(UploadFtpFile());
    EXPECT_EQ(ReadFileBytes(RemotePath("autotest/autotest-d/P7.prj")), kBinary);
    EXPECT_TRUE(Contains(Commands(), "STOR //autotest//autotest-d//P7.prj"));
    EXPECT_TRUE(std::filesystem::exists(LocalPath("P7.prj")));  // the caller deletes it
}

TEST_F(DeviceFtpClientTest, UploadFailsWithoutTheLocalFileOrWithoutTheRight) {
    std::filesystem::create_directories(RemotePath("autotest/autotest-a"));
    g_ftpRemoteDir = u"//autotest//autotest-a//";
    // Never created locally, so the upload must fail without leaving an empty file on the device.
    g_ftpFileName = u"absent.prj";
    ASSERT_TRUE(ConnectDeviceFtp(u"127.0.0.1"));
    EXPECT_FALSE(UploadFtpFile());
    EXPECT_TRUE(LogHas("ZolServer 上传FTP服务器文件失败..."));
    EXPECT_FALSE(std::filesystem::exists(RemotePath("autotest/autotest-a/absent.prj")));

    // Takes effect with the connect below, which also closes the first connection. The local file
    // exists this time, so only the account's missing write right can make the upload fail.
    UseAccount("reader", "readonly");
    ASSERT_TRUE(WriteFileBytes(LocalPath("ro.prj"), "x"));
    g_ftpFileName = u"ro.prj";
    ASSERT_TRUE(ConnectDeviceFtp(u"127.0.0.1"));
    EXPECT_FALSE(UploadFtpFile());
    EXPECT_FALSE(std::filesystem::exists(RemotePath("autotest/autotest-a/ro.prj")));
}

TEST_F(DeviceFtpClientTest, ChannelTableGoesFromItsOwnPathToTheGivenRemotePath) {
    std::filesystem::create_directories(scratch_.File("plans"));
    const std::string local = scratch_.File("plans/table one.pln");
    ASSERT_TRUE(WriteFileBytes(local, kBinary));
    ASSERT_TRUE(ConnectDeviceFtp(u"127.0.0.1"));
    const platform::FileDescriptor table(::open(local.c_str(), O_RDONLY | O_CLOEXEC));
    // Neither path global is set here: this upload takes an open descriptor and a complete remote
    // path. The limit equals the file size of 3010 bytes (8 + 3000 + 2), which is still accepted.
    ASSERT_TRUE(UploadFtpChannelTable(table.Get(), kBinary.size(), u"/user_d.pln"));
    EXPECT_EQ(ReadFileBytes(RemotePath("user_d.pln")), kBinary);
    EXPECT_TRUE(Contains(Commands(), "STOR /user_d.pln"));

    // Three refusals follow: no open file, a directory (which opens with O_RDONLY but is not a
    // regular file), and a limit of 3009 for 3010 bytes.
    EXPECT_FALSE(UploadFtpChannelTable(-1, kBinary.size(), u"/user_e.pln"));
    const platform::FileDescriptor directory(::open(scratch_.File("plans").c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_FALSE(UploadFtpChannelTable(directory.Get(), kBinary.size(), u"/user_e.pln"));
    // One byte more than the caller allows: nothing is sent.
    EXPECT_FALSE(UploadFtpChannelTable(table.Get(), kBinary.size() - 1, u"/user_e.pln"));
    EXPECT_TRUE(LogHas("ZolServer 上传FTP服务器频道表文件失败..."));
    EXPECT_FALSE(std::filesystem::exists(RemotePath("user_e.pln")));
}

TEST_F(DeviceFtpClientTest, OneLoginServesEveryTransferUntilDisconnect) {
    PutRemote("file/file-c/a.spe", "A");
    PutRemote("file/file-c/b.spe", "B");
    g_ftpRemoteDir = u"//file//file-c//";
    ASSERT_TRUE(ConnectDeviceFtp(u"127.0.0.1"));
    g_ftpFileName = u"a.spe";
    ASSERT_TRUE(DownloadFtpFile());
    g_ftpFileName = u"b.spe";
    ASSERT_TRUE(DownloadFtpFile());
    // Works because the download above left b.spe in the program directory and g_ftpFileName still
    // names it.
    ASSERT_TRUE(UploadFtpFile());  // b.spe back again
    EXPECT_EQ(CountCommandsStartingWith("USER"), 1);
    DisconnectDeviceFtp();
    EXPECT_EQ(g_deviceFtp, nullptr);
    EXPECT_EQ(CountCommandsStartingWith("QUIT"), 1);
    DisconnectDeviceFtp();  // without a connection: nothing
    EXPECT_EQ(g_deviceFtp, nullptr);
}

TEST_F(DeviceFtpClientTest, ConnectClosesTheConnectionStillOpen) {
    ASSERT_TRUE(ConnectDeviceFtp(u"127.0.0.1"));
    ASSERT_TRUE(ConnectDeviceFtp(u"127.0.0.1"));
    EXPECT_EQ(CountCommandsStartingWith("USER"), 2);
    // Two logins but one QUIT: the second connect closed the first connection, and the second is
    // still open here.
    EXPECT_EQ(CountCommandsStartingWith("QUIT"), 1);
}

TEST_F(DeviceFtpClientTest, ConnectFailsAndKeepsNoConnection) {
    struct Case {
        const char* what;
        std::u16string host;
        std::string user, password;
        int port;  // 0: the server's
    };
    const std::vector<Case> cases = {
        {"wrong password", u"127.0.0.1", "user", "wrong", 0},
        {"unknown user", u"127.0.0.1", "nobody", "secret", 0},
        {"nothing listening", u"127.0.0.1", "user", "secret", ClosedPort()},
        {"port out of range", u"127.0.0.1", "user", "secret", 70000},
        {"not an address", u"localhost", "user", "secret", 0},
        {"address with a path", u"127.0.0.1/x", "user", "secret", 0},
        {"address with a port", u"127.0.0.1:21", "user", "secret", 0},
        {"empty address", u"", "user", "secret", 0},
    };
    for (const Case& c : cases) {
        // Without an open connection beforehand, the null check below would also pass if a failed
        // connect left the old connection in place.
        ASSERT_TRUE(ConnectDeviceFtp(u"127.0.0.1")) << c.what;  // a connection open before
        UseAccount(c.user, c.password);
        UsePort(c.port != 0 ? c.port : server_.port());
        EXPECT_FALSE(ConnectDeviceFtp(c.host)) << c.what;
        EXPECT_EQ(g_deviceFtp, nullptr) << c.what;
        // Restored so that the connect opening the next round succeeds.
        UseAccount("user", "secret");
        UsePort(server_.port());
    }
}

TEST_F(DeviceFtpClientTest, ConnectGivesUpAfterItsTimeOutOnASilentListener) {
    // Read from a fresh Environment, so the default is checked independently of the shortened
    // value set below.
    EXPECT_EQ(platform::Environment{}.deviceFtp.connectTimeoutMs, 5000);
    SilentListener silent;
    ASSERT_NE(silent.port(), 0);
    UsePort(silent.port());
    platform::ScopedEnvironment shorter([](platform::Environment& e) { e.deviceFtp.connectTimeoutMs = 300; });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ConnectDeviceFtp(u"127.0.0.1"));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(g_deviceFtp, nullptr);
    // The lower bound shows that the client waited instead of failing at once; 250 rather than 300
    // leaves room for timer granularity.
    EXPECT_GE(waited, std::chrono::milliseconds(250));
    EXPECT_LT(waited, std::chrono::seconds(30));  // the time-out, not some default of many minutes
}

TEST(IsPlainFileNameTest, RefusesNamesThatLeaveTheirDirectory) {
    for (const std::u16string name : {u"N1.qd", u"2026-12-15 10.30.qd", u"数据.lev", u"a.b.c", u".hidden"}) {
        EXPECT_TRUE(IsPlainFileName(name));
    }
    // Any ".." is refused, even in x..y, which would not leave the directory. Control characters
    // are refused because a CR LF in a name would end the FTP command and start another, as in the
    // DELE case.
    for (const std::u16string name : {u"", u".", u"..", u"../x.qd", u"x/..", u"a/b.qd", u"/etc/passwd",
                                      u"a\\b.qd", u"..\\x", u"x..y", u"a\rb", u"bad\r\nDELE x", u"a\tb"}) {
        EXPECT_FALSE(IsPlainFileName(name)) << std::string(name.begin(), name.end());
    }
    // The explicit length of 3 keeps the embedded NUL; built from the literal alone, the string
    // would stop at "a", a plain name.
    EXPECT_FALSE(IsPlainFileName(std::u16string(u"a\0b", 3)));
}

TEST_F(DeviceFtpClientTest, NamesThatClimbOutAreNeitherSentNorWritten) {
    ASSERT_TRUE(WriteFileBytes(scratch_.File("secret.txt"), "do not send"));
    PutRemote("file/file-a/x.qd", "remote");
    // Exists on the server at the place that //file//file-a//../secret.txt leads to, so a download
    // of that name cannot fail merely for want of the file.
    PutRemote("file/secret.txt", "remote secret");
    ASSERT_TRUE(ConnectDeviceFtp(u"127.0.0.1"));
    g_ftpRemoteDir = u"//file//file-a//";
    for (const std::u16string name : {u"../secret.txt", u"..", u"", u"sub/x.qd", u"..\\secret.txt"}) {
        g_ftpFileName = name;
        EXPECT_FALSE(UploadFtpFile());
        EXPECT_FALSE(DownloadFtpFile());
        std::string path;
        EXPECT_FALSE(GetFtpLocalPath(path));
    }
    // No transfer command at all: the names are refused before anything reaches the server.
    EXPECT_EQ(CountCommandsStartingWith("STOR") + CountCommandsStartingWith("RETR"), 0);
    EXPECT_EQ(ReadFileBytes(scratch_.File("secret.txt")), "do not send");
}

TEST_F(DeviceFtpClientTest, LocalPathIsTheProgramDirectoryAndTheName) {
    g_ftpFileName = u"abc.cm";
    std::string path;
    ASSERT_TRUE(GetFtpLocalPath(path));
    EXPECT_EQ(path, moduleDir_ + "abc.cm");
    // The UTF-16 name must come out as the bytes of the narrow literal below, which are UTF-8
    // under GCC's default character set.
    g_ftpFileName = u"数据.lev";
    ASSERT_TRUE(GetFtpLocalPath(path));
    EXPECT_EQ(path, moduleDir_ + "数据.lev");
}

TEST_F(DeviceFtpClientTest, TransfersWithoutAConnectionFail) {
    // Present locally, so the only thing the upload lacks is a connection.
    ASSERT_TRUE(WriteFileBytes(LocalPath("a.prj"), "x"));
    g_ftpRemoteDir = u"//autotest//autotest-a//";
    g_ftpFileName = u"a.prj";
    EXPECT_FALSE(UploadFtpFile());
    g_ftpFileName = u"b.qd";
    EXPECT_FALSE(DownloadFtpFile());
    EXPECT_FALSE(std::filesystem::exists(LocalPath("b.qd")));
    const platform::FileDescriptor table(::open(LocalPath("a.prj").c_str(), O_RDONLY | O_CLOEXEC));
    // The file holds one byte and the limit is 1, so the size check cannot be the cause of the
    // refusal.
    EXPECT_FALSE(UploadFtpChannelTable(table.Get(), 1, u"/user_a.pln"));
}

}  // namespace
