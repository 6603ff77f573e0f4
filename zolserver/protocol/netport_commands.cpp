#include "protocol/netport_commands.h"

#include <atomic>
#include <cstring>
#include <vector>

#include "connections/connection_tables.h"
#include "connections/device_type_config.h"
#include "connections/netport/devices.h"
#include "connections/netport/registry.h"
#include "core/log.h"
#include "core/text_helpers.h"
#include "core/text_validators.h"
#include "platform/codepage.h"
#include "protocol/command_interpreter.h"
#include "protocol/remote_device_connect.h"

namespace {

std::atomic<RegisteredDeviceLookup> g_registeredDeviceLookup{nullptr};

}  // namespace

void SetRegisteredDeviceLookup(RegisteredDeviceLookup lookup) { g_registeredDeviceLookup.store(lookup); }

namespace handlers {

bool CmdPortableDeviceInit(CNetCmd_KP& interpreter, ScpiParsedCommandRecord& command, const char*) {
    const ZolCommandInfo& info = *FindZolCommandInfo(::CmdPortableDeviceInit);
    std::vector<std::string> texts;
    if (!TakeTextParameters(interpreter, info, command, {1}, {20}, texts)) {
        interpreter.EmptyDeviceSelection();
        return false;
    }
    interpreter.EmptyDeviceSelection();
    const std::string& address = texts[0];
    if (!IsIpv4String(platform::GbkToUtf16Lossy(address))) {
        WriteCommandLog(info, "远程网络设备的IP地址(%s)格式异常...", address.c_str());
        return ReplyCommandFailure(interpreter, info);
    }
    const int n = AssignDeviceSlot(platform::GbkToUtf16Lossy(address));
    interpreter.remoteDeviceNumber = n;
    if (n < 1) {
        WriteCommandLog(info, "服务器动态分配设备网口挂载设备号(设备IP地址(%s))异常...", address.c_str());
        return ReplyCommandFailure(interpreter, info);
    }
    if (!ConnectRemoteDevice(n, interpreter, address)) {
        const std::string port = GetDevicePortText(g_otdrDevicePort);
        WriteCommandLog(info, "检查设备网口挂载设备IP地址(%s)或监听端口号(%s)有效性异常...", address.c_str(),
                        port.c_str());
        return ReplyCommandFailure(interpreter, info);
    }
    interpreter.EmptyDeviceSelection();
    return SendCommandReply(interpreter, info, kReplySuccess, kReplySuccessLength);
}

bool CmdPortableDeviceOperationInit(CNetCmd_KP& interpreter, ScpiParsedCommandRecord& command, const char*) {
    const ZolCommandInfo& info = *FindZolCommandInfo(::CmdPortableDeviceOperationInit);
    interpreter.EmptyDeviceSelection();
    const std::vector<std::int64_t>& values = command.integerValues;
    if (values.empty()) {
        WriteCommandLog(info, "协议解析出的参数异常...");
        return ReplyCommandFailure(interpreter, info);
    }
    if (values.size() != 1) {
        WriteCommandLog(info, "协议解析出的参数数量(%d个)与协议规定数量不符异常错误...",
                        static_cast<int>(values.size()));
        return ReplyCommandFailure(interpreter, info);
    }
    if (g_webClientConnections.Holds(interpreter.webClientNumber)) {
        char(&path)[kNetportPathBytes] =
            g_webClientConnections.At(interpreter.webClientNumber).netportCommandStaging.filePath;
        std::memset(path, 0, sizeof path);
    }
    std::u16string serial, type, ip;
    const RegisteredDeviceLookup lookup = g_registeredDeviceLookup.load();
    if (lookup == nullptr || !lookup(values[0], serial, type, ip)) {
        WriteCommandLog(info, "数据库查询结果异常错误...");
        return ReplyCommandFailure(interpreter, info);
    }
    const std::string address = platform::Utf16ToGbkLossy(ip);
    if (!IsIpv4String(ip)) {
        WriteCommandLog(info, "远程网络设备的IP地址(%s)格式异常...", address.c_str());
        SendCommandReply(interpreter, info, kReplyErr3, kReplyErrLength);
        return false;
    }
    const int n = AssignDeviceSlot(ip);
    interpreter.remoteDeviceNumber = n;
    if (n < 1) {
        WriteCommandLog(info, "服务器动态分配设备网口挂载设备号(设备IP地址(%s))异常...", address.c_str());
        SendCommandReply(interpreter, info, kReplyErr3, kReplyErrLength);
        return false;
    }
    const std::string typeText = platform::Utf16ToGbkLossy(type);
    if (!ConnectRemoteDeviceOfType(interpreter, n, address, platform::Utf16ToGbkLossy(serial), typeText)) {
        const std::string port = GetDevicePortText(g_otdrDevicePort);
        WriteCommandLog(info, "检查设备网口挂载设备IP地址(%s)或监听端口号(%s)有效性异常...", address.c_str(),
                        port.c_str());
        SendCommandReply(interpreter, info, kReplyErr3, kReplyErrLength);
        return false;
    }
    // The card types keep their names in capitals and their functions in small letters.
    const std::int32_t cardType = static_cast<std::int32_t>(DecimalValueOf(typeText));
    interpreter.deviceTypeName() = GetCardTypeName(cardType);
    interpreter.deviceFunctionName() = GetCardTypeFunction(cardType);
    return SendCommandReply(interpreter, info, kReplySuccess, kReplySuccessLength);
}

}  // namespace handlers
