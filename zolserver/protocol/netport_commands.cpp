#include "protocol/netport_commands.h"

#include <cstring>
#include <vector>

#include "connections/device_type_config.h"
#include "connections/netport_devices.h"
#include "connections/netport_registry.h"
#include "core/log.h"
#include "core/text_validators.h"
#include "platform/codepage.h"
#include "protocol/command_interpreter.h"

namespace {

bool EqualsIgnoringCase(const std::u16string& text, const char* word) {
    const std::size_t n = std::strlen(word);
    if (text.size() != n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        char16_t c = text[i];
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
        char w = word[i];
        if (w >= 'A' && w <= 'Z') w = static_cast<char>(w - 'A' + 'a');
        if (c != static_cast<char16_t>(w)) return false;
    }
    return true;
}

// A device that serves one Web client at a time.
bool IsSingleClientDevice(std::int32_t type) {
    if (type == 209) return true;
    const std::u16string function = GetCardTypeFunction(type);
    return EqualsIgnoringCase(function, "nb-7") || EqualsIgnoringCase(function, "gt55");
}

bool PlainAttach(CNetCmd_KP& interpreter, int n) {
    interpreter.netportDeviceType = g_netports[n].mountedType.load();
    interpreter.netportNumber = n;
    AddNetportClient(n, static_cast<std::uint32_t>(interpreter.webClientNumber));
    interpreter.netportMode = 1;
    return true;
}

bool AttachByOwnerRule(CNetCmd_KP& interpreter, int n) {
    if (!IsSingleClientDevice(g_netports[n].mountedType.load())) return PlainAttach(interpreter, n);
    {
        platform::CriticalSectionLock hold(g_netportClientLock);
        NetportClientOwner& owner = g_netportClientAssoc[n];
        if (owner.inUse != 0) return owner.client == interpreter.webClientNumber;
        owner = {interpreter.webClientNumber, 1};
    }
    return PlainAttach(interpreter, n);
}

void EmptySelection(CNetCmd_KP& interpreter) {
    for (int i = 0; i < 3; ++i) interpreter.paramCopies[i].clear();
}

}  // namespace

bool ConnectRemoteDevice(int n, CNetCmd_KP& interpreter, const std::string& address) {
    if (n < 1 || n >= kNetportTableCount) return false;
    const std::int32_t mounted = g_netports[n].mountedType.load();
    if (mounted == kTypeNotYetKnown) {
        WriteLog("ZolServer(远程连接设备) 设备(%d)正在进行远程连接注册操作，其他功能操作将不能进行...", n);
        return false;
    }
    if (mounted != 0) return AttachByOwnerRule(interpreter, n);
    // Connecting out to a remote device needs its session, which is not built yet.
    WriteLog("ZolServer(远程连接设备) 远程网络设备连接功能不可用,IP地址：%s...", address.c_str());
    return false;
}

namespace handlers {

bool CmdPortableDeviceInit(CNetCmd_KP& interpreter, ScpiParsedCommandRecord& command, const char*) {
    const ZolCommandInfo& info = *FindZolCommandInfo(::CmdPortableDeviceInit);
    std::vector<std::string> texts;
    if (!TakeTextParameters(interpreter, info, command, {1}, {20}, texts)) {
        EmptySelection(interpreter);
        return false;
    }
    EmptySelection(interpreter);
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
    EmptySelection(interpreter);
    return SendCommandReply(interpreter, info, kReplySuccess, kReplySuccessLength);
}

}  // namespace handlers
