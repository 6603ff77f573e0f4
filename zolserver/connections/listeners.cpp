#include "connections/listeners.h"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "connections/block_framing.h"
#include "connections/connection_tables.h"
#include "connections/net_endpoint.h"
#include "core/config.h"
#include "core/log.h"
#include "core/text_helpers.h"
#include "core/text_validators.h"
#include "platform/codepage.h"
#include "platform/environment.h"
#include "platform/thread_start.h"

namespace {

// What tells the four listeners apart.
struct ListenerKindInfo {
    NetEndpointKind sessionKind;
    int platform::Environment::Listeners::*limit;
    const char* portSetting;
    const char* fullTableLine;
    // The device listeners' refusals of an unregistered connection: its address's share is
    // taken (port, address, share), or the descriptors it may use are (port, the most).
    const char* peerShareLine = nullptr;
    const char* reserveLine = nullptr;
};

// A flood of at least this many unregistered connections that has ended gives the memory its
// threads left in malloc's arenas back to the system.
constexpr int kFloodConnections = 1000;

// The unregistered connections of one device listener, per peer address.
class UnregisteredPeers {
public:
    bool Admit(const std::string& peer, int share) {
        std::lock_guard<std::mutex> hold(lock_);
        auto it = counts_.try_emplace(peer, 0).first;
        if (it->second >= share) {
            if (it->second == 0) counts_.erase(it);
            return false;
        }
        ++it->second;
        peak_ = std::max(peak_, ++total_);
        return true;
    }
    void Leave(const std::string& peer) {
        bool trim = false;
        {
            std::lock_guard<std::mutex> hold(lock_);
            auto it = counts_.find(peer);
            if (it == counts_.end()) return;
            if (--it->second == 0) counts_.erase(it);
            --total_;
            if (peak_ >= kFloodConnections && total_ <= peak_ / 8) {
                peak_ = total_;
                trim = true;
            }
        }
        if (trim) malloc_trim(0);
    }
    int Total() {
        std::lock_guard<std::mutex> hold(lock_);
        return total_;
    }

private:
    std::mutex lock_;
    std::unordered_map<std::string, int> counts_;
    int total_ = 0;
    int peak_ = 0;
};

UnregisteredPeers g_unregisteredKt310;
UnregisteredPeers g_unregisteredStb;

UnregisteredPeers* PeersOf(NetEndpointKind kind) {
    return kind == KT310Session ? &g_unregisteredKt310 : kind == StbSession ? &g_unregisteredStb : nullptr;
}

// The descriptors the process may open.
long OpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return LONG_MAX;
    return limit.rlim_cur > static_cast<rlim_t>(LONG_MAX) ? LONG_MAX : static_cast<long>(limit.rlim_cur);
}

// The descriptor numbers below which unregistered set-top boxes may take theirs.
long DescriptorsForBoxes(const platform::Environment::Listeners& listeners) {
    const long limit = OpenFileLimit();
    const long divisor = std::max(1, listeners.descriptorReserveDivisor);
    return limit - std::min<long>(listeners.descriptorReserve, limit / divisor);
}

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
const ListenerKindInfo kKT310Devices{
    KT310Session, &platform::Environment::Listeners::kt310Limit, g_cfgPortKT310,
    "ZolServer(KT310(RX9等)设备网络监听) "
    "服务器的监听端口(%d)所监听到的同时在线设备数量达到了最大值(%d台)，设备无法继续接入本服务器中，"
    "如想接入可将现有在线设备断开连接后再进行接入操作！！！...",
    "ZolServer(KT310(RX9等)设备网络监听) "
    "服务器的监听端口(%d)所监听到的来自IP地址(%s)的未注册设备连接数量达到了上限(%d台)，该连接被断开..."};
const ListenerKindInfo kStbDevices{
    StbSession,
    &platform::Environment::Listeners::stbLimit,
    g_cfgPortStb,
    "ZolServer(广电机顶盒设备网络监听) "
    "服务器的监听端口(%d)所监听到的同时在线设备数量达到了最大值(%d台)，设备无法继续接入本服务器中，"
    "如想接入可将现有在线设备断开连接后再进行接入操作！！！...",
    "ZolServer(广电机顶盒设备网络监听) "
    "服务器的监听端口(%d)所监听到的来自IP地址(%s)的未注册设备连接数量达到了上限(%d台)，该连接被断开...",
    "ZolServer(广电机顶盒设备网络监听) "
    "服务器的监听端口(%d)所监听到的未注册设备连接已用到服务器可分配给机顶盒的连接资源上限(%ld个)，"
    "该连接被断开..."};

template <class Table>
int HighestNumber(const ListenerKindInfo& kind, const Table&) {
    const int limit = platform::CurrentEnvironment()->listeners.*kind.limit;
    return limit < 0 ? 0 : limit > Table::kCount ? Table::kCount : limit;
}

// Whether an unregistered connection from `peer` may be served, counted in its address's share
// when it may; a refusal is logged. Only the device listeners bound them.
template <class Table>
bool AdmitUnregistered(const ListenerKindInfo& kind, const Table& table, platform::SocketHandle socket,
                       const std::string& peer) {
    UnregisteredPeers* peers = PeersOf(kind.sessionKind);
    if (peers == nullptr) return true;
    const std::shared_ptr<const platform::Environment> environment = platform::CurrentEnvironment();
    const int port = static_cast<int>(DecimalValueOf(kind.portSetting));
    long room = HighestNumber(kind, table);
    if (kind.sessionKind == StbSession) {
        // The descriptor numbers are given out lowest first: this one's number is how many are open.
        const long boxes = DescriptorsForBoxes(environment->listeners);
        if (static_cast<long>(socket) >= boxes) {
            WriteLog(kind.reserveLine, port, boxes);
            return false;
        }
        room = std::min(room, boxes);
    }
    const int share = static_cast<int>(
        std::max<long>(1, room / std::max(1, environment->listeners.unregisteredShareDivisor)));
    if (peers->Admit(peer, share)) return true;
    WriteLog(kind.peerShareLine, port, peer.c_str(), share);
    return false;
}

bool IsIpv4Peer(const char* peer) { return IsIpv4String(platform::GbkToUtf16Lossy(peer)); }

// Files the connection under number n of its table and starts its session; false when it cannot
// be started. A device's peer address must be a dotted IPv4 address.
template <class Table>
bool StartSession(const ListenerKindInfo& kind, Table& table, CNetWork_KP& endpoint, int n,
                  const std::string& peer) {
    const auto entry = static_cast<std::size_t>(n);
    switch (kind.sessionKind) {
        case WebClientSession:
            endpoint.m_webClientNo = n;
            table.Sockets().Set(entry, endpoint.m_socket, &endpoint.m_output);
            break;
        case NetDeviceSession:
            endpoint.m_netDeviceNo = n;
            table.SetPeerIp(n, peer.c_str());
            if (!IsIpv4Peer(table.PeerIp(n))) return false;
            endpoint.m_netDevicePeerIp = table.PeerIp(n);
            break;
        case KT310Session:
            endpoint.m_kt310No = n;
            table.SetPeerIp(n, peer.c_str());
            if (!IsIpv4Peer(table.PeerIp(n))) return false;
            endpoint.m_kt310PeerIp = table.PeerIp(n);
            table.Sockets().Set(entry, endpoint.m_socket, &endpoint.m_output);
            break;
        case StbSession:
            endpoint.m_stbNo = n;
            table.SetPeerIp(n, peer.c_str());
            if (!IsIpv4Peer(table.PeerIp(n))) return false;
            endpoint.m_stbPeerIp = table.PeerIp(n);
            table.Sockets().Set(entry, endpoint.m_socket, &endpoint.m_output);
            break;
        default:
            return false;
    }
    return endpoint.Start(0, kind.sessionKind, nullptr, 0);
}

// A connection that could not be started: its entries are emptied, its number freed and its
// socket closed (the socket entry is cleared before the descriptor goes).
template <class Table>
void DropConnection(const ListenerKindInfo& kind, Table& table, CNetWork_KP* endpoint, int n,
                    const std::string& peer) {
    if (UnregisteredPeers* peers = PeersOf(kind.sessionKind)) peers->Leave(peer);
    table.SetPeerIp(n, nullptr);
    table.Sockets().InvalidateAndClose(static_cast<std::size_t>(n), endpoint->m_socket);
    endpoint->m_netDevicePeerIp.clear();
    endpoint->m_kt310PeerIp.clear();
    endpoint->m_stbPeerIp.clear();
    table.Release(n);
    delete endpoint;
}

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
        return;
    }
    EnableTcpKeepAlive(socket);
    auto* endpoint = new CNetWork_KP();
    endpoint->m_socket = socket;
    const int n = table.TakeLowestFree(HighestNumber(kind, table));
    if (n == 0) {
        WriteLog(kind.fullTableLine, static_cast<int>(DecimalValueOf(kind.portSetting)),
                 HighestNumber(kind, table));
        platform::CloseSocket(endpoint->m_socket);
        delete endpoint;
        return;
    }
    if (!AdmitUnregistered(kind, table, socket, peer)) {
        table.Release(n);
        platform::CloseSocket(endpoint->m_socket);
        delete endpoint;
        return;
    }
    // Once started, the session thread owns the endpoint.
    if (!StartSession(kind, table, *endpoint, n, peer)) DropConnection(kind, table, endpoint, n, peer);
}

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
    listener->m_workers.fetch_sub(1);
    delete listener;
}

bool Listen(CNetWork_KP& listener, platform::ThreadProc acceptThread) {
    listener.m_socket = platform::OpenListener(
        "0.0.0.0", static_cast<std::uint16_t>(static_cast<std::uint32_t>(listener.m_port) & 0xFFFFu));
    if (listener.m_socket == platform::kInvalidSocket) return false;
    // A connection that goes away between the wait and the accept must not block the thread.
    platform::SetNonBlocking(listener.m_socket, true);
    EnableTcpKeepAlive(listener.m_socket);
    if (!platform::StartDetachedThread(acceptThread, &listener)) {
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
void KT310AcceptThread(void* listener) {
    AcceptLoop(kKT310Devices, g_kt310Connections, static_cast<CNetWork_KP*>(listener));
}
void StbAcceptThread(void* listener) {
    AcceptLoop(kStbDevices, g_stbConnections, static_cast<CNetWork_KP*>(listener));
}

PeerAdmission::PeerAdmission(NetEndpointKind kind, const std::string& peer) : kind_(kind), peer_(peer) {}

void PeerAdmission::Release() {
    if (!held_) return;
    held_ = false;
    if (UnregisteredPeers* peers = PeersOf(kind_)) peers->Leave(peer_);
}

int UnregisteredConnections(NetEndpointKind kind) {
    UnregisteredPeers* peers = PeersOf(kind);
    return peers == nullptr ? 0 : peers->Total();
}

bool CNetWork_KP::ListenWebClients() { return Listen(*this, WebClientAcceptThread); }
bool CNetWork_KP::ListenNetDevices() { return Listen(*this, NetDeviceAcceptThread); }
bool CNetWork_KP::ListenKT310Devices() { return Listen(*this, KT310AcceptThread); }
bool CNetWork_KP::ListenStbDevices() { return Listen(*this, StbAcceptThread); }
