// The FTP client that moves files to and from a KT150 analyzer, and the two path globals through
// which callers name the file of the next transfer.
//
// A KT150 command sequence (set the path globals, connect, transfer, decode or store, disconnect,
// delete the local file) runs on its client's thread, and the connection and the path globals
// are that thread's own: sequences to different instruments run side by side, and a slow
// instrument holds up only its own requester. What the sequences share is serialised: one
// sequence at a time per instrument and per local file name (Kt150SequenceLock), and the KT150
// history buffers and the project block under g_deviceFtpLock, taken only for the short steps
// that use them (never for a transfer).
//
// Every transfer ends within the environment's transfer time (deviceFtp.transferTimeoutMs), and a
// download takes at most the bytes its caller allows.
#pragma once

#include <cstddef>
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

    // Binary transfers, each within the environment's transfer time. `remotePath` is sent to the
    // server byte for byte (no directory changes, empty path components kept). PutFile sends the
    // regular file open on `localFile` from its start, refusing one of more than `maxBytes`.
    // GetFile creates `localPath` exclusively (fails when it exists), fails once the file passes
    // `maxBytes`, and removes it again when the transfer fails.
    bool PutFile(int localFile, std::size_t maxBytes, std::string_view remotePath);
    bool GetFile(std::string_view remotePath, const std::string& localPath, std::size_t maxBytes);

private:
    DeviceFtpClient(CURL* curl, std::string baseUrl);
    bool Perform(std::string_view remotePath);

    CURL* curl_;
    std::string baseUrl_;  // "ftp://host:port/"
};

// Held by a KT150 command sequence around the steps that use the shared history buffers or the
// project block (see above); never across a transfer or a wait on an instrument.
extern std::recursive_mutex g_deviceFtpLock;

// Held by a KT150 command sequence for all its steps, once for its instrument and once for its
// local file name: two holders of the same key never overlap, other keys go on. Take the
// instrument's before the file's, and neither while holding g_deviceFtpLock.
class Kt150SequenceLock {
public:
    static Kt150SequenceLock ForInstrument(std::string_view address);
    static Kt150SequenceLock ForLocalFile(std::u16string_view fileName);
    ~Kt150SequenceLock();
    Kt150SequenceLock(Kt150SequenceLock&& other) noexcept : key_(std::move(other.key_)), held_(other.held_) {
        other.held_ = false;
    }
    Kt150SequenceLock(const Kt150SequenceLock&) = delete;
    Kt150SequenceLock& operator=(const Kt150SequenceLock&) = delete;
    Kt150SequenceLock& operator=(Kt150SequenceLock&&) = delete;

private:
    explicit Kt150SequenceLock(std::string key);
    std::string key_;
    bool held_ = true;
};

// What one KT150 command sequence uses: its connection and its path globals, the calling
// thread's own (a sequence runs on its client's thread from first step to last).
struct DeviceFtpSequence {
    // The connection to a device; empty before the first connect, after a failed one and after
    // DisconnectDeviceFtp.
    std::unique_ptr<DeviceFtpClient> connection;
    // Remote directory of the next transfer, beginning and ending with "//" ("//file//file-c//");
    // the remote path is this value directly followed by the file name.
    std::u16string remoteDir;
    // File name of the next transfer, on the device and in the program directory. Must be a plain
    // file name (IsPlainFileName): a transfer refuses any other.
    std::u16string fileName;
};
DeviceFtpSequence& ThisThreadDeviceFtp();

// The names every caller uses for them. Reached through a function rather than as thread_local
// variables: GCC 12 miscompiles the sanitizer's null check of a thread_local string used from
// another file (the check always fails).
#define g_deviceFtp (ThisThreadDeviceFtp().connection)
#define g_ftpRemoteDir (ThisThreadDeviceFtp().remoteDir)
#define g_ftpFileName (ThisThreadDeviceFtp().fileName)

// Opens g_deviceFtp to `host` (dotted IPv4) with the [FtpServer] account and port, active mode,
// binary transfers, within the environment's connect time-out. A connection still open is closed first. Logs
// nothing.
bool ConnectDeviceFtp(std::u16string_view host);
void DisconnectDeviceFtp();

// g_moduleDir + g_ftpFileName  ->  g_ftpRemoteDir + g_ftpFileName (a link under the name is refused)
bool UploadFtpFile();
// The largest download DownloadFtpFile takes unless its caller says less: the largest history file.
inline constexpr std::size_t kDeviceFtpDownloadMaxBytes = 4u << 20;
// g_ftpRemoteDir + g_ftpFileName  ->  g_moduleDir + g_ftpFileName (created exclusively), at most
// `maxBytes`: a longer file fails and leaves nothing.
bool DownloadFtpFile(std::size_t maxBytes = kDeviceFtpDownloadMaxBytes);
// The regular file open on `localFile` (the caller opened it confined to its root) to a remote
// path, refused when it is larger than `maxBytes`.
bool UploadFtpChannelTable(int localFile, std::size_t maxBytes, std::u16string remotePath);

// A name that stays in its directory: not empty nor ".", no '/', '\\', "..", nor control characters.
bool IsPlainFileName(std::u16string_view name);

// The local file of a transfer, g_moduleDir + g_ftpFileName; false when g_ftpFileName is not a
// plain file name or the program directory is not known.
bool GetFtpLocalPath(std::string& path);
