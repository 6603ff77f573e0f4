#include "connections/device_sessions.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

#include "connections/connection_busy.h"
#include "connections/connection_tables.h"
#include "connections/listeners.h"
#include "connections/net_endpoint.h"
#include "connections/sessions.h"
#include "core/config.h"
#include "core/log.h"
#include "core/main_thread.h"
#include "core/text_helpers.h"
#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/environment.h"

namespace {

// The most of a serial the offline message carries.
constexpr std::size_t kOfflineSerialBytes = 28;

enum class SessionEnd { kNone, kProtocol, kClosed };

struct DeviceKind {
    bool (*handler)(CNetWork_KP&);
    const char* protocolLine;
    const char* closeErrorLine;
    const char* closeLine;
    const char* offlineFailureLine;
    const char* unreadLine;        // the serial and the bound in bytes
    const char* unregisteredLine;  // the peer address and the limit in seconds
    bool (*registered)(const CNetWork_KP&);
};

bool Kt310Registered(const CNetWork_KP& endpoint) {
    return g_kt310Connections.At(endpoint.m_kt310No).sessions.enrolled != 0;
}

bool StbRegistered(const CNetWork_KP& endpoint) {
    return g_stbConnections.At(endpoint.m_stbNo).flags[0].load() != 0;
}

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
    "ZolServer(KT310设备) "
    "KT310设备(设备序列号:%s)未接收的返回数据超过%d字节(设备不再接收数据)被ZolServer服务器断开连接,"
    "工作无法继续进行...",
    "ZolServer(KT310设备) KT310设备(IP地址:%s)连接后%d秒内没有完成注册被ZolServer服务器断开连接...",
    Kt310Registered,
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
    "ZolServer(广电机顶盒(STB)设备) "
    "广电机顶盒(STB)设备(设备序列号:%s)未接收的返回数据超过%d字节(设备不再接收数据)被ZolServer服务器断开连接,"
    "工作无法继续进行...",
    "ZolServer(广电机顶盒(STB)设备) "
    "广电机顶盒(STB)设备(IP地址:%s)连接后%d秒内没有完成注册被ZolServer服务器断开连接...",
    StbRegistered,
};

std::string PeerText(const CNetWork_KP& endpoint) {
    return endpoint.m_kind == KT310Session ? endpoint.m_kt310PeerIp : endpoint.m_stbPeerIp;
}

// The serial as the log lines show it at this moment (empty before the device registered).
std::string LoggedSerial(const CNetWork_KP& endpoint) {
    if (endpoint.m_kind == KT310Session) {
        const char(&serial)[20] = g_kt310Connections.At(endpoint.m_kt310No).onlineSerials;
        return SessionText(serial);
    }
    const char(&serial)[20] = g_stbConnections.At(endpoint.m_stbNo).serials;
    return SessionText(serial);
}

SessionEnd EndUnread(const DeviceKind& kind, const CNetWork_KP& endpoint) {
    WriteLog(kind.unreadLine, LoggedSerial(endpoint).c_str(),
             static_cast<int>(platform::CurrentEnvironment()->answers.unsentLimitBytes));
    return SessionEnd::kClosed;
}

SessionEnd EndClosed(const DeviceKind& kind, const CNetWork_KP& endpoint, int error) {
    if (error != 0) WriteLog(kind.closeErrorLine, LoggedSerial(endpoint).c_str(), error);
    WriteLog(kind.closeLine, LoggedSerial(endpoint).c_str());
    return SessionEnd::kClosed;
}

// Serves read events until the handler refuses the data, the peer closes, leaves its answers
// unread past their bound or has not registered within the time limit; sends the answers that
// wait as the socket drains. An idle registered device costs nothing: the wait has no time-out; an
// answer that has to wait, or a registration the main thread takes back, wakes it.
SessionEnd Serve(const DeviceKind& kind, CNetWork_KP& endpoint, PeerAdmission& admission) {
    const auto registrationDeadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(RegistrationLimitMs());
    const ServingThread serving(endpoint.m_output);
    while (endpoint.m_stop.load() == 0) {
        const bool registered = kind.registered(endpoint);
        // A registered device no longer counts against its address's unregistered connections.
        if (registered) admission.Release();
        const int waitMs = registered ? -1 : platform::MsUntil(registrationDeadline);
        platform::SocketEventResult event =
            platform::WaitSocketEventOrWake(endpoint.m_socket, waitMs, endpoint.m_output.HasWaiting());
        if (endpoint.m_output.Overflowed()) return EndUnread(kind, endpoint);
        // A registration that is under way (or was refused meanwhile) is looked at afresh.
        if (!kind.registered(endpoint) && platform::MsUntil(registrationDeadline) == 0) {
            WriteLog(kind.unregisteredLine, PeerText(endpoint).c_str(), RegistrationLimitMs() / 1000);
            return SessionEnd::kClosed;
        }
        // A failed send shows as the close event that follows it.
        if (event.writable) endpoint.m_output.Flush(endpoint.m_socket);
        if (event.event == platform::SocketEvent::kRead) {
            if (kind.handler(endpoint)) {
                // The handler found the connection gone and left the rest of what it sent unserved.
                if (endpoint.m_departed.load() != 0)
                    return EndClosed(kind, endpoint, endpoint.m_departedError.load());
                continue;
            }
            // The handler's own answer may have been the one that passed the bound.
            if (endpoint.m_output.Overflowed()) return EndUnread(kind, endpoint);
            WriteLog(kind.protocolLine, LoggedSerial(endpoint).c_str());
            return SessionEnd::kProtocol;
        }
        if (event.event == platform::SocketEvent::kClose) return EndClosed(kind, endpoint, event.error);
        // A wait cut by a wake or a signal is no event: the connection is looked at again. Any
        // other failure means the socket can no longer be waited on.
        if (event.event == platform::SocketEvent::kFailed && !event.CutShort()) {
            return EndClosed(kind, endpoint, event.error);
        }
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

int RegistrationLimitMs() {
    long long seconds = DecimalValueOf(g_cfgRegisterTimeOut);
    // Before the settings are read (or when none could be), the default.
    if (seconds <= 0) seconds = kDefaultRegisterTimeOutSeconds;
    return static_cast<int>(std::min<long long>(
        seconds * 1000, platform::CurrentEnvironment()->deviceSessions.registrationLimitMs));
}

void KT310SessionThread(void* argument) {
    auto& endpoint = *static_cast<CNetWork_KP*>(argument);
    const int k = endpoint.m_kt310No;
    PeerAdmission admission(KT310Session, endpoint.m_kt310PeerIp);
    const bool serving = StartSession(endpoint);
    if (serving) endpoint.m_cmd->SetKt310ConnectionNumber(k);
    g_kt310Connections.Reset(k);

    const SessionEnd end = serving ? Serve(kKT310Kind, endpoint, admission) : SessionEnd::kNone;
    admission.Release();
    // On every way out: the number is given out again only when no work of this connection can
    // still run on the main thread.
    RetireConnectionWork(g_kt310Connections.Generation(k), g_kt310Connections.DbBusy(k),
                         g_kt310Connections.At(k).requestsInFlight);
    if (end != SessionEnd::kNone) {
        const KT310SessionInfo& session = g_kt310Connections.At(k).sessions;
        std::string serial = SessionText(session.serialNumber);
        g_kt310Connections.Reset(k);
        PostOffline(kKT310Kind, WM_ZOL_DEVICE_OFFLINE, k, std::move(serial));
    }
    FinishSession(endpoint, g_kt310Connections, k);
}

void StbSessionThread(void* argument) {
    auto& endpoint = *static_cast<CNetWork_KP*>(argument);
    const int b = endpoint.m_stbNo;
    PeerAdmission admission(StbSession, endpoint.m_stbPeerIp);
    const bool serving = StartSession(endpoint);
    if (serving) endpoint.m_cmd->SetStbConnectionNumber(b);
    g_stbConnections.Reset(b);

    const SessionEnd end = serving ? Serve(kStbKind, endpoint, admission) : SessionEnd::kNone;
    admission.Release();
    RetireConnectionWork(g_stbConnections.Generation(b), g_stbConnections.DbBusy(b),
                         g_stbConnections.At(b).requestsInFlight);
    if (end != SessionEnd::kNone) {
        const char(&serials)[20] = g_stbConnections.At(b).serials;
        std::string serial = SessionText(serials);
        g_stbConnections.Reset(b);
        PostOffline(kStbKind, WM_ZOL_STB_OFFLINE, b, std::move(serial));
    }
    FinishSession(endpoint, g_stbConnections, b);
}
