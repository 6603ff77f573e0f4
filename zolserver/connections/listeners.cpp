/*
 * Opens the four listening sockets and accepts the Web clients and network devices, each kind on a
 * thread of its own; the KT310 and set-top box listeners are handed to the device loop. An
 * accepted connection goes from AcceptLoop to AcceptOne, which takes a number in the kind's
 * connection table, and on to StartSession, which files it under that number and starts its
 * session. The templates serve both tables, with the differences held in a ListenerKindInfo.
 * Ownership moves along: a started accept thread deletes its listener, and a started session owns
 * its endpoint.
 */
#include "connections/listeners.h"

#include <cerrno>
#include <chrono>
#include <thread>

#include "connections/block_framing.h"
#include "connections/connection_tables.h"
#include "connections/device_loop.h"
#include "connections/net_endpoint.h"
#include "core/config.h"
#include "core/log.h"
#include "core/text_helpers.h"
#include "core/text_validators.h"
#include "platform/codepage.h"
#include "platform/environment.h"
#include "platform/thread_start.h"

namespace {

// What tells the two listeners with accept threads apart.
struct ListenerKindInfo {
    // Also picks the branch of StartSession; a kind without a branch there is refused.
    NetEndpointKind sessionKind;
    // A pointer to member, so the limit is read from the current environment at each accept and a
    // changed value applies to the next connection.
    int platform::Environment::Listeners::*limit;
    const char* portSetting;
    // Its two %d take the port and the highest number, in this order.
    const char* fullTableLine;
};

const ListenerKindInfo kWebClients{WebClientSession, &platform::Environment::Listeners::webClientLimit,
                                   g_cfgPortZolWebClient,
                                   "ZolServer(客户端(Web)网络监听) "
                                   "服务器的监听端口(%d)所监听到的同时在线客户端(Web)数量达到了最大值(%d台)"
                                   "，客户端(Web)无法继续接入本服务器中，"
                                   "如想接入可将现有在线客户端(Web)断开连接后再进行接入操作！！！..."};
const ListenerKindInfo kNetDevices{NetDeviceSession, &platform::Environment::Listeners::netDeviceLimit,
                                   g_cfgPortZolNetDevice,
                                   "ZolServer(远程网络设备(平台)网络监听) "
                                   "服务器的监听端口(%d)所监听到的同时在线远程网络设备数量达到了最大值(%d台)"
                                   "，远程网络设备无法继续接入本服务器中，"
                                   "如想接入可将现有在线远程网络设备断开连接后再进行接入操作！！！..."};

// Clamps the limit to 0 up to the table's size: with a kCount of 1000, a limit of -5 gives 0 and
// 5000 gives 1000. The table argument serves only to deduce its type.
template <class Table>
int HighestNumber(const ListenerKindInfo& kind, const Table&) {
    const int limit = platform::CurrentEnvironment()->listeners.*kind.limit;
    return limit < 0 ? 0 : limit > Table::kCount ? Table::kCount : limit;
}

bool IsIpv4Peer(const char* peer) { return IsIpv4String(platform::GbkToUtf16Lossy(peer)); }

// Files the connection under number n of its table and starts its session; false when it cannot
// be started. A platform device's peer address must be a dotted IPv4 address.
template <class Table>
bool StartSession(const ListenerKindInfo& kind, Table& table, CNetWork_KP& endpoint, int n,
                  const std::string& peer) {
    const auto entry = static_cast<std::size_t>(n);
    switch (kind.sessionKind) {
        case WebClientSession:
            endpoint.m_webClientNo = n;
            // Filed before Start, because the session may run on its own thread as soon as that
            // call is made.
            table.Sockets().Set(entry, endpoint.m_socket, &endpoint.m_output);
            break;
        case NetDeviceSession:
            endpoint.m_netDeviceNo = n;
            table.SetPeerIp(n, peer.c_str());
            // Checks the address as the table holds it, after it was stored; on false the caller's
            // DropConnection empties the entry again.
            if (!IsIpv4Peer(table.PeerIp(n))) return false;
            endpoint.m_netDevicePeerIp = table.PeerIp(n);
            break;
        default:
            return false;
    }
    return endpoint.Start(0, kind.sessionKind, nullptr, 0);
}

// A connection that could not be started: its entries are emptied, its number freed and its
// socket closed (the socket entry is cleared before the descriptor goes).
template <class Table>
void DropConnection(Table& table, CNetWork_KP* endpoint, int n) {
    table.SetPeerIp(n, nullptr);
    table.Sockets().InvalidateAndClose(static_cast<std::size_t>(n), endpoint->m_socket);
    endpoint->m_netDevicePeerIp.clear();
    // The number is released only after its entries are empty, since it may then be given to
    // another connection, which must not find the old address or socket.
    table.Release(n);
    delete endpoint;
}

// Takes one waiting connection. Until its session has started, the endpoint belongs to this
// function, so each failing path must close the socket and delete the object.
template <class Table>
void AcceptOne(const ListenerKindInfo& kind, Table& table, CNetWork_KP& listener) {
    std::string peer;
    platform::SocketHandle socket = platform::AcceptConnection(listener.m_socket, &peer);
    if (socket == platform::kInvalidSocket) {
        // The connection stays queued while the process has no descriptor (or memory) left;
        // pausing keeps the loop from spinning on it.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            std::this_thread::sleep_for(
                std::chrono::milliseconds(platform::CurrentEnvironment()->listeners.outOfResourcesPauseMs));
        }
        // Other failures, such as a connection that went away before the accept, need no pause:
        // the loop simply waits for the next event.
        return;
    }
    EnableTcpKeepAlive(socket);
    auto* endpoint = new CNetWork_KP();
    endpoint->m_socket = socket;
    const int n = table.TakeLowestFree(HighestNumber(kind, table));
    // 0 means that no number up to the limit is free. The connection has been accepted already, so
    // it is closed at once and the peer is not left waiting.
    if (n == 0) {
        // A flood of them costs a line a second.
        const int port = static_cast<int>(DecimalValueOf(kind.portSetting));
        WriteFloodLog(std::string(kind.fullTableLine) + ":" + std::to_string(port), peer, kind.fullTableLine,
                      port, HighestNumber(kind, table));
        platform::CloseSocket(endpoint->m_socket);
        delete endpoint;
        return;
    }
    // Once started, the session thread owns the endpoint.
    if (!StartSession(kind, table, *endpoint, n, peer)) DropConnection(table, endpoint, n);
}

// Serves until m_stop is set, which is noticed after at most one acceptWaitMs when no connection
// comes. The listener must come from new, as it is deleted at the end.
template <class Table>
void AcceptLoop(const ListenerKindInfo& kind, Table& table, CNetWork_KP* listener) {
    listener->m_workers.fetch_add(1);
    while (listener->m_stop.load() == 0) {
        platform::SocketEventResult event = platform::WaitSocketEvent(
            listener->m_socket, true, platform::CurrentEnvironment()->listeners.acceptWaitMs);
        if (event.event != platform::SocketEvent::kAccept || event.error != 0) continue;
        AcceptOne(kind, table, *listener);
    }
    platform::CloseSocket(listener->m_socket);
    // The count lives in the listener, so it must fall before the delete; the socket is closed by
    // then.
    listener->m_workers.fetch_sub(1);
    delete listener;
}

bool OpenListenerSocket(CNetWork_KP& listener) {
    // Listens on all IPv4 interfaces; only the low 16 bits of m_port are used.
    listener.m_socket = platform::OpenListener(
        "0.0.0.0", static_cast<std::uint16_t>(static_cast<std::uint32_t>(listener.m_port) & 0xFFFFu));
    if (listener.m_socket == platform::kInvalidSocket) return false;
    // A connection that goes away between the wait and the accept must not block the thread.
    platform::SetNonBlocking(listener.m_socket, true);
    EnableTcpKeepAlive(listener.m_socket);
    return true;
}

// After true the accept thread owns the listener and may delete it at any time, so the caller must
// not touch it again. After false the socket is closed and the object is still the caller's.
bool Listen(CNetWork_KP& listener, platform::ThreadProc acceptThread) {
    if (!OpenListenerSocket(listener)) return false;
    if (!platform::StartDetachedThread(acceptThread, &listener)) {
        platform::CloseSocket(listener.m_socket);
        return false;
    }
    return true;
}

bool ListenOnDeviceLoop(CNetWork_KP& listener, NetEndpointKind kind) {
    if (!OpenListenerSocket(listener)) return false;
    // Set before the hand-over, because the device loop is given nothing but the listener itself.
    listener.m_kind = kind;
    if (!ServeOnDeviceLoop(&listener)) {
        platform::CloseSocket(listener.m_socket);
        return false;
    }
    return true;
}

}  // namespace

void WebClientAcceptThread(void* listener) {
    AcceptLoop(kWebClients, g_webClientConnections, static_cast<CNetWork_KP*>(listener));
}
void NetDeviceAcceptThread(void* listener) {
    AcceptLoop(kNetDevices, g_netDeviceConnections, static_cast<CNetWork_KP*>(listener));
}

// True means that this object now belongs to the accept thread; the same holds for
// ListenNetDevices.
bool CNetWork_KP::ListenWebClients() { return Listen(*this, WebClientAcceptThread); }
bool CNetWork_KP::ListenNetDevices() { return Listen(*this, NetDeviceAcceptThread); }
bool CNetWork_KP::ListenKT310Devices() { return ListenOnDeviceLoop(*this, KT310Listener); }
bool CNetWork_KP::ListenStbDevices() { return ListenOnDeviceLoop(*this, StbListener); }
