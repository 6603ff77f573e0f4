#include "history/device_ftp_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "core/config.h"
#include "core/log.h"
#include "platform/codepage.h"
#include "platform/environment.h"

std::recursive_mutex g_deviceFtpLock;
std::unique_ptr<DeviceFtpClient> g_deviceFtp;
std::u16string g_ftpRemoteDir;
std::u16string g_ftpFileName;

namespace {

// A data connection that moves nothing for this long is given up, so that a device that vanishes
// mid-transfer does not hold the KT150 sequence lock for ever.
constexpr long kStalledTransferSeconds = 60;

void InitCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The remote path goes into the URL percent-encoded, so that curl hands the server exactly these
// bytes; '/' stays as it is because with the no-CWD method curl sends the whole path in one command.
std::string PercentEncodePath(std::string_view path) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size() * 3);
    for (unsigned char c : path) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

size_t DiscardBody(char*, size_t size, size_t count, void*) { return size * count; }

size_t WriteToFd(char* data, size_t size, size_t count, void* context) {
    const int fd = *static_cast<int*>(context);
    const size_t total = size * count;
    size_t done = 0;
    while (done < total) {
        const ssize_t n = write(fd, data + done, total - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;  // makes curl stop with a write error
        done += static_cast<size_t>(n);
    }
    return total;
}

// The remote path as the device receives it: the system code page, as the platform sent it.
bool RemoteBytes(std::u16string_view path, std::string& out) { return platform::Utf16ToGbk(path, out); }

bool PutOnDevice(const std::string& localPath, std::u16string_view remotePath) {
    std::string remote;
    return g_deviceFtp && RemoteBytes(remotePath, remote) && g_deviceFtp->PutFile(localPath, remote);
}

bool GetFromDevice(std::u16string_view remotePath, const std::string& localPath) {
    std::string remote;
    return g_deviceFtp && RemoteBytes(remotePath, remote) && g_deviceFtp->GetFile(remote, localPath);
}

}  // namespace

DeviceFtpClient::DeviceFtpClient(CURL* curl, std::string baseUrl)
    : curl_(curl), baseUrl_(std::move(baseUrl)) {}

DeviceFtpClient::~DeviceFtpClient() { curl_easy_cleanup(curl_); }

std::unique_ptr<DeviceFtpClient> DeviceFtpClient::Open(const std::string& host, int port,
                                                       const std::string& user, const std::string& password,
                                                       long connectTimeoutMs) {
    in_addr address;
    if (inet_pton(AF_INET, host.c_str(), &address) != 1 || port < 1 || port > 65535) return nullptr;
    InitCurlOnce();
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return nullptr;
    std::unique_ptr<DeviceFtpClient> client(
        new DeviceFtpClient(curl, "ftp://" + host + ":" + std::to_string(port) + "/"));

    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "ftp");
    curl_easy_setopt(curl, CURLOPT_USERNAME, user.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, password.c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, connectTimeoutMs);
    // Active mode: the device connects back to the address of our end of the control connection.
    curl_easy_setopt(curl, CURLOPT_FTPPORT, "-");
    curl_easy_setopt(curl, CURLOPT_FTP_USE_EPRT, 0L);  // plain PORT, which every device server knows
    curl_easy_setopt(curl, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_NOCWD));
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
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

bool DeviceFtpClient::Perform(std::string_view remotePath) {
    const std::string url = baseUrl_ + PercentEncodePath(remotePath);
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_NOBODY, 0L);
    return curl_easy_perform(curl_) == CURLE_OK;
}

bool DeviceFtpClient::PutFile(const std::string& localPath, std::string_view remotePath) {
    const int fd = open(localPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    FILE* file = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? fdopen(fd, "rb") : nullptr;
    if (file == nullptr) {
        close(fd);
        return false;
    }
    curl_easy_setopt(curl_, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl_, CURLOPT_READFUNCTION, nullptr);  // fread on READDATA
    curl_easy_setopt(curl_, CURLOPT_READDATA, file);
    curl_easy_setopt(curl_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(st.st_size));
    const bool ok = Perform(remotePath);
    curl_easy_setopt(curl_, CURLOPT_UPLOAD, 0L);
    curl_easy_setopt(curl_, CURLOPT_READDATA, nullptr);
    curl_easy_setopt(curl_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(-1));
    std::fclose(file);
    return ok;
}

bool DeviceFtpClient::GetFile(std::string_view remotePath, const std::string& localPath) {
    int fd = open(localPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, WriteToFd);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &fd);
    bool ok = Perform(remotePath);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, DiscardBody);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, nullptr);
    if (close(fd) != 0) ok = false;
    if (!ok) unlink(localPath.c_str());  // ours: created exclusively above
    return ok;
}

bool IsPlainFileName(std::u16string_view name) {
    if (name.empty() || name == u"." || name.find(u"..") != std::u16string_view::npos) return false;
    for (char16_t c : name) {
        if (c == u'/' || c == u'\\' || c < 0x20 || c == 0x7f) return false;
    }
    return true;
}

bool GetFtpLocalPath(std::string& path) {
    std::lock_guard<std::recursive_mutex> lock(g_deviceFtpLock);
    std::string name;
    if (g_moduleDir.empty() || !IsPlainFileName(g_ftpFileName) ||
        !platform::Utf16ToUtf8(g_ftpFileName, name)) {
        return false;
    }
    path = g_moduleDir + name;
    return true;
}

bool ConnectDeviceFtp(std::u16string_view host) {
    std::lock_guard<std::recursive_mutex> lock(g_deviceFtpLock);
    g_deviceFtp.reset();
    std::string narrowHost;
    if (!platform::Utf16ToUtf8(host, narrowHost)) return false;
    g_deviceFtp =
        DeviceFtpClient::Open(narrowHost, std::atoi(g_cfgFtpPort), g_cfgFtpUserName, g_cfgFtpPassword,
                              platform::CurrentEnvironment()->deviceFtp.connectTimeoutMs);
    return g_deviceFtp != nullptr;
}

void DisconnectDeviceFtp() {
    std::lock_guard<std::recursive_mutex> lock(g_deviceFtpLock);
    g_deviceFtp.reset();
}

bool UploadFtpFile() {
    std::lock_guard<std::recursive_mutex> lock(g_deviceFtpLock);
    std::string local;
    const bool ok = GetFtpLocalPath(local) && PutOnDevice(local, g_ftpRemoteDir + g_ftpFileName);
    if (!ok) WriteLog("ZolServer 上传FTP服务器文件失败...");
    return ok;
}

bool DownloadFtpFile() {
    std::lock_guard<std::recursive_mutex> lock(g_deviceFtpLock);
    std::string local;
    const bool ok = GetFtpLocalPath(local) && GetFromDevice(g_ftpRemoteDir + g_ftpFileName, local);
    if (!ok) WriteLog("ZolServer 下载FTP服务器文件失败...");
    return ok;
}

bool UploadFtpChannelTable(std::u16string localPath, std::u16string remotePath) {
    std::lock_guard<std::recursive_mutex> lock(g_deviceFtpLock);
    std::string local;
    const bool ok = platform::Utf16ToUtf8(localPath, local) && PutOnDevice(local, remotePath);
    if (!ok) WriteLog("ZolServer 上传FTP服务器频道表文件失败...");
    return ok;
}
