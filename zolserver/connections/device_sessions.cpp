#include "connections/device_sessions.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "connections/connection_busy.h"
#include "connections/connection_tables.h"
#include "connections/net_endpoint.h"
#include "connections/sessions.h"
#include "core/log.h"
#include "core/main_thread.h"
#include "platform/codepage.h"
#include "platform/environment.h"

namespace {

// The most of a serial the offline message carries.
constexpr std::size_t kOfflineSerialBytes = 28;

std::string FieldText(const char* field, std::size_t size) {
    return std::string(field, strnlen(field, size));
}

void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

enum class SessionEnd { kNone, kProtocol, kClosed };

struct DeviceKind {
    bool (*handler)(CNetWork_KP&);
    const char* protocolLine;
    const char* closeErrorLine;
    const char* closeLine;
    const char* offlineFailureLine;
};

const DeviceKind kKT310Kind{
    HandleKT310Data,
    "ZolServer(KT310设备) "
    "ZolServer服务器接收KT310设备(设备序列号:%s)数据异常(不符合协议规定)被ZolServer服务器断开连接,"
    "工作无法继续进行...",
    "ZolServer(KT310设备) "
    "KT310设备端(设备序列号:%s)与ZolServer服务器的连接关闭断开时可能出现非法异常关闭断开情况,错误码号:%d...",
    "ZolServer(KT310设备) KT310设备(设备序列号:%s)与ZolServer服务器断开连接,工作无法继续进行...",
    "ZolServer(KT310设备) "
    "KT310设备端(设备序列号:%s)发送操作KT310设备离线修改状态位为零数据库线程信息异常失败(1)...",
};

const DeviceKind kStbKind{
    HandleStbData,
    "ZolServer(广电机顶盒(STB)设备) "
    "ZolServer服务器接收广电机顶盒设备(设备序列号:%s)数据异常(不符合协议规定)被ZolServer服务器断开连接,"
    "工作无法继续进行...",
    "ZolServer(广电机顶盒(STB)设备) "
    "广电机顶盒(STB)设备端(设备序列号:%s)与ZolServer服务器的连接关闭断开时可能出现非法异常关闭断开情况,"
    "错误码号:%d...",
    "ZolServer(广电机顶盒(STB)设备) "
    "广电机顶盒(STB)设备(设备序列号:%s)与ZolServer服务器断开连接,工作无法继续进行...",
    "ZolServer(广电机顶盒(STB)设备) "
    "广电机顶盒(STB)设备端(设备序列号:%s)发送操作广电机顶盒(STB)设备离线修改状态位为零数据库线程信息异常失败("
    "1)...",
};

// The serial as the log lines show it at this moment (empty before the device registered).
std::string LoggedSerial(const CNetWork_KP& endpoint) {
    if (endpoint.m_kind == KT310Session) {
        const char(&serial)[20] = g_kt310Connections.At(endpoint.m_kt310No).onlineSerials;
        return FieldText(serial, sizeof serial);
    }
    const char(&serial)[20] = g_stbConnections.At(endpoint.m_stbNo).serials;
    return FieldText(serial, sizeof serial);
}

// Serves read events until the handler refuses the data or the peer closes.
SessionEnd Serve(const DeviceKind& kind, CNetWork_KP& endpoint) {
    while (endpoint.m_stop.load() == 0) {
        platform::SocketEventResult event = platform::WaitSocketEvent(
            endpoint.m_socket, false, platform::CurrentEnvironment()->deviceSessions.eventWaitMs);
        if (event.event == platform::SocketEvent::kRead) {
            if (kind.handler(endpoint)) continue;
            WriteLog(kind.protocolLine, LoggedSerial(endpoint).c_str());
            return SessionEnd::kProtocol;
        }
        if (event.event == platform::SocketEvent::kClose) {
            if (event.error != 0) WriteLog(kind.closeErrorLine, LoggedSerial(endpoint).c_str(), event.error);
            WriteLog(kind.closeLine, LoggedSerial(endpoint).c_str());
            return SessionEnd::kClosed;
        }
        // A failed wait (a signal) is no event; the stop flag is looked at again.
        if (event.event == platform::SocketEvent::kFailed) Pause(10);
    }
    return SessionEnd::kNone;
}

void PostOffline(const DeviceKind& kind, std::uint32_t message, int number, std::string serial) {
    if (serial.size() > kOfflineSerialBytes) serial.resize(kOfflineSerialBytes);
    const std::string logged = serial;
    if (!platform::PostThreadMessage(g_mainThreadId, message, 0, static_cast<std::uint64_t>(number),
                                     std::move(serial))) {
        WriteLog(kind.offlineFailureLine, logged.c_str());
    }
}

// False when the session has no interpreter and serves nothing.
bool StartSession(CNetWork_KP& endpoint) {
    endpoint.m_workers.fetch_add(1);
    // The socket becomes non-blocking as event selection makes it: a receive finds no data
    // instead of waiting.
    platform::SetNonBlocking(endpoint.m_socket, true);
    return AttachTextHandler(endpoint);
}

// The number is given out again last, once the peer address and the socket entry are empty.
template <class Table>
void FinishSession(CNetWork_KP& endpoint, Table& table, int number) {
    endpoint.m_stop.store(1);
    table.SetPeerIp(number, nullptr);
    table.Sockets().InvalidateAndClose(static_cast<std::size_t>(number), endpoint.m_socket);
    delete endpoint.m_cmd;
    endpoint.m_cmd = nullptr;
    table.Release(number);
    endpoint.m_workers.fetch_sub(1);
    delete &endpoint;
}

}  // namespace

void KT310SessionThread(void* argument) {
    auto& endpoint = *static_cast<CNetWork_KP*>(argument);
    const int k = endpoint.m_kt310No;
    const bool serving = StartSession(endpoint);
    if (serving) endpoint.m_cmd->SetKt310ConnectionNumber(k);
    g_kt310Connections.Reset(k);

    const SessionEnd end = serving ? Serve(kKT310Kind, endpoint) : SessionEnd::kNone;
    // On every way out: the number is given out again only when no work of this connection can
    // still run on the main thread.
    RetireConnectionWork(g_kt310Connections.Generation(k), g_kt310Connections.DbBusy(k),
                         platform::CurrentEnvironment()->deviceSessions.kt310BusyPollMs);
    if (end != SessionEnd::kNone) {
        const KT310SessionInfo& session = g_kt310Connections.At(k).sessions;
        std::string serial = FieldText(session.serialNumber, sizeof session.serialNumber);
        g_kt310Connections.Reset(k);
        PostOffline(kKT310Kind, WM_ZOL_DEVICE_OFFLINE, k, std::move(serial));
    }
    FinishSession(endpoint, g_kt310Connections, k);
}

void StbSessionThread(void* argument) {
    auto& endpoint = *static_cast<CNetWork_KP*>(argument);
    const int b = endpoint.m_stbNo;
    const bool serving = StartSession(endpoint);
    if (serving) endpoint.m_cmd->SetStbConnectionNumber(b);
    g_stbConnections.Reset(b);

    const SessionEnd end = serving ? Serve(kStbKind, endpoint) : SessionEnd::kNone;
    const platform::Environment::DeviceSessions timing = platform::CurrentEnvironment()->deviceSessions;
    RetireConnectionWork(
        g_stbConnections.Generation(b), g_stbConnections.DbBusy(b),
        end == SessionEnd::kProtocol ? timing.stbBusyPollAfterFailureMs : timing.stbBusyPollAfterCloseMs);
    if (end != SessionEnd::kNone) {
        const char(&serials)[20] = g_stbConnections.At(b).serials;
        std::string serial = FieldText(serials, sizeof serials);
        g_stbConnections.Reset(b);
        PostOffline(kStbKind, WM_ZOL_STB_OFFLINE, b, std::move(serial));
    }
    FinishSession(endpoint, g_stbConnections, b);
}
