/*
 * Handlers that check what they can on the calling thread and pass the rest to the main thread as
 * a posted message. A MAC address is posted only after the registration, the parameter and its
 * format have passed in that order, and a refusal ends the command there. The two GIS requests go
 * straight to the post and share one message kind, told apart by the last number.
 */
#include "protocol/stb_commands.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "connections/connection_tables.h"
#include "core/main_thread.h"
#include "core/text_validators.h"
#include "platform/codepage.h"
#include "protocol/command_interpreter.h"

namespace {

// paramCopies entry of the MAC text of the box's last 20401.
constexpr int kStbMacCopy = 29;

// The serial number the box registered with (GBK), empty for a number outside the table.
std::string StbSerial(int b) {
    if (!g_stbConnections.Holds(b)) return std::string();
    const char(&serial)[20] = g_stbConnections.At(b).serials;
    // The length is bounded by the array, so a serial that fills all 20 bytes without a terminator
    // is still read correctly.
    return std::string(serial, strnlen(serial, sizeof serial));
}

}  // namespace

bool handlers::CmdSendStbMac(CNetCmd_KP& interpreter, ScpiParsedCommandRecord& command, const char*) {
    const ZolCommandInfo& info = *FindZolCommandInfo(::CmdSendStbMac);
    const int b = interpreter.stbConnectionNumber;
    const std::string serial = StbSerial(b);
    // Holds comes first so that At is not asked for a number outside the table.
    if (!g_stbConnections.Holds(b) || g_stbConnections.At(b).flags[0].load() == 0) {
        WriteCommandLog(
            info,
            "设备没有进行仪器类别和功能名称设置及注册,不能进行任何操作(网络连接号码:%d,设备序列号:%s)...", b,
            serial.c_str());
        return ReplyCommandFailure(interpreter, info);
    }
    std::vector<std::string> p;
    if (!TakeTextParameters(interpreter, info, command, {1}, {20}, p)) return false;
    const std::string& mac = p[0];
    // Stored before the format check, so a malformed address also replaces the previous copy.
    interpreter.paramCopies[kStbMacCopy] = platform::GbkToUtf16Lossy(mac);
    if (!IsMacAddressText(mac.c_str())) {
        WriteCommandLog(info, "协议解析出的MAC地址(%s)异常...", mac.c_str());
        return ReplyCommandFailure(interpreter, info);
    }
    char failure[256];
    std::snprintf(failure, sizeof failure, "(网络连接号码:%d,设备序列号:%s)给消息线程发送信息异常(1)...", b,
                  platform::GbkToUtf8Lossy(serial).c_str());
    // The main thread stores the address and answers the box.
    return PostCommandWorkOr(interpreter, info, WM_ZOL_STB_MAC_REGISTRATION, 0, static_cast<std::uint64_t>(b),
                             std::string(mac), failure);
}

// The main thread answers from the GIS data it publishes.
bool handlers::CmdCheckGisFileUpdate(CNetCmd_KP& interpreter, ScpiParsedCommandRecord&, const char*) {
    return PostCommandWork(interpreter, *FindZolCommandInfo(::CmdCheckGisFileUpdate), WM_ZOL_GIS_FILE_REQUEST,
                           static_cast<std::uint64_t>(interpreter.kt310ConnectionNumber), 0, std::string());
}

bool handlers::CmdDownloadGisFile(CNetCmd_KP& interpreter, ScpiParsedCommandRecord&, const char*) {
    // Same message as the check, with 1 in place of 0 to ask for the data.
    return PostCommandWork(interpreter, *FindZolCommandInfo(::CmdDownloadGisFile), WM_ZOL_GIS_FILE_REQUEST,
                           static_cast<std::uint64_t>(interpreter.kt310ConnectionNumber), 1, std::string());
}
