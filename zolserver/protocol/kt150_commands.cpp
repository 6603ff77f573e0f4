#include "protocol/kt150_commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connections/kt150_control_client.h"
#include "connections/ping_thread.h"
#include "core/log.h"
#include "core/request_codes_and_replies.h"
#include "core/text_validators.h"
#include "history/device_ftp_client.h"
#include "history/ftp_plan_slots.h"
#include "history/kt150_history_fetch.h"
#include "history/kt150_history_files.h"
#include "platform/codepage.h"
#include "platform/drives.h"
#include "platform/environment.h"
#include "protocol/command_interpreter.h"

namespace {

std::atomic<DirectDeviceRequest> g_directDeviceRequest{nullptr};

struct HistoryKind {
    std::uint32_t code;
    int request;
    const char* extension;
    const char* word;  // of the parse failure line
    bool (*fetch)(std::u16string_view fileName, std::u16string_view ipAddress, const Kt150HistoryUse& use);
};

constexpr HistoryKind kHistoryKinds[] = {
    {CmdQueryCmHistory, TYPE_KT150HISTORY_CM, ".cm", "CM", FetchKt150CmHistory},
    {CmdQueryQamHistory, TYPE_KT150HISTORY_QAM, ".qd", "QAM", FetchKt150QamHistory},
    {CmdQueryLimitHistory, TYPE_KT150HISTORY_LIMIT, ".lim", "LIMIT", FetchKt150LimitHistory},
    {CmdQueryTiltHistory, TYPE_KT150HISTORY_TILT, ".til", "TILT", FetchKt150TiltHistory},
    {CmdQuerySpecHistory, TYPE_KT150HISTORY_SPECTRUM, ".spe", "SPEC", FetchKt150SpectrumHistory},
    {CmdQueryLevelHistory, TYPE_KT150HISTORY_LEVEL, ".lev", "LEVEL", FetchKt150LevelHistory},
};

void Wait(int ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
int SettleMs() { return platform::CurrentEnvironment()->kt150.settleMs; }

bool RunDirectRequest(const ZolCommandInfo& info, int code, int value) {
    const DirectDeviceRequest request = g_directDeviceRequest.load();
    if (request == nullptr) {
        WriteCommandLog(info, "数据库请求服务尚未启动...");
        return false;
    }
    return request(code, value);
}

int DecimalInt(const std::string& text) { return static_cast<int>(std::strtol(text.c_str(), nullptr, 10)); }

bool Succeed(CNetCmd_KP& interpreter, const ZolCommandInfo& info) {
    return SendCommandReply(interpreter, info, kReplySuccess, kReplySuccessLength);
}

std::string FileNameText() {
    return std::string(platform::CutGbk(platform::Utf16ToGbkLossy(g_ftpFileName), 255));
}

// Deletes the local file of the current transfer; true when it is gone (or never was there).
bool DeleteLocalFile() {
    std::string path;
    if (!GetFtpLocalPath(path)) return true;
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

// The plan file of a client, "C\dir\name" (checked: no '.', its first '\' second), is the client
// path "C:\dir\name" below the drive root. It is opened there once, confined (no link, nothing
// outside the root), and the upload reads that descriptor: what is sent is the file that was
// checked, whatever is renamed or linked on its way afterwards. Invalid when it is not there or
// is no regular file below the root.
platform::FileDescriptor OpenPlanFile(const std::string& text) {
    std::u16string path;
    std::vector<std::string> parts;
    if (!platform::GbkToUtf16(text, path) || path.empty()) return platform::FileDescriptor();
    path.insert(1, 1, u':');
    if (!platform::MapDrivePath(path, parts)) return platform::FileDescriptor();
    return platform::OpenDriveFileForReading(parts);
}

// Writes the project file in the program directory, replacing any old one.
bool WriteProjectFile(const std::array<char, kKt150ProjectBlockLength>& project) {
    std::string path;
    if (!GetFtpLocalPath(path)) return false;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return false;
    const ssize_t n = ::write(fd, project.data(), project.size());
    return (::close(fd) == 0) && n == static_cast<ssize_t>(project.size());
}

bool CheckAddress(CNetCmd_KP& interpreter, const ZolCommandInfo& info, const std::string& address) {
    if (IsIpv4String(platform::GbkToUtf16Lossy(address))) return true;
    WriteCommandLog(info, "连接FTP服务器的IP地址格式非法，IP地址为：%s...", address.c_str());
    return ReplyCommandFailure(interpreter, info);
}

}  // namespace

void SetDirectDeviceRequest(DirectDeviceRequest request) { g_directDeviceRequest.store(request); }

namespace handlers {

bool CmdSetKt150Address(CNetCmd_KP& interpreter, ScpiParsedCommandRecord& command, const char*) {
    const ZolCommandInfo& info = *FindZolCommandInfo(::CmdSetKt150Address);
    std::vector<std::string> texts;
    if (!TakeTextParameters(interpreter, info, command, {1}, {20}, texts)) return false;
    const std::u16string address = platform::GbkToUtf16Lossy(texts[0]);
    if (!IsIpv4String(address)) {
        WriteCommandLog(info, "IP地址(%s)格式异常...", texts[0].c_str());
        return ReplyCommandFailure(interpreter, info);
    }
    RequestPing(address, interpreter.webClientNumber);
    return Succeed(interpreter, info);
}

bool CmdUploadChannelTable(CNetCmd_KP& interpreter, ScpiParsedCommandRecord& command, const char*) {
    const ZolCommandInfo& info = *FindZolCommandInfo(::CmdUploadChannelTable);
    std::vector<std::string> texts;
    if (!TakeTextParameters(interpreter, info, command, {3}, {200, 200, 20}, texts)) return false;
    const std::string& file = texts[0];
    const std::string& address = texts[2];
    g_ftpRemoteDir.assign(1, u'/');
    g_ftpFileName = GetPlanSlotFileName(texts[1]);
    if (!IsLocalPathText(0, platform::GbkToUtf16Lossy(file))) {
        WriteCommandLog(info, "频道表加载路径非法，路径名为：%s...", file.c_str());
        return ReplyCommandFailure(interpreter, info);
    }
    const platform::FileDescriptor plan = OpenPlanFile(file);
    if (!plan.Valid()) {
        WriteCommandLog(info, "频道表加载路径不存在，路径名为：%s...", file.c_str());
        return ReplyCommandFailure(interpreter, info);
    }
    if (!IsIpv4String(platform::GbkToUtf16Lossy(address))) {
        WriteCommandLog(info, "连接FTP服务器的IP地址格式非法，IP地址为：%s...", address.c_str());
        return ReplyCommandFailure(interpreter, info);
    }
    const Kt150SequenceLock instrument = Kt150SequenceLock::ForInstrument(address);
    int mode = kEchoOn;
    switch (QueryDeviceEcho(address)) {
        case kEchoNoAnswer:
            WriteCommandLog(info, "读取KT150设备回显命令异常，IP地址为：%s...", address.c_str());
            return ReplyCommandFailure(interpreter, info);
        case kEchoOff:
            if (!SetDeviceEcho(address, true)) {
                WriteCommandLog(info, "设置KT150设备回显命令异常，IP地址为：%s...", address.c_str());
                return ReplyCommandFailure(interpreter, info);
            }
            break;
        case kEchoOn:
            break;
        case kEchoUnknown:
            mode = kEchoUnknown;
            break;
    }
    if (!RequestPlanFromFtp(address, mode)) {
        WriteCommandLog(info, "连接FTP服务器并将用户频道表复制到ftp目录失败，IP地址为：%s...",
                        address.c_str());
        return ReplyCommandFailure(interpreter, info);
    }
    Wait(SettleMs());
    if (!ConnectDeviceFtp(platform::GbkToUtf16Lossy(address))) {
        WriteCommandLog(info, "连接FTP服务器失败，IP地址为：%s...", address.c_str());
        return ReplyCommandFailure(interpreter, info);
    }
    bool ok = UploadFtpChannelTable(plan.Get(), kKt150PlanFileMaxBytes, g_ftpRemoteDir + g_ftpFileName);
    if (!ok) {
        WriteCommandLog(info, "上传频道表文件%s到FTP服务器失败...", FileNameText().c_str());
    } else {
        if (mode == kEchoUnknown) Wait(SettleMs());
        ok = RequestPlanRefresh(address, mode);
        if (!ok)
            WriteCommandLog(info, "用ftp目录的频道表文件%s更新用户频道表失败...", FileNameText().c_str());
    }
    DisconnectDeviceFtp();
    return ok ? Succeed(interpreter, info) : ReplyCommandFailure(interpreter, info);
}

bool CmdAutoTest(CNetCmd_KP& interpreter, ScpiParsedCommandRecord& command, const char*) {
    const ZolCommandInfo& info = *FindZolCommandInfo(::CmdAutoTest);
    std::vector<std::string> texts;
    if (!TakeTextParameters(interpreter, info, command, {2}, {20, 20}, texts)) return false;
    const std::string& address = texts[1];
    const Kt150SequenceLock instrument = Kt150SequenceLock::ForInstrument(address);
    std::array<char, kKt150ProjectBlockLength> project;
    {
        // The request fills the service's one project block: taken from it in the same hold.
        std::lock_guard<std::recursive_mutex> block(g_deviceFtpLock);
        if (!RunDirectRequest(info, TYPE_AUTOTEST_PROJECT_KT150, DecimalInt(texts[0]))) {
            WriteCommandLog(info, "读取数据库相关自动测试数据失败，自动测试数据序号为：%s...",
                            texts[0].c_str());
            return ReplyCommandFailure(interpreter, info);
        }
        project = g_kt150ProjectBlock;
    }
    const Kt150SequenceLock localFile = Kt150SequenceLock::ForLocalFile(g_ftpFileName);
    // The project file exists only for its upload: every ending below removes it.
    WriteProjectFile(project);
    if (!CheckAddress(interpreter, info, address)) {
        DeleteLocalFile();
        return false;
    }
    if (!ConnectDeviceFtp(platform::GbkToUtf16Lossy(address))) {
        WriteCommandLog(info, "连接FTP服务器失败，IP地址为：%s...", address.c_str());
        DeleteLocalFile();
        return ReplyCommandFailure(interpreter, info);
    }
    Wait(SettleMs());
    bool ok = UploadFtpFile();
    DisconnectDeviceFtp();
    if (!ok) WriteCommandLog(info, "上传自动测试文件%s到FTP服务器失败...", FileNameText().c_str());
    if (!DeleteLocalFile()) {
        WriteCommandLog(info, "删除本地生成的自动测试文件%s失败...", FileNameText().c_str());
        ok = false;
    }
    return ok ? Succeed(interpreter, info) : ReplyCommandFailure(interpreter, info);
}

bool CmdQueryKt150History(CNetCmd_KP& interpreter, ScpiParsedCommandRecord& command, const char*) {
    const HistoryKind* kind = nullptr;
    for (const HistoryKind& k : kHistoryKinds) {
        if (k.code == command.commandCode) kind = &k;
    }
    if (kind == nullptr) return false;
    const ZolCommandInfo& info = *FindZolCommandInfo(kind->code);
    std::vector<std::string> texts;
    if (!TakeTextParameters(interpreter, info, command, {4}, {256, 200, 20, 20}, texts)) return false;
    const std::string& name = texts[0];
    const std::string& address = texts[3];
    std::u16string name16;
    const std::u16string extension(kind->extension,
                                   kind->extension + std::char_traits<char>::length(kind->extension));
    // The name becomes a file of the program directory: one that could leave it is refused here,
    // before any FTP traffic.
    if (!platform::GbkToUtf16(name, name16) || !IsPlainFileName(name16 + extension)) {
        WriteCommandLog(info, "历史记录文件名(%s)非法...", name.c_str());
        return ReplyCommandFailure(interpreter, info);
    }
    g_ftpRemoteDir = GetPlanSlotDirectory(texts[1]);
    g_ftpFileName = name16 + extension;
    if (!CheckAddress(interpreter, info, address)) return false;
    const Kt150SequenceLock instrument = Kt150SequenceLock::ForInstrument(address);
    const Kt150SequenceLock localFile = Kt150SequenceLock::ForLocalFile(g_ftpFileName);
    // Stored while the decoded buffer is held, so that another fetch cannot overwrite it first.
    bool stored = false;
    const auto store = [&] { stored = RunDirectRequest(info, kind->request, DecimalInt(texts[2])); };
    if (!kind->fetch(name16, platform::GbkToUtf16Lossy(address), store)) {
        DeleteLocalFile();
        const std::string line =
            std::string("解析") + kind->word +
            "历史记录文件信息失败，历史记录文件名(%s)，路径(%s)，历史记录数据序号(%s)，IP地址(%s)...";
        WriteCommandLog(info, line.c_str(), name.c_str(), texts[1].c_str(), texts[2].c_str(),
                        address.c_str());
        return ReplyCommandFailure(interpreter, info);
    }
    if (!stored) {
        DeleteLocalFile();
        WriteCommandLog(info, "写入数据库相关历史记录数据失败，历史记录数据序号为：%s...", texts[2].c_str());
        return ReplyCommandFailure(interpreter, info);
    }
    if (!DeleteLocalFile()) {
        WriteCommandLog(info, "删除本地生成的历史记录文件%s失败...", name.c_str());
        return ReplyCommandFailure(interpreter, info);
    }
    return Succeed(interpreter, info);
}

}  // namespace handlers
