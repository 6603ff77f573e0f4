// The FTP client that moves files to and from a KT150 analyzer: one connection for the whole
// service, and the two path globals through which callers name the file of the next transfer.
//
// A KT150 command sequence (set the path globals, connect, transfer, decode or store, disconnect,
// delete the local file) holds g_deviceFtpLock from its first step to its last: the connection, the
// path globals, the local file and the KT150 history buffers are shared by every client. Each
// function here also takes the lock itself, so a single call is safe on its own.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

typedef void CURL;

// One open, logged-in FTP connection (libcurl keeps the control connection between transfers).
class DeviceFtpClient {
public:
    // Connects and logs in, within connectTimeoutMs for the TCP connect, greeting and login;
    // none when that fails. `host` is a dotted IPv4 address.
    static std::unique_ptr<DeviceFtpClient> Open(const std::string& host, int port, const std::string& user,
                                                 const std::string& password, long connectTimeoutMs);
    ~DeviceFtpClient();
    DeviceFtpClient(const DeviceFtpClient&) = delete;
    DeviceFtpClient& operator=(const DeviceFtpClient&) = delete;

    // Binary transfers. `remotePath` is sent to the server byte for byte (no directory changes,
    // empty path components kept). GetFile creates `localPath` exclusively (fails when it exists)
    // and removes it again when the transfer fails.
    bool PutFile(const std::string& localPath, std::string_view remotePath);
    bool GetFile(std::string_view remotePath, const std::string& localPath);

private:
    DeviceFtpClient(CURL* curl, std::string baseUrl);
    bool Perform(std::string_view remotePath);

    CURL* curl_;
    std::string baseUrl_;  // "ftp://host:port/"
};

// Held by every KT150 command sequence from its first step to its last (see above).
extern std::recursive_mutex g_deviceFtpLock;

// The connection to a device; empty before the first connect, after a failed one and after
// DisconnectDeviceFtp.
extern std::unique_ptr<DeviceFtpClient> g_deviceFtp;

// Remote directory of the next transfer, beginning and ending with "//" ("//file//file-c//"); the
// remote path is this value directly followed by g_ftpFileName.
extern std::u16string g_ftpRemoteDir;
// File name of the next transfer, on the device and in the program directory. Must be a plain
// file name (IsPlainFileName): a transfer refuses any other.
extern std::u16string g_ftpFileName;

// Opens g_deviceFtp to `host` (dotted IPv4) with the [FtpServer] account and port, active mode,
// binary transfers, within the environment's connect time-out. A connection still open is closed first. Logs
// nothing.
bool ConnectDeviceFtp(std::u16string_view host);
void DisconnectDeviceFtp();

// g_moduleDir + g_ftpFileName  ->  g_ftpRemoteDir + g_ftpFileName
bool UploadFtpFile();
// g_ftpRemoteDir + g_ftpFileName  ->  g_moduleDir + g_ftpFileName (created exclusively)
bool DownloadFtpFile();
// A local file to a remote path, both as given (the caller maps and checks the local path).
bool UploadFtpChannelTable(std::u16string localPath, std::u16string remotePath);

// A name that stays in its directory: not empty nor ".", no '/', '\\', "..", nor control characters.
bool IsPlainFileName(std::u16string_view name);

// The local file of a transfer, g_moduleDir + g_ftpFileName; false when g_ftpFileName is not a
// plain file name or the program directory is not known.
bool GetFtpLocalPath(std::string& path);
