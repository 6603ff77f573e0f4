// The Web-client sessions: each serves its client's commands until the client closes, breaks the
// protocol or stays silent for the environment's idle limit (platform/environment.h).
#include <chrono>
#include <optional>

#include "connections/connection_output.h"
#include "connections/connection_tables.h"
#include "connections/net_endpoint.h"
#include "connections/netport/devices.h"
#include "connections/netport/links.h"
#include "connections/netport/registry.h"
#include "connections/sessions.h"
#include "core/log.h"
#include "platform/clock.h"
#include "platform/environment.h"

namespace {

using Clock = std::chrono::steady_clock;

// The NETPORT the client belongs to: the one it owns first, then any whose list holds it.
int NetportOfClient(int client) {
    int netport = FindOwnedNetport(client);
    if (netport < 0) netport = FindNetportOfClient(static_cast<std::uint32_t>(client));
    return netport;
}

void DetachClient(int client, int netport) {
    const auto c = static_cast<std::uint32_t>(client);
    g_webClientConnections.Sockets().Invalidate(c);
    {
        platform::CriticalSectionLock hold(g_netportClientLock);
        if (!RemoveNetportClient(netport, c)) RemoveClientFromNetports(c);
    }
    ClearNetportOwner(client);
    // The last client of a remote device that a client connected takes the device's connection
    // with it; the device's own session then sees its end.
    if (netport >= 0 && netport < kNetportTableCount && GetNetportClientCount(netport) == 0 &&
        g_netportLinkState[netport].load() == 1) {
        g_netportSockets.Shutdown(static_cast<std::size_t>(netport));
        g_netportLinkState[netport].store(0);
        ClearDeviceSlotName(netport);
    }
}

void DetachFromItsNetport(int client) {
    int netport = NetportOfClient(client);
    if (netport >= 0) DetachClient(client, netport);
}

// The idle rule: true when the connection is to end.
bool IdleLimitReached(int client) {
    const int owned = FindOwnedNetport(client);
    if (owned >= 0) {
        if (g_netports[owned].busy.load() != 0) return false;
        WriteLog(
            "ZolServer(接收客户端(Web前端)数据) "
            "与设备(%d)连接的客户端(Web)超时%d秒未发送数据被ZolServer服务器断开连接...",
            owned, platform::CurrentEnvironment()->webClients.idleWaits);
        DetachClient(client, owned);
        return true;
    }
    WriteLog(
        "ZolServer(接收客户端(Web前端)数据) "
        "与设备网口的挂载设备连接的客户端(Web)超时%d秒未发送数据被ZolServer服务器断开连接...",
        platform::CurrentEnvironment()->webClients.idleWaits);
    const int listed = FindNetportOfClient(static_cast<std::uint32_t>(client));
    if (listed >= 0) DetachClient(client, listed);
    return true;
}

// A read or close event: true when the connection is to end. `lineEnded` is set when a read
// ended a line of the client's.
bool HandleEvent(CNetWork_KP& endpoint, const platform::SocketEventResult& event, bool& lineEnded) {
    const int client = endpoint.m_webClientNo;
    if (event.event == platform::SocketEvent::kRead) {
        if (endpoint.Receive(&lineEnded)) return false;
        // Its answer passed the bound of what may wait: the next turn of the loop ends it so.
        if (endpoint.m_output.Overflowed()) return false;
        const int netport = NetportOfClient(client);
        if (netport >= 0) {
            WriteLog(
                "ZolServer(接收客户端(Web前端)数据) "
                "ZolServer服务器接收与设备网口的挂载设备(%d)连接的客户端(Web前端)数据异常(不符合协议规定)"
                "被ZolServer服务器断开连接...",
                netport);
            DetachClient(client, netport);
        } else {
            WriteLog(
                "ZolServer(接收客户端(Web前端)数据) "
                "ZolServer服务器接收与设备网口的挂载设备连接的客户端(Web前端)数据异常(不符合协议规定)"
                "被ZolServer服务器断开连接...");
        }
        return true;
    }
    if (event.event != platform::SocketEvent::kClose) return false;
    const int netport = NetportOfClient(client);
    if (event.error != 0) {
        if (netport >= 0) {
            WriteLog(
                "ZolServer(接收客户端(Web前端)数据) "
                "与设备网口的挂载设备(%d)连接的客户端(Web前端)"
                "与ZolServer服务器的连接关闭断开时可能出现非法异常关闭断开情况,错误码号:%d...",
                netport, event.error);
        } else {
            WriteLog(
                "ZolServer(接收客户端(Web前端)数据) "
                "与设备网口的挂载设备连接的客户端(Web前端)"
                "与ZolServer服务器的连接关闭断开时可能出现非法异常关闭断开情况,错误码号:%d...",
                event.error);
        }
    } else if (netport >= 0) {
        WriteLog(
            "ZolServer(接收客户端(Web前端)数据) "
            "与设备网口的挂载设备(%d)连接的客户端(Web前端)与ZolServer服务器的连接关闭断开...",
            netport);
    } else {
        WriteLog(
            "ZolServer(接收客户端(Web前端)数据) "
            "与设备网口的挂载设备连接的客户端(Web前端)与ZolServer服务器的连接关闭断开...");
    }
    if (netport >= 0) DetachClient(client, netport);
    return true;
}

}  // namespace

void WebClientSessionThread(void* argument) {
    auto* endpoint = static_cast<CNetWork_KP*>(argument);
    const int client = endpoint->m_webClientNo;
    endpoint->m_workers.fetch_add(1);
    // Without an interpreter the session serves nothing and ends at once.
    if (!AttachTextHandler(*endpoint)) endpoint->m_stop.store(1);
    g_webClientConnections.Reset(client);

    bool endedHere = false;
    // A relayed reply that the socket could not take at once wakes this thread to send the rest as
    // the client reads, not at the end of the wait.
    std::optional<ServingThread> serving(std::in_place, endpoint->m_output);
    // The idle limit counts from the client's last whole line: bytes that never end a command
    // keep nobody in. A wake for an answer is no word of the client's either.
    const auto idleLimit = [] {
        const platform::Environment::WebClients timing = platform::CurrentEnvironment()->webClients;
        return std::chrono::milliseconds(static_cast<long long>(timing.waitMs) * timing.idleWaits);
    };
    auto idleEnd = Clock::now() + idleLimit();
    while (endpoint->m_stop.load() == 0) {
        platform::SocketEventResult event = platform::WaitSocketEventOrWake(
            endpoint->m_socket, platform::MsUntil(idleEnd), endpoint->m_output.HasWaiting());
        if (endpoint->m_output.Overflowed()) {
            WriteLog(
                "ZolServer(接收客户端(Web前端)数据) "
                "客户端(Web前端)未接收的返回数据超过%d字节(客户端不再接收数据)被ZolServer服务器断开连接...",
                static_cast<int>(platform::CurrentEnvironment()->answers.unsentLimitBytes));
            DetachFromItsNetport(client);
            endedHere = true;
            endpoint->m_stop.store(1);
            break;
        }
        // A failed send shows as the close event that follows it.
        if (event.writable) endpoint->m_output.Flush(endpoint->m_socket);
        // Room to send and a wake are no word of the client's: they neither count as silence nor
        // end it.
        if (event.CutShort() ||
            (event.event == platform::SocketEvent::kTimeout && platform::MsUntil(idleEnd) > 0))
            continue;
        if (event.event == platform::SocketEvent::kTimeout) {
            // A client whose device is busy for it stays, and its silence counts afresh.
            if (IdleLimitReached(client)) endedHere = true;
            idleEnd = Clock::now() + idleLimit();
        } else {
            bool lineEnded = false;
            if (HandleEvent(*endpoint, event, lineEnded)) endedHere = true;
            if (lineEnded) idleEnd = Clock::now() + idleLimit();
        }
        if (endedHere) endpoint->m_stop.store(1);
    }
    // No answer wakes the thread once it stops serving the connection.
    serving.reset();
    if (!endedHere) DetachFromItsNetport(client);

    g_webClientConnections.Sockets().InvalidateAndClose(static_cast<std::size_t>(client), endpoint->m_socket);
    RetireNetportRequester(endpoint, client);
    delete endpoint->m_cmd;
    endpoint->m_cmd = nullptr;
    g_webClientConnections.Reset(client);
    g_webClientConnections.Release(client);
    endpoint->m_workers.fetch_sub(1);
    delete endpoint;
}
