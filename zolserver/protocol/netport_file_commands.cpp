#include "protocol/netport_file_commands.h"

#include <cstring>
#include <string>
#include <vector>

#include "common/ascii_text.h"
#include "connections/connection_tables.h"
#include "connections/device_type_config.h"
#include "connections/netport/file_storage.h"
#include "connections/netport/screenshot_storage.h"
#include "core/log.h"
#include "core/text_validators.h"
#include "platform/codepage.h"
#include "protocol/command_interpreter.h"
#include "protocol/netport_forwarding.h"

namespace {

constexpr char kModelNameQuery[] = "0290RMODelname?\r\n";

bool FailPath(CNetCmd_KP& interpreter, const ZolCommandInfo& info) {
    interpreter.fileSavePath().clear();
    return ReplyCommandFailure(interpreter, info);
}

// The device the client selected, with the file save path 20002 set for it.
bool HasDeviceAndPath(CNetCmd_KP& interpreter) {
    return interpreter.netportMode != 0 && interpreter.netportNumber != 0 &&
           !interpreter.deviceTypeName().empty() && !interpreter.deviceFunctionName().empty() &&
           !interpreter.fileSavePath().empty();
}

}  // namespace

namespace handlers {

bool CmdSetFileSavePath(CNetCmd_KP& interpreter, ScpiParsedCommandRecord& command, const char*) {
    const ZolCommandInfo& info = *FindZolCommandInfo(::CmdSetFileSavePath);
    if (interpreter.deviceTypeName().empty() || interpreter.deviceFunctionName().empty()) {
        WriteCommandLog(info, "设备类型名称及功能名称不可识别，请先设置设备端口号...");
        return FailPath(interpreter, info);
    }
    std::vector<std::string> texts;
    if (!TakeTextParameters(interpreter, info, command, {1}, {200}, texts)) {
        interpreter.fileSavePath().clear();
        return false;
    }
    const std::string& received = texts[0];
    // Decoded strictly: a byte that is no GBK could otherwise swallow the separator after it.
    std::u16string text;
    const bool decoded = platform::GbkToUtf16(received, text);
    if (decoded && text.empty()) {
        WriteCommandLog(info, "协议解析出的文件(图片)保存路径为空异常...");
        return FailPath(interpreter, info);
    }
    if (!decoded || !IsLocalPathText(1, text)) {
        WriteCommandLog(info, "协议解析出的文件(图片)保存路径(%s)格式异常...", received.c_str());
        return FailPath(interpreter, info);
    }
    std::u16string path = text;
    path.insert(1, 1, u':');
    // The device side saves under the code-page copy of the path: a path that does not fit it
    // whole would be saved under another name.
    std::string narrow;
    if (!CheckSavePath(path) || !platform::Utf16ToGbk(path, narrow) || narrow.size() >= kNetportPathBytes) {
        WriteCommandLog(info, "协议解析出的文件(图片)保存路径(%s)无法创建...", received.c_str());
        return FailPath(interpreter, info);
    }
    interpreter.fileSavePath() = path;
    const int s = interpreter.webClientNumber;
    if (!g_webClientConnections.Holds(s)) {
        WriteLog("ZolServer 客户端(Web)网络指针异常...");
        return FailPath(interpreter, info);
    }
    char* filePath = g_webClientConnections.At(s).netportCommandStaging.filePath;
    std::memset(filePath, 0, kNetportPathBytes);
    std::memcpy(filePath, narrow.data(), narrow.size());
    return SendCommandReply(interpreter, info, kReplySuccess, kReplySuccessLength);
}

bool CmdRemoteDevicePortsChanged(CNetCmd_KP&, ScpiParsedCommandRecord&, const char*) {
    const ZolCommandInfo& info = *FindZolCommandInfo(::CmdRemoteDevicePortsChanged);
    if (!LoadOtdrDevicePort()) {
        SetDevicePortText(g_otdrDevicePort, "5888");
        WriteCommandLog(info, "获取数据库远程网络设备(OTDR)监听端口号异常失败...");
    }
    if (!LoadSlmDevicePort()) {
        SetDevicePortText(g_slmDevicePort, "5888");
        WriteTaggedLog("SLM便携设备数据库相关参数更改通知",
                       "获取数据库远程网络设备(SLM)监听端口号异常失败...");
    }
    return true;
}

bool CmdScreenshot(CNetCmd_KP& interpreter, ScpiParsedCommandRecord& command, const char* line) {
    const ZolCommandInfo& info = *FindZolCommandInfo(::CmdScreenshot);
    if (!HasDeviceAndPath(interpreter)) {
        interpreter.EmptyDeviceSelection();
        return ReplyCommandFailure(interpreter, info);
    }
    const bool askModel =
        ScreenModelGroupOf(platform::Utf16ToGbkLossy(interpreter.deviceTypeName())) !=
            ScreenModelGroup::kNone ||
        common::EqualsIgnoringAsciiCase(platform::Utf16ToGbkLossy(interpreter.deviceFunctionName()), "otdr");
    return ForwardCommandToNetport(interpreter, command, askModel ? kModelNameQuery : line);
}

bool CmdSorFile(CNetCmd_KP& interpreter, ScpiParsedCommandRecord& command, const char* line) {
    const ZolCommandInfo& info = *FindZolCommandInfo(::CmdSorFile);
    if (!HasDeviceAndPath(interpreter)) {
        interpreter.EmptyDeviceSelection();
        return ReplyCommandFailure(interpreter, info);
    }
    return ForwardCommandToNetport(interpreter, command, line);
}

}  // namespace handlers
