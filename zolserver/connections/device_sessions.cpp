#include "connections/device_sessions.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

#include "connections/connection_busy.h"
#include "connections/connection_tables.h"
#include "connections/net_endpoint.h"
#include "connections/online_serials.h"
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

const DeviceSessionKind kKT310Kind{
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
};

const DeviceSessionKind kStbKind{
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
};

bool IsKt310(const CNetWork_KP& endpoint) { return endpoint.m_kind == KT310Session; }

std::string PeerText(const CNetWork_KP& endpoint) {
    return IsKt310(endpoint) ? endpoint.m_kt310PeerIp : endpoint.m_stbPeerIp;
}

// The serial as the log lines show it at this moment (empty before the device registered, and
// on a connection that has no number yet).
std::string LoggedSerial(const CNetWork_KP& endpoint) {
    if (IsKt310(endpoint)) {
        if (!g_kt310Connections.Holds(endpoint.m_kt310No)) return std::string();
        return SessionText(g_kt310Connections.At(endpoint.m_kt310No).onlineSerials);
    }
    if (!g_stbConnections.Holds(endpoint.m_stbNo)) return std::string();
    return SessionText(g_stbConnections.At(endpoint.m_stbNo).serials);
}

// A line of a connection's end: one of a connection that never registered names no device, and a
// flood of them costs a line a second (core/log.h); a device's own is written each time.
template <class... Args>
void EndLine(const CNetWork_KP& endpoint, const char* format, const std::string& serial, Args... args) {
    if (!serial.empty()) {
        WriteLog(format, serial.c_str(), args...);
        return;
    }
    WriteFloodLog(format, PeerText(endpoint), format, serial.c_str(), args...);
}

void PostOffline(const DeviceSessionKind& kind, std::uint32_t message, int number, std::string serial) {
    if (serial.size() > kOfflineSerialBytes) serial.resize(kOfflineSerialBytes);
    const std::string logged = serial;
    if (!platform::PostThreadMessage(g_mainThreadId, message, 0, static_cast<std::uint64_t>(number),
                                     std::move(serial))) {
        WriteLog(kind.offlineFailureLine, logged.c_str());
    }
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

// Serves read events until the handler refuses the data, the peer closes, leaves its answers
// unread past their bound or has not registered within the time limit; sends the answers that
// wait as the socket drains. An idle registered device costs nothing: the wait has no time-out; an
// answer that has to wait, or a registration the main thread takes back, wakes it.
SessionEnd Serve(CNetWork_KP& endpoint) {
    const auto registrationDeadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(RegistrationLimitMs());
    const ServingThread serving(endpoint.m_output);
    while (endpoint.m_stop.load() == 0) {
        const bool registered = DeviceRegistered(endpoint);
        const int waitMs = registered ? -1 : platform::MsUntil(registrationDeadline);
        platform::SocketEventResult event =
            platform::WaitSocketEventOrWake(endpoint.m_socket, waitMs, endpoint.m_output.HasWaiting());
        if (endpoint.m_output.Overflowed()) return EndUnread(endpoint);
        // A registration that is under way (or was refused meanwhile) is looked at afresh.
        if (!DeviceRegistered(endpoint) && platform::MsUntil(registrationDeadline) == 0) {
            return EndUnregistered(endpoint);
        }
        // A failed send shows as the close event that follows it.
        if (event.writable) endpoint.m_output.Flush(endpoint.m_socket);
        if (event.event == platform::SocketEvent::kRead) {
            if (HandleKT310Data(endpoint)) {
                // The handler found the connection gone and left the rest of what it sent unserved.
                if (endpoint.m_departed.load() != 0)
                    return EndClosed(endpoint, endpoint.m_departedError.load());
                continue;
            }
            // The handler's own answer may have been the one that passed the bound.
            if (endpoint.m_output.Overflowed()) return EndUnread(endpoint);
            return EndProtocol(endpoint);
        }
        if (event.event == platform::SocketEvent::kClose) return EndClosed(endpoint, event.error);
        // A wait cut by a wake or a signal is no event: the connection is looked at again. Any
        // other failure means the socket can no longer be waited on.
        if (event.event == platform::SocketEvent::kFailed && !event.CutShort()) {
            return EndClosed(endpoint, event.error);
        }
    }
    return SessionEnd::kNone;
}

}  // namespace

int RegistrationLimitMs() {
    long long seconds = DecimalValueOf(g_cfgRegisterTimeOut);
    // Before the settings are read (or when none could be), the default.
    if (seconds <= 0) seconds = kDefaultRegisterTimeOutSeconds;
    return static_cast<int>(std::min<long long>(
        seconds * 1000, platform::CurrentEnvironment()->deviceSessions.registrationLimitMs));
}

const DeviceSessionKind& SessionKindOf(const CNetWork_KP& endpoint) {
    return IsKt310(endpoint) ? kKT310Kind : kStbKind;
}

bool DeviceRegistered(const CNetWork_KP& endpoint) {
    if (IsKt310(endpoint)) {
        return g_kt310Connections.Holds(endpoint.m_kt310No) &&
               g_kt310Connections.At(endpoint.m_kt310No).sessions.enrolled != 0;
    }
    return g_stbConnections.Holds(endpoint.m_stbNo) &&
           g_stbConnections.At(endpoint.m_stbNo).flags[0].load() != 0;
}

SessionEnd EndUnread(const CNetWork_KP& endpoint) {
    EndLine(endpoint, SessionKindOf(endpoint).unreadLine, LoggedSerial(endpoint),
            static_cast<int>(platform::CurrentEnvironment()->answers.unsentLimitBytes));
    return SessionEnd::kClosed;
}

SessionEnd EndClosed(const CNetWork_KP& endpoint, int error) {
    const DeviceSessionKind& kind = SessionKindOf(endpoint);
    const std::string serial = LoggedSerial(endpoint);
    if (error != 0) EndLine(endpoint, kind.closeErrorLine, serial, error);
    EndLine(endpoint, kind.closeLine, serial);
    return SessionEnd::kClosed;
}

SessionEnd EndProtocol(const CNetWork_KP& endpoint) {
    EndLine(endpoint, SessionKindOf(endpoint).protocolLine, LoggedSerial(endpoint));
    return SessionEnd::kProtocol;
}

SessionEnd EndUnregistered(const CNetWork_KP& endpoint) {
    // It names the address, never a device: one line a second however many time out.
    const char* line = SessionKindOf(endpoint).unregisteredLine;
    WriteFloodLog(line, PeerText(endpoint), line, PeerText(endpoint).c_str(), RegistrationLimitMs() / 1000);
    return SessionEnd::kClosed;
}

void EndDeviceClaim(CNetWork_KP& endpoint) {
    std::string serial;
    if (IsKt310(endpoint)) {
        const int k = endpoint.m_kt310No;
        if (!g_kt310Connections.Holds(k)) return;
        std::lock_guard<std::mutex> hold(g_onlineSerialLock);
        char(&claim)[20] = g_kt310Connections.At(k).onlineSerials;
        if (claim[0] == '\0') return;
        serial = SessionText(claim);
        std::memset(claim, 0, sizeof claim);
        PostOffline(kKT310Kind, WM_ZOL_DEVICE_OFFLINE, k, std::move(serial));
        return;
    }
    const int b = endpoint.m_stbNo;
    if (!g_stbConnections.Holds(b)) return;
    std::lock_guard<std::mutex> hold(g_onlineSerialLock);
    // The record keeps its serial for the main thread's work still under way for the box; the
    // index no longer finds the box by it.
    const char(&held)[20] = g_stbConnections.At(b).serials;
    if (held[0] == '\0') return;
    serial = SessionText(held);
    if (StbHoldingSerialLocked(serial) != b) return;
    ForgetStbSerialLocked(b, held);
    PostOffline(kStbKind, WM_ZOL_STB_OFFLINE, b, std::move(serial));
}

void FinishDeviceSession(CNetWork_KP& endpoint, SessionEnd end) {
    // Where the connection's end did not give up its claim yet, it goes now.
    if (end != SessionEnd::kNone) EndDeviceClaim(endpoint);
    if (IsKt310(endpoint)) {
        const int k = endpoint.m_kt310No;
        if (end != SessionEnd::kNone) g_kt310Connections.Reset(k);
        FinishSession(endpoint, g_kt310Connections, k);
        return;
    }
    const int b = endpoint.m_stbNo;
    if (end != SessionEnd::kNone) g_stbConnections.Reset(b);
    FinishSession(endpoint, g_stbConnections, b);
}

void KT310RegisteredSessionThread(void* argument) {
    auto& endpoint = *static_cast<CNetWork_KP*>(argument);
    const int k = endpoint.m_kt310No;
    // What the loop read and held for the main thread runs first, now waiting as a thread does.
    SessionEnd end = SessionEnd::kNone;
    if (endpoint.m_cmd->HoldsLines() && !endpoint.m_cmd->RunHeldLines()) {
        end = endpoint.m_output.Overflowed() ? EndUnread(endpoint) : EndProtocol(endpoint);
    } else if (endpoint.m_departed.load() != 0) {
        end = EndClosed(endpoint, endpoint.m_departedError.load());
    } else {
        end = Serve(endpoint);
    }
    // The serial is free for the device's next connection at once, before its last request here
    // has been waited out.
    if (end != SessionEnd::kNone) EndDeviceClaim(endpoint);
    // On every way out: the number is given out again only when no work of this connection can
    // still run on the main thread.
    RetireConnectionWork(g_kt310Connections.Generation(k), g_kt310Connections.DbBusy(k),
                         g_kt310Connections.At(k).requestsInFlight);
    FinishDeviceSession(endpoint, end);
}
