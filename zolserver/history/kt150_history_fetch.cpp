/*
 * Runs one fetch for any KT150 history kind, driven by a constant row that gives the kind's
 * number, log lines and decoder. The fetch connects, downloads to the local file, closes the
 * session, and only then takes the lock to check, read and decode that file into the kind's global
 * buffer. The caller's callback runs last, still under the lock. Each failure ends the fetch
 * before the callback.
 */
#include "history/kt150_history_fetch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "core/log.h"
#include "history/device_ftp_client.h"
#include "history/kt150_history_files.h"
#include "platform/codepage.h"
#include "platform/drives.h"

namespace {

// What differs between the kinds. Both lines are printf formats: downloadLine takes the file name,
// lengthLine the file name and then the length as an int.
struct FetchKind {
    int kind;
    const char* downloadLine;
    const char* lengthLine;  // none for CM: its length is not checked
    // Decodes into the kind's global buffer, so it may be called only under g_deviceFtpLock. Null
    // for CM, which has nothing to decode.
    bool (*decode)(std::span<const uint8_t> file);
};

const FetchKind kCm{kKt150HistoryCm, "ZolServer 下载CM(%s)历史记录到本地失败...", nullptr, nullptr};
const FetchKind kQam{kKt150HistoryQam, "ZolServer 下载QAM(%s)历史记录到本地失败...",
                     "ZolServer 解析QAM(%s)历史记录文件发现数据长度(%d个字节)异常...",
                     [](std::span<const uint8_t> f) { return DecodeKt150QamHistory(f, g_kt150QamHistory); }};
const FetchKind kLimit{
    kKt150HistoryLimit, "ZolServer 下载合格线(Limit)(文件名称：%s)历史记录到本地失败...",
    "ZolServer 解析合格线(Limit)(文件名称：%s)历史记录文件发现数据长度(%d个字节)异常...",
    [](std::span<const uint8_t> f) { return DecodeKt150LimitHistory(f, g_kt150LimitHistory); }};
// Has the same decoder and buffer as kLevel, so a Tilt fetch replaces the result of an earlier
// Level fetch and the other way round.
const FetchKind kTilt{
    kKt150HistoryTilt, "ZolServer 下载斜率(%s)历史记录到本地失败...",
    "ZolServer 解析斜率(%s)历史记录文件发现数据长度(%d个字节)异常...",
    [](std::span<const uint8_t> f) { return DecodeKt150LevelHistory(f, g_kt150TiltLevelHistory); }};
const FetchKind kSpectrum{
    kKt150HistorySpectrum, "ZolServer 下载频谱(%s)历史记录到本地失败...",
    "ZolServer 解析频谱(%s)历史记录文件发现数据长度(%d个字节)异常...",
    [](std::span<const uint8_t> f) { return DecodeKt150SpectrumHistory(f, g_kt150SpectrumHistory); }};
const FetchKind kLevel{
    kKt150HistoryLevel, "ZolServer 下载电平(%s)历史记录到本地失败...",
    "ZolServer 解析电平(%s)历史记录文件发现数据长度(%d个字节)异常...",
    [](std::span<const uint8_t> f) { return DecodeKt150LevelHistory(f, g_kt150TiltLevelHistory); }};

// The limit counts GBK bytes, not characters: a Chinese character takes two.
std::string LogText(std::u16string_view text, std::size_t maxBytes) {
    return std::string(platform::CutGbk(platform::Utf16ToGbkLossy(text), maxBytes));
}

// Every byte a decoder reads; a Spectrum file may be longer, and the rest is not read.
std::size_t BytesToRead(int kind, std::size_t length) {
    if (kind != kKt150HistorySpectrum) return length;
    // The cap also bounds the read buffer, so a very long Spectrum file doesn't cause an equally
    // large allocation.
    return std::min(length, kKt150LongHeaderLength + kKt150SpectrumDataLength);
}

// Opens the downloaded file, checks its length and decodes it; false when it cannot be read.
bool ReadAndDecode(const FetchKind& kind, std::u16string_view fileName) {
    std::string path;
    if (!GetFtpLocalPath(path)) return false;
    // O_NOFOLLOW refuses a symbolic link in place of the file, and O_NONBLOCK keeps the open from
    // hanging on a FIFO before the type check below can reject it.
    const platform::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    // Type and length come from the open descriptor, so they belong to the very file that is read
    // afterwards, even if the path is replaced meanwhile.
    if (!file.Valid() || ::fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const std::size_t length = static_cast<std::size_t>(st.st_size);
    // CM has no lengthLine to log, so this relies on the length check accepting every CM file, an
    // empty one included.
    if (!IsKt150HistoryLengthValid(kind.kind, length)) {
        WriteLog(kind.lengthLine, LogText(fileName, 254).c_str(),
                 static_cast<int>(std::min<std::size_t>(length, INT_MAX)));
        return false;
    }
    if (kind.decode == nullptr) return true;
    std::vector<uint8_t> bytes(BytesToRead(kind.kind, length));
    std::size_t done = 0;
    while (done < bytes.size()) {
        // The offset is passed on each call, so a short read simply continues at the next missing
        // byte.
        const ssize_t n =
            ::pread(file.Get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        // Zero here means that the file became shorter after fstat. Giving up before the decoder
        // runs keeps a half-read file out of the shared buffer.
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return kind.decode(bytes);
}

bool FetchKt150History(const FetchKind& kind, std::u16string_view fileName, std::u16string_view ipAddress,
                       const Kt150HistoryUse& use) {
    if (!ConnectDeviceFtp(ipAddress)) {
        WriteLog("ZolServer 连接FTP服务器失败，IP地址为：%s...", LogText(ipAddress, 28).c_str());
        return false;
    }
    // The kind's largest length goes in as the download limit, so an oversized file fails here
    // with the download line, not later with the length line.
    if (!DownloadFtpFile(Kt150HistoryMaxBytes(kind.kind))) {
        WriteLog(kind.downloadLine, LogText(fileName, 254).c_str());
        DisconnectDeviceFtp();
        return false;
    }
    DisconnectDeviceFtp();
    // The buffers are the whole service's: decoded and used in one hold.
    std::lock_guard<std::recursive_mutex> buffers(g_deviceFtpLock);
    // The lock is recursive, so a caller that already holds it for its whole sequence can take it
    // again here.
    if (!ReadAndDecode(kind, fileName)) return false;
    // An empty callback tests false and is skipped. For CM it runs as well, although no buffer has
    // changed.
    if (use) use();
    return true;
}

}  // namespace

bool FetchKt150CmHistory(std::u16string_view fileName, std::u16string_view ipAddress,
                         const Kt150HistoryUse& use) {
    return FetchKt150History(kCm, fileName, ipAddress, use);
}
bool FetchKt150QamHistory(std::u16string_view fileName, std::u16string_view ipAddress,
                          const Kt150HistoryUse& use) {
    return FetchKt150History(kQam, fileName, ipAddress, use);
}
bool FetchKt150LimitHistory(std::u16string_view fileName, std::u16string_view ipAddress,
                            const Kt150HistoryUse& use) {
    return FetchKt150History(kLimit, fileName, ipAddress, use);
}
bool FetchKt150TiltHistory(std::u16string_view fileName, std::u16string_view ipAddress,
                           const Kt150HistoryUse& use) {
    return FetchKt150History(kTilt, fileName, ipAddress, use);
}
bool FetchKt150SpectrumHistory(std::u16string_view fileName, std::u16string_view ipAddress,
                               const Kt150HistoryUse& use) {
    return FetchKt150History(kSpectrum, fileName, ipAddress, use);
}
bool FetchKt150LevelHistory(std::u16string_view fileName, std::u16string_view ipAddress,
                            const Kt150HistoryUse& use) {
    return FetchKt150History(kLevel, fileName, ipAddress, use);
}
