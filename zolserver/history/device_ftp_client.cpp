/*
 * Sends files to a device and fetches files from it over FTP with libcurl, and makes sequences of
 * work on one instrument or local file wait for each other. ConnectDeviceFtp must succeed before
 * the upload and download functions can work; they build the paths, call the client in
 * g_deviceFtp, and log a failure. The client keeps one curl handle for the login and the transfers
 * after it, so PutFile and GetFile set their own options and put them back afterwards.
 */
#include "history/device_ftp_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <set>

#include "core/config.h"
#include "core/log.h"
#include "history/kt150_history_files.h"
#include "platform/codepage.h"
#include "platform/drives.h"
#include "platform/environment.h"

std::recursive_mutex g_deviceFtpLock;

// Each thread gets its own sequence, built on its first call and destroyed when the thread ends,
// so the reference must not outlive the thread.
DeviceFtpSequence& ThisThreadDeviceFtp() {
    thread_local DeviceFtpSequence sequence;
    return sequence;
}

// Stops the build if one of the two limits is changed without the other.
static_assert(kDeviceFtpDownloadMaxBytes == kKt150OpenHistoryMaxBytes);

namespace {

// A data connection that moves nothing for this long is given up at once, before the whole
// transfer's time is over.
constexpr long kStalledTransferSeconds = 60;

// The keys of the sequences under way (Kt150SequenceLock).
std::mutex g_sequenceKeysLock;
std::condition_variable g_sequenceKeyReleased;
// A key is in the set exactly while a lock holds it; read and change the set only under
// g_sequenceKeysLock.
std::set<std::string> g_sequenceKeys;

// Threads that arrive during the first call wait in call_once until the initialisation is over, so
// none creates a handle too early.
void InitCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The remote path goes into the URL percent-encoded, so that curl hands the server exactly these
// bytes; '/' stays as it is because with the no-CWD method curl sends the whole path in one command.
std::string PercentEncodePath(std::string_view path) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Room for the worst case, in which each byte becomes three characters.
    out.reserve(path.size() * 3);
    for (unsigned char c : path) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            // The byte is unsigned, so the shift gives 0 to 15: 0xB2 gives index 11 and then 2,
            // written as %B2.
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

// Reports the whole block as taken, since a smaller count would make curl fail the transfer.
size_t DiscardBody(char*, size_t size, size_t count, void*) { return size * count; }

// `received` never exceeds `maxBytes`, which keeps the unsigned subtraction in WriteToFile from
// wrapping.
struct Download {
    int fd;
    std::size_t received;
    std::size_t maxBytes;
};

// MAXFILESIZE holds only when the server announces the size: the count here holds always.
size_t WriteToFile(char* data, size_t size, size_t count, void* context) {
    Download& download = *static_cast<Download*>(context);
    const size_t total = size * count;
    // The block is checked before a byte of it is written. With a limit of 10 and 8 received, a
    // block of 3 is refused and the file stays at 8 bytes.
    if (total > download.maxBytes - download.received) return 0;  // makes curl stop with a write error
    size_t done = 0;
    while (done < total) {
        // write may take fewer bytes than asked, so the loop goes on from where it stopped.
        const ssize_t n = write(download.fd, data + done, total - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        done += static_cast<size_t>(n);
    }
    download.received += total;
    return total;
}

struct Upload {
    int fd;
    off_t sent;
    off_t size;
};

size_t ReadFromFile(char* buffer, size_t size, size_t count, void* context) {
    Upload& upload = *static_cast<Upload*>(context);
    // Capped at the size measured before the transfer, so bytes added to the file meanwhile are
    // not sent.
    const size_t want = std::min(size * count, static_cast<size_t>(upload.size - upload.sent));
    if (want == 0) return 0;
    ssize_t n;
    do {
        // Reads at its own offset, so the descriptor's file position neither matters nor moves.
        n = pread(upload.fd, buffer, want, upload.sent);
    } while (n < 0 && errno == EINTR);
    // Needs its own code because curl takes 0 as the normal end of the data.
    if (n < 0) return CURL_READFUNC_ABORT;
    upload.sent += n;
    return static_cast<size_t>(n);  // a file cut short ends early: curl sees the size differ
}

// The remote path as the device receives it: the system code page, as the platform sent it.
bool RemoteBytes(std::u16string_view path, std::string& out) { return platform::Utf16ToGbk(path, out); }

}  // namespace

Kt150SequenceLock::Kt150SequenceLock(std::string key) : key_(std::move(key)) {
    std::unique_lock<std::mutex> lock(g_sequenceKeysLock);
    // The wait and the insert happen under one hold of the mutex, so two waiters cannot both take
    // a freed key. A thread that already holds a key must not lock it again: it would wait for
    // itself.
    g_sequenceKeyReleased.wait(lock, [this] { return g_sequenceKeys.count(key_) == 0; });
    g_sequenceKeys.insert(key_);
}

Kt150SequenceLock::~Kt150SequenceLock() {
    // An object that holds no key must not erase one that another lock may own.
    if (!held_) return;
    {
        std::lock_guard<std::mutex> lock(g_sequenceKeysLock);
        g_sequenceKeys.erase(key_);
    }
    // Waiters for different keys share this condition variable; waking a single one might pick a
    // thread whose key is still taken.
    g_sequenceKeyReleased.notify_all();
}

Kt150SequenceLock Kt150SequenceLock::ForInstrument(std::string_view address) {
    // One instrument has one key however its address is written.
    std::string text(address);
    in_addr parsed;
    char canonical[INET_ADDRSTRLEN];
    if (inet_pton(AF_INET, text.c_str(), &parsed) == 1 &&
        inet_ntop(AF_INET, &parsed, canonical, sizeof canonical) != nullptr)
        text = canonical;
    // The prefix keeps instrument keys apart from file keys. Text that is not a dotted IPv4
    // address is used as it was given.
    return Kt150SequenceLock("instrument " + text);
}

Kt150SequenceLock Kt150SequenceLock::ForLocalFile(std::u16string_view fileName) {
    // Two names that convert to the same bytes share one key and simply wait for each other.
    return Kt150SequenceLock("file " + platform::Utf16ToGbkLossy(fileName));
}

DeviceFtpClient::DeviceFtpClient(CURL* curl, std::string baseUrl)
    : curl_(curl), baseUrl_(std::move(baseUrl)) {}

DeviceFtpClient::~DeviceFtpClient() { curl_easy_cleanup(curl_); }

// Takes a dotted IPv4 address only, as host names are not looked up. Returns a client that is
// already logged in, or null.
std::unique_ptr<DeviceFtpClient> DeviceFtpClient::Open(const std::string& host, int port,
                                                       const std::string& user, const std::string& password,
                                                       long connectTimeoutMs) {
    in_addr address;
    if (inet_pton(AF_INET, host.c_str(), &address) != 1 || port < 1 || port > 65535) return nullptr;
    InitCurlOnce();
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return nullptr;
    // From here the client owns the handle, so the early return after a failed login frees it too.
    std::unique_ptr<DeviceFtpClient> client(
        new DeviceFtpClient(curl, "ftp://" + host + ":" + std::to_string(port) + "/"));

    // Keeps curl from using signals for its timeouts, which is needed in a program with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "ftp");
    curl_easy_setopt(curl, CURLOPT_USERNAME, user.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, password.c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, connectTimeoutMs);
    // Bounds the whole login; Perform replaces it with the longer-lived transfer setting before
    // each transfer.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, connectTimeoutMs);  // the login too
    // Active mode: the device connects back to the address of our end of the control connection.
    curl_easy_setopt(curl, CURLOPT_FTPPORT, "-");
    curl_easy_setopt(curl, CURLOPT_FTP_USE_EPRT, 0L);  // plain PORT, which every device server knows
    curl_easy_setopt(curl, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_NOCWD));
    // Without this curl would resolve "." and ".." segments itself and ask for a different path.
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
    // Binary mode, so that line ends arrive unchanged.
    curl_easy_setopt(curl, CURLOPT_TRANSFERTEXT, 0L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kStalledTransferSeconds);

    // Log in without a transfer; curl keeps the control connection for the transfers that follow.
    curl_easy_setopt(curl, CURLOPT_URL, client->baseUrl_.c_str());
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, DiscardBody);
    if (curl_easy_perform(curl) != CURLE_OK) return nullptr;
    return client;
}

// The common last step of PutFile and GetFile, which must have set the direction and callbacks
// first. The slash that ends baseUrl_ is not part of the FTP path, so "a/b" is relative to the
// login directory and "/a/b" is absolute.
bool DeviceFtpClient::Perform(std::string_view remotePath) {
    const std::string url = baseUrl_ + PercentEncodePath(remotePath);
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    // The login left this switched on, and with it no file data would move.
    curl_easy_setopt(curl_, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, platform::CurrentEnvironment()->deviceFtp.transferTimeoutMs);
    return curl_easy_perform(curl_) == CURLE_OK;
}

// Reads from a descriptor that the caller opened and still owns. A negative descriptor, anything
// but a regular file, or a size above maxBytes is refused before the device is contacted; a size
// equal to the limit passes.
bool DeviceFtpClient::PutFile(int localFile, std::size_t maxBytes, std::string_view remotePath) {
    struct stat st;
    if (localFile < 0 || fstat(localFile, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uintmax_t>(st.st_size) > maxBytes)
        return false;
    Upload upload{localFile, 0, st.st_size};
    curl_easy_setopt(curl_, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl_, CURLOPT_READFUNCTION, ReadFromFile);
    curl_easy_setopt(curl_, CURLOPT_READDATA, &upload);
    curl_easy_setopt(curl_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(st.st_size));
    const bool ok = Perform(remotePath);
    // The handle outlives this call but `upload` does not, so the pointer must go, and a GetFile
    // that follows must not run as an upload.
    curl_easy_setopt(curl_, CURLOPT_UPLOAD, 0L);
    curl_easy_setopt(curl_, CURLOPT_READFUNCTION, nullptr);
    curl_easy_setopt(curl_, CURLOPT_READDATA, nullptr);
    curl_easy_setopt(curl_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(-1));
    return ok;
}

bool DeviceFtpClient::GetFile(std::string_view remotePath, const std::string& localPath,
                              std::size_t maxBytes) {
    // Fails if the name already exists, so the caller has to remove an older copy first.
    const int fd = open(localPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    Download download{fd, 0, maxBytes};
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, WriteToFile);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &download);
    curl_easy_setopt(curl_, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBytes));
    bool ok = Perform(remotePath);
    // Back to the state after login, since `download` is about to go out of scope.
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, DiscardBody);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(curl_, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(0));
    // A delayed write error may first show up at close, so it counts as a failed download and the
    // incomplete copy is removed.
    if (close(fd) != 0) ok = false;
    if (!ok) unlink(localPath.c_str());  // ours: created exclusively above
    return ok;
}

// Two dots in a row are refused anywhere, so "a..b" fails while "a.b" passes. Both kinds of slash
// and control characters are refused as well.
bool IsPlainFileName(std::u16string_view name) {
    if (name.empty() || name == u"." || name.find(u"..") != std::u16string_view::npos) return false;
    for (char16_t c : name) {
        if (c == u'/' || c == u'\\' || c < 0x20 || c == 0x7f) return false;
    }
    return true;
}

bool GetFtpLocalPath(std::string& path) {
    std::string name;
    if (g_moduleDir.empty() || !IsPlainFileName(g_ftpFileName) ||
        !platform::Utf16ToUtf8(g_ftpFileName, name)) {
        return false;
    }
    // No separator is added, so g_moduleDir must end with one. `path` is left untouched on
    // failure.
    path = g_moduleDir + name;
    return true;
}

bool ConnectDeviceFtp(std::u16string_view host) {
    // Dropped first, so a failed connect leaves no client instead of the previous device's.
    g_deviceFtp.reset();
    std::string narrowHost;
    if (!platform::Utf16ToUtf8(host, narrowHost)) return false;
    // A port text that is not a number becomes 0 in atoi, which Open refuses.
    g_deviceFtp =
        DeviceFtpClient::Open(narrowHost, std::atoi(g_cfgFtpPort), g_cfgFtpUserName, g_cfgFtpPassword,
                              platform::CurrentEnvironment()->deviceFtp.connectTimeoutMs);
    return g_deviceFtp != nullptr;
}

void DisconnectDeviceFtp() { g_deviceFtp.reset(); }

bool UploadFtpFile() {
    std::string local, remote;
    // GetFtpLocalPath comes first because it also vets g_ftpFileName, which is then joined to the
    // remote directory.
    bool ok = GetFtpLocalPath(local) && g_deviceFtp && RemoteBytes(g_ftpRemoteDir + g_ftpFileName, remote);
    if (ok) {
        // The file this service wrote beside itself: no link under its name is followed.
        const platform::FileDescriptor file(
            open(local.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        // The -1 becomes the largest size_t, meaning no size limit. A failed open is not tested
        // here, as PutFile checks the descriptor itself.
        ok = g_deviceFtp->PutFile(file.Get(), static_cast<std::size_t>(-1), remote);
    }
    if (!ok) WriteLog("ZolServer 上传FTP服务器文件失败...");
    return ok;
}

// Both paths are worked out before the device is asked. GetFile creates the local file
// exclusively, so a copy left from an earlier download makes this fail.
bool DownloadFtpFile(std::size_t maxBytes) {
    std::string local, remote;
    const bool ok = GetFtpLocalPath(local) && g_deviceFtp &&
                    RemoteBytes(g_ftpRemoteDir + g_ftpFileName, remote) &&
                    g_deviceFtp->GetFile(remote, local, maxBytes);
    if (!ok) WriteLog("ZolServer 下载FTP服务器文件失败...");
    return ok;
}

// Unlike UploadFtpFile, it takes an open descriptor and a full remote path, so neither
// g_ftpFileName nor g_ftpRemoteDir plays a part.
bool UploadFtpChannelTable(int localFile, std::size_t maxBytes, std::u16string remotePath) {
    std::string remote;
    const bool ok =
        g_deviceFtp && RemoteBytes(remotePath, remote) && g_deviceFtp->PutFile(localFile, maxBytes, remote);
    if (!ok) WriteLog("ZolServer 上传FTP服务器频道表文件失败...");
    return ok;
}
