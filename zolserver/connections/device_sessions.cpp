#include "connections/device_sessions.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "connections/connection_busy.h"
#include "connections/connection_tables.h"
#include "connections/net_endpoint.h"
#include "connections/netport_registry.h"
#include "connections/session_record.h"
#include "connections/sessions.h"
#include "connections/stb_session_record.h"
#include "core/log.h"
#include "core/main_thread.h"
#include "history/history_records.h"
#include "platform/codepage.h"

DeviceSessionTiming g_deviceSessionTiming;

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
        return FieldText(g_kt310OnlineSerials[endpoint.m_kt310No], sizeof g_kt310OnlineSerials[0]);
    }
    return FieldText(g_stbSerials[endpoint.m_stbNo], sizeof g_stbSerials[0]);
}

// Serves read events until the handler refuses the data or the peer closes.
SessionEnd Serve(const DeviceKind& kind, CNetWork_KP& endpoint) {
    while (endpoint.m_stop.load() == 0) {
        platform::SocketEventResult event =
            platform::WaitSocketEvent(endpoint.m_socket, false, g_deviceSessionTiming.eventWaitMs);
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

template <std::size_t N>
void FinishSession(CNetWork_KP& endpoint, ConnectionSocketTable<N>& sockets,
                   std::atomic<std::uint8_t>* slotUsed, int number) {
    endpoint.m_stop.store(1);
    sockets.InvalidateAndClose(static_cast<std::size_t>(number), endpoint.m_socket);
    delete endpoint.m_cmd;
    endpoint.m_cmd = nullptr;
    slotUsed[number].store(0, std::memory_order_release);
    endpoint.m_workers.fetch_sub(1);
    delete &endpoint;
}

}  // namespace

void ResetKT310ConnectionState(int k) {
    if (k < 1 || k > kKT310DeviceCount) return;
    // The account leaves the registry before the user id that names it is emptied.
    RemoveConnectedUser(g_kt310UserIds[static_cast<std::size_t>(k)], static_cast<std::uint32_t>(k));
    ClearKT310Session(k, true);
    g_kt310UserIds[static_cast<std::size_t>(k)].clear();
    g_csvRowCursors[static_cast<std::size_t>(k)] = 0;
    g_kt310CsvCodePage[static_cast<std::size_t>(k)] = 65001;
    g_kt310CsvLevelUnit[static_cast<std::size_t>(k)] = 0;
    g_kt310GisPushPending[k].store(0);
    g_kt310CcmtsPushPending[k].store(0);
    g_kt310DbBusy[k].store(0);
}

void ResetStbConnectionState(int b, bool connectionEnd) {
    if (b < 1 || b > kStbCount) return;
    g_stbFlags[b][0].store(0);
    g_stbFlags[b][1].store(0);
    {
        // A registration on another connection tests the serials for a duplicate under this lock.
        std::lock_guard<std::mutex> hold(g_onlineSerialLock);
        std::memset(g_stbSerials[b], 0, sizeof g_stbSerials[b]);
    }
    g_stbDbBusy[b].store(0);
    if (connectionEnd) SetPeerIpText(g_stbPeerIps[b], nullptr);
}

void KT310SessionThread(void* argument) {
    auto& endpoint = *static_cast<CNetWork_KP*>(argument);
    const int k = endpoint.m_kt310No;
    const bool serving = StartSession(endpoint);
    if (serving) endpoint.m_cmd->SetKt310ConnectionNumber(k);
    ResetKT310ConnectionState(k);

    const SessionEnd end = serving ? Serve(kKT310Kind, endpoint) : SessionEnd::kNone;
    // On every way out: the number is given out again only when no work of this connection can
    // still run on the main thread.
    RetireConnectionWork(g_kt310Generation[k], g_kt310DbBusy[k], g_deviceSessionTiming.kt310BusyPollMs);
    if (end != SessionEnd::kNone) {
        std::string serial =
            FieldText(g_kt310Sessions[k].serialNumber, sizeof g_kt310Sessions[k].serialNumber);
        ResetKT310ConnectionState(k);
        PostOffline(kKT310Kind, WM_ZOL_DEVICE_OFFLINE, k, std::move(serial));
    }
    SetPeerIpText(g_kt310PeerIps[k], nullptr);
    FinishSession(endpoint, g_kt310Sockets, g_kt310SlotUsed, k);
}

void StbSessionThread(void* argument) {
    auto& endpoint = *static_cast<CNetWork_KP*>(argument);
    const int b = endpoint.m_stbNo;
    const bool serving = StartSession(endpoint);
    if (serving) endpoint.m_cmd->SetStbConnectionNumber(b);
    ResetStbConnectionState(b, false);

    const SessionEnd end = serving ? Serve(kStbKind, endpoint) : SessionEnd::kNone;
    RetireConnectionWork(g_stbGeneration[b], g_stbDbBusy[b],
                         end == SessionEnd::kProtocol ? g_deviceSessionTiming.stbBusyPollAfterFailureMs
                                                      : g_deviceSessionTiming.stbBusyPollAfterCloseMs);
    if (end != SessionEnd::kNone) {
        std::string serial = FieldText(g_stbSerials[b], sizeof g_stbSerials[b]);
        ResetStbConnectionState(b, true);
        PostOffline(kStbKind, WM_ZOL_STB_OFFLINE, b, std::move(serial));
    }
    FinishSession(endpoint, g_stbSockets, g_stbSlotUsed, b);
}
