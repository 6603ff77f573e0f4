// A Web client's command for the device on its NETPORT: classified, kept in the client's staging
// record and queued as a copy for the NETPORT's command thread, straight from the client's own
// thread: the main thread, busy with every device's database work, stays out of the relay.
#include "protocol/netport_forwarding.h"

#include <cstring>

#include "connections/block_framing.h"
#include "connections/connection_tables.h"
#include "connections/net_endpoint.h"
#include "connections/netport/devices.h"
#include "core/log.h"
#include "protocol/command_interpreter.h"

namespace {

bool Stage(CNetCmd_KP& interpreter, std::uint32_t code, const char* line) {
    auto* endpoint = dynamic_cast<CNetWork_KP*>(interpreter.endpoint);
    const int s = interpreter.webClientNumber;
    if (endpoint == nullptr || !g_webClientConnections.Holds(s)) {
        if (!IsServerNetworkAlive()) WriteLog("ZolServer 服务器网络不通...");
        WriteLog("ZolServer 客户端(Web)网络指针异常...");
        return false;
    }
    NetportCommand& staged = g_webClientConnections.At(s).netportCommandStaging;
    staged.requester = CurrentRequester(endpoint, s);
    std::memset(staged.command, 0, sizeof staged.command);
    if (line != nullptr) {
        const std::size_t length = strnlen(line, sizeof staged.command - 1);
        std::memcpy(staged.command, line, length);
    }
    if (staged.command[0] == '\0') {
        WriteLog("ZolServer 客户端(Web)协议数据为空异常...");
        staged.kind = kindOther;
        return false;
    }
    staged.kind = ClassifyNetportCommand(code, staged.command);
    // The command thread answers a screen print without a path; the entry is queued all the same.
    if (staged.kind == kindScreenPrint && staged.filePath[0] == '\0') {
        WriteLog("ZolServer(Web前端多连接设备网口发送命令到线程队列) 线程消息中路径数据为空异常...");
    }
    // A full ring drops the command with its own log line; the client's line was taken.
    AppendNetportCommand(interpreter.netportNumber, staged);
    return true;
}

bool Forward(CNetCmd_KP& interpreter, std::uint32_t code, const char* line) {
    const int n = interpreter.netportNumber;
    if (n < 1 || n >= kNetportTableCount) return false;
    const std::int32_t type = g_netports[n].mountedType.load();
    if (type != interpreter.netportDeviceType) return false;
    if (type == 0) return true;
    if (type == kNoCardType) {
        WriteLog("ZolServer NETPORT(%d)设备网口挂载设备类型(%d)不存在!", n, type);
        return false;
    }
    if (type == kTypeNotYetKnown || IsKnownCardType(type)) return Stage(interpreter, code, line);
    return true;
}

}  // namespace

bool ForwardCommandToNetport(CNetCmd_KP& interpreter, const ScpiParsedCommandRecord& command,
                             const char* line) {
    return Forward(interpreter, command.commandCode, line);
}

bool ForwardRawCommandToNetport(CNetCmd_KP& interpreter, const char* line) {
    return Forward(interpreter, 0, line);
}
