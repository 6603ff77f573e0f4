#include "connections/device_loop.h"

#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "connections/block_framing.h"
#include "connections/connection_busy.h"
#include "connections/connection_tables.h"
#include "connections/device_admission.h"
#include "connections/device_sessions.h"
#include "connections/stb_receive.h"
#include "core/config.h"
#include "core/log.h"
#include "core/main_thread.h"
#include "core/text_helpers.h"
#include "core/text_validators.h"
#include "platform/codepage.h"
#include "platform/environment.h"
#include "platform/event_loop.h"
#include "platform/thread_start.h"

namespace {

using Clock = platform::EventLoop::Clock;
using TimePoint = platform::EventLoop::TimePoint;

constexpr TimePoint kNever = platform::EventLoop::kNever;

// A flood of at least this many unregistered connections that has ended gives the memory it left
// in malloc's arenas back to the system.
constexpr int kFloodConnections = 1000;

// The unregistered connections of one device listener, per peer address.
class UnregisteredPeers {
public:
    long CountOf(const std::string& peer) const {
        const auto it = counts_.find(peer);
        return it == counts_.end() ? 0 : it->second;
    }
    void Add(const std::string& peer) {
        ++counts_[peer];
        peak_ = std::max(peak_, ++total_);
    }
    void Leave(const std::string& peer) {
        auto it = counts_.find(peer);
        if (it == counts_.end()) return;
        if (--it->second == 0) counts_.erase(it);
        --total_;
        if (peak_ >= kFloodConnections && total_ <= peak_ / 8) {
            peak_ = total_;
            malloc_trim(0);
        }
    }

private:
    std::unordered_map<std::string, long> counts_;
    int total_ = 0;
    int peak_ = 0;
};

// What tells the two device listeners apart: their table, their sessions' kind and their lines.
struct DeviceListener {
    NetEndpointKind sessionKind;
    int platform::Environment::Listeners::*limit;
    const char* portSetting;
    const char* fullTableLine;  // port, the most
    const char* peerShareLine;  // port, address, share
    // The kind's room is full and none may yield: KT310, port and the most connections without
    // a registration (numbers and those waiting for one); boxes, port, the boxes' room and how
    // many of them have registered.
    const char* roomLine;
    const char* yieldLine;  // port, address of the connection that yields
    int tableCount;
    // Takes the lowest free number up to `highest`; 0 when none is free.
    int (*take)(int highest);
    // Files the peer address and the socket under number n; false for an address that is no
    // dotted IPv4 address (the entry is emptied again).
    bool (*file)(int n, CNetWork_KP& endpoint, const char* peer);
    void (*reset)(int n);
    void (*forget)(int n);
    platform::AtomicCell<std::uint32_t>& (*generation)(int n);
    platform::AtomicCell<std::uint32_t>& (*busy)(int n);
    platform::AtomicCell<std::uint32_t>& (*inFlight)(int n);
    int& (*number)(CNetWork_KP& endpoint);
    std::string& (*peer)(CNetWork_KP& endpoint);
};

bool IsIpv4Peer(const char* peer) { return IsIpv4String(platform::GbkToUtf16Lossy(peer)); }

template <auto& Table, auto Number, auto Peer>
bool FileConnection(int n, CNetWork_KP& endpoint, const char* peer) {
    Table.SetPeerIp(n, peer);
    if (!IsIpv4Peer(Table.PeerIp(n))) {
        Table.SetPeerIp(n, nullptr);
        return false;
    }
    endpoint.*Peer = Table.PeerIp(n);
    endpoint.*Number = n;
    Table.Sockets().Set(static_cast<std::size_t>(n), endpoint.m_socket, &endpoint.m_output);
    return true;
}

// A connection refused before its session began: its entries emptied, its number free.
template <auto& Table>
void ForgetConnection(int n) {
    Table.SetPeerIp(n, nullptr);
    Table.Sockets().Invalidate(static_cast<std::size_t>(n));
    Table.Release(n);
}

const DeviceListener kKT310Listener{
    KT310Session,
    &platform::Environment::Listeners::kt310Limit,
    g_cfgPortKT310,
    "ZolServer(KT310(RX9等)设备网络监听) "
    "服务器的监听端口(%d)所监听到的同时在线设备数量达到了最大值(%d台)，设备无法继续接入本服务器中，"
    "如想接入可将现有在线设备断开连接后再进行接入操作！！！...",
    "ZolServer(KT310(RX9等)设备网络监听) "
    "服务器的监听端口(%d)所监听到的来自IP地址(%s)的未注册设备连接数量达到了上限(%d台)，该连接被断开...",
    "ZolServer(KT310(RX9等)设备网络监听) "
    "服务器的监听端口(%d)所监听到的未注册设备连接已用到服务器可分配给未注册设备的连接资源上限(%ld个)，"
    "该连接被断开...",
    "ZolServer(KT310(RX9等)设备网络监听) "
    "服务器的监听端口(%d)可接入的连接资源已用完，等待时间最长的未注册设备连接(IP地址:%s)被断开，"
    "以接入新的连接...",
    kKt310ConnectionCount,
    [](int highest) { return g_kt310Connections.TakeLowestFree(highest); },
    FileConnection<g_kt310Connections, &CNetWork_KP::m_kt310No, &CNetWork_KP::m_kt310PeerIp>,
    [](int n) { g_kt310Connections.Reset(n); },
    ForgetConnection<g_kt310Connections>,
    [](int n) -> platform::AtomicCell<std::uint32_t>& { return g_kt310Connections.Generation(n); },
    [](int n) -> platform::AtomicCell<std::uint32_t>& { return g_kt310Connections.DbBusy(n); },
    [](int n) -> platform::AtomicCell<std::uint32_t>& { return g_kt310Connections.At(n).requestsInFlight; },
    [](CNetWork_KP& e) -> int& { return e.m_kt310No; },
    [](CNetWork_KP& e) -> std::string& { return e.m_kt310PeerIp; },
};

const DeviceListener kStbListener{
    StbSession,
    &platform::Environment::Listeners::stbLimit,
    g_cfgPortStb,
    "ZolServer(广电机顶盒设备网络监听) "
    "服务器的监听端口(%d)所监听到的同时在线设备数量达到了最大值(%d台)，设备无法继续接入本服务器中，"
    "如想接入可将现有在线设备断开连接后再进行接入操作！！！...",
    "ZolServer(广电机顶盒设备网络监听) "
    "服务器的监听端口(%d)所监听到的来自IP地址(%s)的未注册设备连接数量达到了上限(%d台)，该连接被断开...",
    "ZolServer(广电机顶盒设备网络监听) "
    "服务器的监听端口(%d)所监听到的机顶盒连接已用到服务器可分配给机顶盒的连接资源上限(%ld个，其中已注册%ld个)"
    "，"
    "该连接被断开...",
    "ZolServer(广电机顶盒设备网络监听) "
    "服务器的监听端口(%d)可接入的连接资源已用完，等待时间最长的未注册设备连接(IP地址:%s)被断开，"
    "以接入新的连接...",
    kStbCount,
    [](int highest) { return g_stbConnections.TakeLowestFree(highest); },
    FileConnection<g_stbConnections, &CNetWork_KP::m_stbNo, &CNetWork_KP::m_stbPeerIp>,
    [](int n) { g_stbConnections.Reset(n); },
    ForgetConnection<g_stbConnections>,
    [](int n) -> platform::AtomicCell<std::uint32_t>& { return g_stbConnections.Generation(n); },
    [](int n) -> platform::AtomicCell<std::uint32_t>& { return g_stbConnections.DbBusy(n); },
    [](int n) -> platform::AtomicCell<std::uint32_t>& { return g_stbConnections.At(n).requestsInFlight; },
    [](CNetWork_KP& e) -> int& { return e.m_stbNo; },
    [](CNetWork_KP& e) -> std::string& { return e.m_stbPeerIp; },
};

int HighestNumber(const DeviceListener& kind) {
    const int limit = platform::CurrentEnvironment()->listeners.*kind.limit;
    return limit < 0 ? 0 : std::min(limit, kind.tableCount);
}

int PortOf(const DeviceListener& kind) { return static_cast<int>(DecimalValueOf(kind.portSetting)); }

// The descriptors the process may open.
long OpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return LONG_MAX;
    return limit.rlim_cur > static_cast<rlim_t>(LONG_MAX) ? LONG_MAX : static_cast<long>(limit.rlim_cur);
}

// What the descriptors give each kind now (connections/device_admission.h).
device_admission::Room RoomNow(const platform::Environment::Listeners& listeners) {
    device_admission::Limits limits;
    limits.descriptors = OpenFileLimit();
    limits.reserve = listeners.descriptorReserve;
    limits.reserveDivisor = listeners.descriptorReserveDivisor;
    limits.shareDivisor = listeners.unregisteredShareDivisor;
    limits.kt310Numbers = HighestNumber(kKT310Listener);
    limits.stbNumbers = HighestNumber(kStbListener);
    return device_admission::RoomOf(limits);
}

// A flood's lines of one kind on one port fold into a line a second (core/log.h).
std::string FloodKey(const char* line, int port) {
    return "device-port:" + std::to_string(reinterpret_cast<std::uintptr_t>(line)) + ":" +
           std::to_string(port);
}

// The order in which unregistered connections yield, per listener: those with a number that have
// sent nothing yet, those with a number that have, and those waiting for a number (which have
// sent nothing: the first bytes get them a number or end them).
enum ListIndex { kKt310Silent, kKt310Spoken, kKt310Waiting, kStbSilent, kStbSpoken, kStbWaiting, kListCount };

struct Connection {
    CNetWork_KP* endpoint = nullptr;
    const DeviceListener* kind = nullptr;
    int fd = -1;
    std::uint32_t serial = 0;
    std::string peer;
    bool admitted = false;  // counted in its address's share
    bool spoke = false;     // it has sent something
    // A box that registered: it counts against the boxes' room among the registered.
    bool registeredBox = false;
    TimePoint accepted{};
    TimePoint registrationDeadline = kNever;
    // Set once the device has registered and no request of its registration is left: it no
    // longer counts as unregistered, for good.
    bool settled = false;
    bool numbered = false;
    // The interest the epoll holds for it.
    std::uint32_t events = 0;
    // The end of its handler's refusal is held off until then (a failed hand-over's brake).
    TimePoint closeAt = kNever;
    bool ending = false;
    SessionEnd end = SessionEnd::kNone;
    bool waitingForRoom = false;
    // The deadline its latest timer entry stands for.
    TimePoint armed = kNever;
    StbReceive stb;
    // Its place in the yield order.
    int list = -1;
    Connection* previous = nullptr;
    Connection* next = nullptr;

    int Number() const { return numbered ? kind->number(*endpoint) : 0; }
    // Whether a request of the connection is on its way to or on the main thread.
    bool InFlight() const { return numbered && kind->inFlight(Number()).load() != 0; }
    // Whether the main thread may be working for the number now: such a connection does not yield.
    bool Served() const { return InFlight() || (numbered && kind->busy(Number()).load() != 0); }
};

// An intrusive list in the order connections joined it.
struct YieldList {
    Connection* head = nullptr;
    Connection* tail = nullptr;
    long size = 0;
};

class DeviceLoop;
DeviceLoop* g_loop = nullptr;
std::mutex g_loopStart;
std::atomic<int> g_unregistered[2]{};

int KindSlot(NetEndpointKind kind) { return kind == KT310Session ? 0 : 1; }

void NotifyLoop(std::uint64_t tag);

// The serving of the loop's connections; the loop itself (its epoll, wake, timers and thread) is
// platform::EventLoop's, which calls it on the loop's thread.
class DeviceLoop final : public platform::EventLoop::Client {
public:
    bool ok() const { return loop_.ok(); }

    bool AddListener(CNetWork_KP* listener, const DeviceListener& kind) {
        loop_.Post([this, listener, &kind] { OpenListener({listener, &kind}); });
        return true;
    }

    // From any thread: look at connection `tag` again.
    void Notify(std::uint64_t tag) { loop_.Notify(tag); }

    // Every connection's state is this thread's from here on; it never returns.
    void Run() { loop_.Run(); }

    // ---- what the loop calls ---------------------------------------------------------------

    void OnNotice(std::uint64_t tag) override { Revisit(tag); }

    TimePoint Deadline() const override { return std::min(resumeListeners_, registrationWake_); }

    void OnTime(TimePoint now) override {
        AcceptDue();
        ResumeListeners(now);
        ExpireRegistrations(now);
    }

    void OnTimer(std::uint64_t tag, TimePoint at) override {
        Connection* c = Find(tag);
        if (c == nullptr || c->armed != at) return;
        c->armed = kNever;
        if (c->ending) return;
        const TimePoint now = Clock::now();
        if (c->closeAt <= now) {
            c->closeAt = kNever;
            End(*c, c->endpoint->m_output.Overflowed() ? EndUnread(*c->endpoint) : EndProtocol(*c->endpoint));
            return;
        }
        if (c->stb.Busy() && c->stb.Deadline() <= now) c->stb.TimeOut();
        // A registration under way holds the deadline off until it is answered.
        Pump(*c);
    }

    void OnEvent(std::uint64_t data, std::uint32_t events) override {
        if (data & kListenerMark) {
            // Accepted once the turn's other events are served: a device that closed its
            // connection and came back at once is let go before its new registration asks for the
            // serial the old one still holds.
            listeners_[static_cast<std::size_t>(data & ~kListenerMark)].acceptDue = true;
            return;
        }
        const std::uint64_t tag = data;
        Connection* c = Find(tag);
        if (c == nullptr || c->ending) return;
        if (events & EPOLLOUT) {
            // A failed send shows as the close event that follows it.
            c->endpoint->m_output.Flush(c->fd);
        }
        if (events & EPOLLIN) {
            OnReadable(*c);
        } else if (events & (EPOLLHUP | EPOLLERR)) {
            // Gone while its requests were served: nothing of what it sent waits to be read.
            int error = 0;
            platform::ConnectionGone(c->fd, error);
            End(*c, EndClosed(*c->endpoint, error));
            return;
        }
        // What it read may have ended it.
        c = Find(tag);
        if (c != nullptr && !c->ending) Pump(*c);
    }

private:
    struct Listening {
        CNetWork_KP* endpoint;
        const DeviceListener* kind;
        bool paused = false;
        TimePoint resumeAt = kNever;
        bool acceptDue = false;  // its event came in this turn
    };

    void AcceptDue() {
        for (Listening& l : listeners_) {
            if (!l.acceptDue) continue;
            l.acceptDue = false;
            if (!l.paused) AcceptSome(l);
        }
    }

    // The data of a listener's events: above every descriptor's.
    static constexpr std::uint64_t kListenerMark = std::uint64_t{1} << 62;
    // The notice that the main thread's queue has room again: no connection's tag (no serial is 0).
    static constexpr std::uint64_t kRoomTag = 0;

    // A connection's tag: its descriptor and its serial, which tells it from a later connection
    // on the same descriptor (24 bits: a late notice for a connection that long ended finds at
    // worst one that only looks again).
    static constexpr std::uint32_t kSerialMask = 0xFFFFFF;
    static std::uint64_t TagOf(const Connection& c) {
        return (static_cast<std::uint64_t>(c.serial) << 32) | static_cast<std::uint32_t>(c.fd);
    }

    Connection* Find(std::uint64_t tag) {
        const int fd = static_cast<int>(tag & 0xFFFFFFFFu);
        if (fd < 0 || static_cast<std::size_t>(fd) >= byFd_.size()) return nullptr;
        Connection* c = byFd_[static_cast<std::size_t>(fd)].get();
        return c != nullptr && c->serial == static_cast<std::uint32_t>(tag >> 32) ? c : nullptr;
    }

    void OpenListener(const Listening& l) {
        listeners_.push_back(l);
        const std::uint64_t data = kListenerMark | (listeners_.size() - 1);
        if (!loop_.Add(l.endpoint->m_socket, EPOLLIN, data)) {
            WriteLog("ZolServer(设备网络监听) 监听端口(%d)加入设备事件循环失败,错误码号:%d...",
                     l.endpoint->m_port, errno);
        }
    }

    // ---- accepting -------------------------------------------------------------------------

    static device_admission::Duration YieldAfter() {
        return std::chrono::milliseconds(platform::CurrentEnvironment()->listeners.yieldAfterMs);
    }

    void AcceptSome(Listening& l) {
        // A burst is taken in turns, so that the connections already in hand are served too.
        for (int i = 0; i < 256; ++i) {
            std::string peer;
            platform::SocketHandle socket = platform::AcceptConnection(l.endpoint->m_socket, &peer);
            if (socket == platform::kInvalidSocket) {
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    // The process is out of descriptors: an unregistered connection past its first
                    // second yields one, of whichever kind.
                    Picked kt310 = Pick(kKT310Listener, false), stb = Pick(kStbListener, false);
                    Picked& older = OlderOf(kt310, stb);
                    if (device_admission::Yields(
                            device_admission::DecideDescriptor(older.candidates, YieldAfter()))) {
                        Yield(*older.oldest, *l.kind);
                        continue;
                    }
                    // The connection stays queued; the listener rests instead of spinning on it.
                    PauseListener(
                        l,
                        Clock::now() + std::chrono::milliseconds(
                                           platform::CurrentEnvironment()->listeners.outOfResourcesPauseMs));
                }
                return;
            }
            Admit(*l.kind, socket, peer);
        }
    }

    void PauseListener(Listening& l, TimePoint until) {
        if (l.paused) return;
        l.paused = true;
        loop_.Change(l.endpoint->m_socket, 0,
                     kListenerMark | static_cast<std::uint64_t>(&l - listeners_.data()));
        l.resumeAt = std::max(until, Clock::now() + std::chrono::milliseconds(1));
        resumeListeners_ = std::min(resumeListeners_, l.resumeAt);
    }

    void ResumeListeners(TimePoint now) {
        if (now < resumeListeners_) return;
        resumeListeners_ = kNever;
        for (std::size_t i = 0; i < listeners_.size(); ++i) {
            Listening& l = listeners_[i];
            if (!l.paused) continue;
            if (l.resumeAt <= now) {
                l.paused = false;
                loop_.Change(l.endpoint->m_socket, EPOLLIN, kListenerMark | i);
            } else {
                resumeListeners_ = std::min(resumeListeners_, l.resumeAt);
            }
        }
    }

    // The kind's connections as the admission rules count them; `numberFree` whether a number
    // could be had now.
    device_admission::PortState StateOf(const DeviceListener& kind, bool numberFree,
                                        const device_admission::Room& room) const {
        device_admission::PortState state;
        state.numberFree = numberFree;
        if (kind.sessionKind == KT310Session) {
            state.port = device_admission::Port::kKt310;
            state.waiting = lists_[kKt310Waiting].size;
            state.waitingRoom = room.kt310Waiting;
            // The table's numbers bound the rest; registered KT310s have threads of their own.
            state.held = 0;
            state.heldRoom = LONG_MAX;
            state.share = room.kt310Share;
            return state;
        }
        state.port = device_admission::Port::kStb;
        state.waiting = lists_[kStbWaiting].size;
        state.registered = registeredBoxes_;
        state.held = g_unregistered[KindSlot(StbSession)].load() + registeredBoxes_;
        state.heldRoom = room.boxes;
        state.waitingRoom = room.boxes;
        state.share = room.boxShare;
        return state;
    }

    // Whom the room says no to, with its line (a flood of them costs a line a second).
    void Refuse(device_admission::Verdict verdict, const DeviceListener& kind, const std::string& peer,
                const device_admission::PortState& state, const device_admission::Room& room,
                platform::SocketHandle socket) {
        const int port = PortOf(kind);
        switch (verdict) {
            case device_admission::Verdict::kRefuseShare:
                WriteFloodLog(FloodKey(kind.peerShareLine, port), peer, kind.peerShareLine, port,
                              peer.c_str(), static_cast<int>(state.share));
                break;
            case device_admission::Verdict::kRefuseNumbers:
                WriteFloodLog(FloodKey(kind.fullTableLine, port), peer, kind.fullTableLine, port,
                              HighestNumber(kind));
                break;
            default:
                if (kind.sessionKind == KT310Session) {
                    WriteFloodLog(FloodKey(kind.roomLine, port), peer, kind.roomLine, port,
                                  static_cast<long>(HighestNumber(kind)) + room.kt310Waiting);
                } else {
                    WriteFloodLog(FloodKey(kind.roomLine, port), peer, kind.roomLine, port, room.boxes,
                                  registeredBoxes_);
                }
                break;
        }
        // What it sent is taken first, so that it sees the close rather than a reset.
        platform::ReceiveSome(socket, buffer_, kReceiveChunkBytes, true);
        platform::CloseSocket(socket);
    }

    void Admit(const DeviceListener& kind, platform::SocketHandle socket, const std::string& peer) {
        EnableTcpKeepAlive(socket);
        platform::SetNonBlocking(socket, true);
        // Whether it sent anything with its connect (a device sends its classification and
        // registration at once) decides whom it outranks; what it sent is read once it is in.
        char first = 0;
        const bool spoke = ::recv(socket, &first, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
        const std::shared_ptr<const platform::Environment> environment = platform::CurrentEnvironment();
        const device_admission::Room room = RoomNow(environment->listeners);
        UnregisteredPeers& peers = peers_[KindSlot(kind.sessionKind)];
        const device_admission::Newcomer newcomer{spoke, peers.CountOf(peer)};
        int n = kind.take(HighestNumber(kind));
        const device_admission::PortState state = StateOf(kind, n != 0, room);
        const device_admission::Need need = device_admission::NeedOf(newcomer, state);
        Picked picked;
        if (need == device_admission::Need::kPlace || need == device_admission::Need::kNumber)
            picked = Pick(kind, need == device_admission::Need::kNumber);
        const device_admission::Verdict verdict =
            device_admission::Decide(newcomer, state, picked.candidates, YieldAfter());
        if (verdict != device_admission::Verdict::kAdmit && !device_admission::Yields(verdict)) {
            if (n != 0) kind.forget(n);
            Refuse(verdict, kind, peer, state, room, socket);
            return;
        }
        if (device_admission::Yields(verdict)) {
            Yield(verdict == device_admission::Verdict::kYieldOldest ? *picked.oldest : *picked.silent, kind);
            // The number of the one that yielded, when it had one and none was free.
            if (n == 0) n = kind.take(HighestNumber(kind));
        }
        PeerIpText filed{};
        SetPeerIpText(filed, peer.c_str());
        if (!IsIpv4Peer(filed)) {
            if (n != 0) kind.forget(n);
            platform::CloseSocket(socket);
            return;
        }
        peers.Add(peer);
        auto endpoint = std::make_unique<CNetWork_KP>();
        endpoint->m_socket = socket;
        endpoint->m_kind = kind.sessionKind;
        endpoint->m_workers.fetch_add(1);
        kind.peer(*endpoint) = filed;
        const std::size_t slot = static_cast<std::size_t>(socket);
        if (slot >= byFd_.size()) byFd_.resize(std::max(slot + 1, byFd_.size() * 2));
        auto connection = std::make_unique<Connection>();
        Connection& c = *connection;
        c.endpoint = endpoint.release();
        c.kind = &kind;
        c.fd = socket;
        serials_ = (serials_ + 1) & kSerialMask;
        if (serials_ == 0) serials_ = 1;
        c.serial = serials_;
        c.peer = peer;
        c.admitted = true;
        c.accepted = Clock::now();
        c.registrationDeadline = c.accepted + std::chrono::milliseconds(RegistrationLimitMs());
        c.endpoint->m_servedBy = ServedBy::kLoop;
        c.endpoint->m_loopThread = loop_.Thread();
        c.endpoint->m_loopNotice = platform::Notice{NotifyLoop, TagOf(c)};
        c.endpoint->m_output.ServeFromLoop(c.endpoint->m_loopNotice);
        byFd_[slot] = std::move(connection);
        ++g_unregistered[KindSlot(kind.sessionKind)];
        c.events = EPOLLIN;
        if (!loop_.Add(c.fd, c.events, TagOf(c))) {
            WriteLog("ZolServer(设备网络监听) 连接加入设备事件循环失败,错误码号:%d...", errno);
            if (n != 0) kind.forget(n);
            Drop(c);
            return;
        }
        // Numbered at once while the table has room; otherwise it waits for a number until it
        // sends something.
        if (n != 0 && !StartNumbered(c, n)) return;
        Join(c, ListOf(c));
        // What the device sent with its connect is taken at once: its registration is under way
        // before the next connection is accepted.
        const std::uint64_t tag = TagOf(c);
        OnReadable(c);
        if (Connection* still = Find(tag); still != nullptr && !still->ending) Pump(*still);
    }

    // Files the connection under number n and starts its session; false when it ended.
    bool StartNumbered(Connection& c, int n) {
        const DeviceListener& kind = *c.kind;
        CNetWork_KP& endpoint = *c.endpoint;
        if (!kind.file(n, endpoint, c.peer.c_str())) {
            kind.forget(n);
            Drop(c);
            return false;
        }
        c.numbered = true;
        if (!AttachTextHandler(endpoint)) {
            End(c, SessionEnd::kNone);
            return false;
        }
        if (kind.sessionKind == KT310Session) {
            endpoint.m_cmd->SetKt310ConnectionNumber(n);
        } else {
            endpoint.m_cmd->SetStbConnectionNumber(n);
        }
        kind.reset(n);
        return true;
    }

    // A connection that waited without a number sent something: it takes a free number, or the
    // one of a numbered connection that yields it (connections/device_admission.h). False when it
    // ended (the table is full of connections that registered, are being served, or have sent
    // their own requests within their first second).
    bool NumberWaiting(Connection& c) {
        const DeviceListener& kind = *c.kind;
        int n = kind.take(HighestNumber(kind));
        if (n == 0) {
            const Picked numbered = Pick(kind, true);
            const device_admission::Verdict verdict =
                device_admission::DecideNumber(false, numbered.candidates, YieldAfter());
            if (device_admission::Yields(verdict)) {
                Yield(
                    verdict == device_admission::Verdict::kYieldOldest ? *numbered.oldest : *numbered.silent,
                    kind);
                n = kind.take(HighestNumber(kind));
            }
        }
        if (n == 0) {
            const int port = PortOf(kind);
            WriteFloodLog(FloodKey(kind.fullTableLine, port), c.peer, kind.fullTableLine, port,
                          HighestNumber(kind));
            Drop(c);
            return false;
        }
        Leave(c);
        c.spoke = true;
        if (!StartNumbered(c, n)) return false;
        Join(c, ListOf(c));
        return true;
    }

    // ---- the yield order -------------------------------------------------------------------

    static int ListOf(const Connection& c) {
        const bool kt310 = c.kind->sessionKind == KT310Session;
        if (!c.numbered) return kt310 ? kKt310Waiting : kStbWaiting;
        if (c.spoke) return kt310 ? kKt310Spoken : kStbSpoken;
        return kt310 ? kKt310Silent : kStbSilent;
    }

    // In the order of their accepts, which is that of their registration deadlines: a connection
    // that waited for a number, or that has sent its first bytes, goes in where its accept puts it.
    void Join(Connection& c, int list) {
        YieldList& l = lists_[list];
        Connection* after = l.tail;
        while (after != nullptr && after->accepted > c.accepted) after = after->previous;
        c.list = list;
        c.previous = after;
        c.next = after != nullptr ? after->next : l.head;
        (after != nullptr ? after->next : l.head) = &c;
        (c.next != nullptr ? c.next->previous : l.tail) = &c;
        ++l.size;
        registrationWake_ = std::min(registrationWake_, c.registrationDeadline);
    }

    void Leave(Connection& c) {
        if (c.list < 0) return;
        YieldList& l = lists_[c.list];
        (c.previous != nullptr ? c.previous->next : l.head) = c.next;
        (c.next != nullptr ? c.next->previous : l.tail) = c.previous;
        c.previous = c.next = nullptr;
        c.list = -1;
        --l.size;
    }

    // The first of a list accepted no later than `acceptedBy` that may yield: one whose request
    // is on the main thread finishes it, and one whose registration was decided "#111" counts as
    // registered from that moment, before its turn settles it.
    static Connection* FirstIdle(const YieldList& l, TimePoint acceptedBy) {
        for (Connection* c = l.head; c != nullptr && c->accepted <= acceptedBy; c = c->next) {
            if (!c->Served() && !(c->numbered && DeviceRegistered(*c->endpoint))) return c;
        }
        return nullptr;
    }

    // The connections of a kind that may yield (numbered ones only when a number is wanted):
    // the oldest of them, and the oldest that has sent nothing. Those that have sent something
    // and are within their first second yield to nobody, so they are not looked for.
    struct Picked {
        device_admission::Candidates candidates;
        Connection* oldest = nullptr;
        Connection* silent = nullptr;
    };

    Picked Pick(const DeviceListener& kind, bool numberedOnly) const {
        const bool kt310 = kind.sessionKind == KT310Session;
        const TimePoint now = Clock::now();
        const TimePoint pastFirstChance = now - std::chrono::duration_cast<Clock::duration>(YieldAfter());
        Connection* silent = FirstIdle(lists_[kt310 ? kKt310Silent : kStbSilent], kNever);
        if (!numberedOnly) {
            Connection* waiting = FirstIdle(lists_[kt310 ? kKt310Waiting : kStbWaiting], kNever);
            if (waiting != nullptr && (silent == nullptr || waiting->accepted < silent->accepted))
                silent = waiting;
        }
        Connection* spoken = FirstIdle(lists_[kt310 ? kKt310Spoken : kStbSpoken], pastFirstChance);
        Picked picked;
        picked.silent = silent;
        picked.oldest =
            spoken != nullptr && (silent == nullptr || spoken->accepted < silent->accepted) ? spoken : silent;
        if (picked.silent != nullptr) picked.candidates.oldestSilent = now - picked.silent->accepted;
        if (picked.oldest != nullptr) picked.candidates.oldest = now - picked.oldest->accepted;
        return picked;
    }

    static Picked& OlderOf(Picked& a, Picked& b) {
        if (a.oldest == nullptr) return b;
        if (b.oldest == nullptr) return a;
        return a.oldest->accepted <= b.oldest->accepted ? a : b;
    }

    // Closes an unregistered connection to let a new one of `asking`'s listener in.
    void Yield(Connection& c, const DeviceListener& asking) {
        const int port = PortOf(asking);
        WriteFloodLog(FloodKey(asking.yieldLine, port), c.peer, asking.yieldLine, port, c.peer.c_str());
        End(c, SessionEnd::kClosed);
    }

    // ---- serving ---------------------------------------------------------------------------

    void OnReadable(Connection& c) {
        CNetWork_KP& endpoint = *c.endpoint;
        if (c.stb.Busy()) {
            // An alarm block takes what has come for it.
            c.stb.ReadBlockBytes(endpoint);
            return;
        }
        // Nothing more is read while the main thread has no room for what it would bring.
        if (MainThreadQueueHigh()) return;
        const long n = platform::ReceiveSome(c.fd, buffer_, kReceiveChunkBytes, true);
        if (n == 0) {
            End(c, EndClosed(endpoint, 0));
            return;
        }
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
            End(c, EndClosed(endpoint, errno));
            return;
        }
        if (!c.numbered) {
            if (!NumberWaiting(c)) return;
        } else if (!c.spoke) {
            // Having sent something, it yields within its first second to nobody.
            c.spoke = true;
            if (c.list >= 0) {
                Leave(c);
                Join(c, ListOf(c));
            }
        }
        if (c.kind->sessionKind == KT310Session) {
            // A block of a device that has not registered is refused at its first bytes: nothing is
            // taken for it, and nothing here waits.
            buffer_[n] = buffer_[n + 1] = buffer_[n + 2] = '\0';
            if (!HandleKt310Received(endpoint, buffer_, static_cast<std::size_t>(n))) Refused(c);
            return;
        }
        c.stb.Begin(std::string(buffer_, static_cast<std::size_t>(n)));
    }

    // Its handler refused what the peer sent: the connection ends as one that broke the protocol
    // (or did not read its answers), after the hold-off of a failed hand-over.
    void Refused(Connection& c) {
        const TimePoint holdOff = c.endpoint->m_holdOffUntil;
        if (holdOff > Clock::now()) {
            c.closeAt = holdOff;
            SetEvents(c, 0);
            Arm(c);
            return;
        }
        End(c, c.endpoint->m_output.Overflowed() ? EndUnread(*c.endpoint) : EndProtocol(*c.endpoint));
    }

    // Goes on with what the connection has in hand as far as it can without waiting, and asks the
    // epoll for what it needs next.
    void Pump(Connection& c) {
        loop_.CheckThread("DeviceLoop::Pump");
        CNetWork_KP& endpoint = *c.endpoint;
        if (c.closeAt != kNever) return;
        if (endpoint.m_output.Overflowed()) {
            End(c, EndUnread(endpoint));
            return;
        }
        bool reading = true;
        for (;;) {
            // One request on the main thread at a time: the peer's next bytes wait in TCP. So they
            // do while a failed hand-over to the main thread holds the connection off.
            if (c.InFlight() || endpoint.HeldOff()) {
                reading = false;
                break;
            }
            if (!c.settled && c.numbered && DeviceRegistered(endpoint)) {
                Settle(c);
                if (c.kind->sessionKind == KT310Session) {
                    HandOver(c);
                    return;
                }
            }
            if (MainThreadQueueHigh()) {
                WaitForRoom(c);
                reading = false;
                break;
            }
            if (c.kind->sessionKind == KT310Session) {
                if (endpoint.m_cmd != nullptr && endpoint.m_cmd->HoldsLines()) {
                    if (!endpoint.m_cmd->RunHeldLines()) {
                        Refused(c);
                        return;
                    }
                    continue;
                }
                break;
            }
            if (!c.stb.Busy()) break;
            const StbReceive::Step step = c.stb.Advance(endpoint);
            if (step == StbReceive::Step::kDone) {
                if (!c.stb.Result()) {
                    Refused(c);
                    return;
                }
                break;
            }
            if (step == StbReceive::Step::kAwaitServed) continue;
            // A block waits for its bytes.
            break;
        }
        if (endpoint.m_output.Overflowed()) {
            End(c, EndUnread(endpoint));
            return;
        }
        if (!c.settled && !DeviceRegistered(endpoint) && Clock::now() >= c.registrationDeadline) {
            End(c, EndUnregistered(endpoint));
            return;
        }
        std::uint32_t events = reading ? std::uint32_t{EPOLLIN} : 0u;
        if (endpoint.m_output.HasWaiting()) events |= EPOLLOUT;
        SetEvents(c, events);
        Arm(c);
    }

    void SetEvents(Connection& c, std::uint32_t events) {
        if (events == c.events) return;
        c.events = events;
        loop_.Change(c.fd, events, TagOf(c));
    }

    // The device registered and its registration was served: it no longer counts as unregistered.
    void Settle(Connection& c) {
        c.settled = true;
        c.registrationDeadline = kNever;
        Leave(c);
        ReleaseShare(c);
        --g_unregistered[KindSlot(c.kind->sessionKind)];
        if (c.kind->sessionKind == StbSession) {
            c.registeredBox = true;
            ++registeredBoxes_;
        }
    }

    void ForgetRegisteredBox(Connection& c) {
        if (!c.registeredBox) return;
        c.registeredBox = false;
        --registeredBoxes_;
    }

    void ReleaseShare(Connection& c) {
        if (!c.admitted) return;
        c.admitted = false;
        peers_[KindSlot(c.kind->sessionKind)].Leave(c.peer);
    }

    // A registered KT310 connection goes on on a thread of its own.
    void HandOver(Connection& c) {
        loop_.Remove(c.fd);
        CNetWork_KP* endpoint = c.endpoint;
        endpoint->m_output.StopServing();
        endpoint->m_servedBy = ServedBy::kThread;
        endpoint->m_loopThread = 0;
        endpoint->m_loopNotice = {};
        c.endpoint = nullptr;
        byFd_[static_cast<std::size_t>(c.fd)].reset();
        if (platform::StartDetachedThread(KT310RegisteredSessionThread, endpoint)) return;
        WriteLog("ZolServer(KT310设备) KT310设备(设备序列号:%s)服务线程创建失败,被ZolServer服务器断开连接...",
                 SessionText(g_kt310Connections.At(endpoint->m_kt310No).onlineSerials).c_str());
        g_kt310Connections.Generation(endpoint->m_kt310No).fetch_add(1);
        FinishDeviceSession(*endpoint, SessionEnd::kClosed);
    }

    // ---- ending ----------------------------------------------------------------------------

    // The connection ends: nothing more is read, and once no work of it can still run on the
    // main thread its record is reset and its number given out again (FinishDeviceSession).
    void End(Connection& c, SessionEnd end) {
        loop_.CheckThread("DeviceLoop::End");
        if (c.ending) return;
        c.ending = true;
        c.end = end;
        loop_.Remove(c.fd);
        if (!c.settled) --g_unregistered[KindSlot(c.kind->sessionKind)];
        c.settled = true;
        Leave(c);
        ReleaseShare(c);
        ForgetRegisteredBox(c);
        c.endpoint->m_output.StopServing();
        if (!c.numbered) {
            Drop(c);
            return;
        }
        // Work posted before this no longer runs; what runs now tells the loop when it is done.
        c.kind->generation(c.Number()).fetch_add(1);
        // Its serial is free for the device's next connection now, not once its last request has
        // been waited out.
        EndDeviceClaim(*c.endpoint);
        TryFinish(c);
    }

    void TryFinish(Connection& c) {
        const int n = c.Number();
        // A request of the connection that is still counted tells the loop when it is done.
        if (c.kind->inFlight(n).load() != 0) return;
        // So does the end of work the main thread does for the number without a request of the
        // connection's, however long it takes: the loop waits for it as for nothing else.
        if (c.kind->busy(n).load() != 0 &&
            NoticeWhenBusyReleased(c.kind->busy(n), platform::Notice{NotifyLoop, TagOf(c)})) {
            return;
        }
        CNetWork_KP* endpoint = c.endpoint;
        c.endpoint = nullptr;
        const SessionEnd end = c.end;
        byFd_[static_cast<std::size_t>(c.fd)].reset();
        FinishDeviceSession(*endpoint, end);
    }

    // A connection without a number (or refused before its session) goes with nothing to undo.
    void Drop(Connection& c) {
        loop_.Remove(c.fd);
        if (!c.ending && !c.settled) --g_unregistered[KindSlot(c.kind->sessionKind)];
        c.ending = true;
        Leave(c);
        ReleaseShare(c);
        ForgetRegisteredBox(c);
        CNetWork_KP* endpoint = c.endpoint;
        endpoint->m_output.StopServing();
        platform::CloseSocket(endpoint->m_socket);
        delete endpoint->m_cmd;
        endpoint->m_cmd = nullptr;
        endpoint->m_workers.fetch_sub(1);
        byFd_[static_cast<std::size_t>(c.fd)].reset();
        delete endpoint;
    }

    // ---- room on the main thread -----------------------------------------------------------

    // The connection waits, in turn, until the main thread's queue has room again.
    void WaitForRoom(Connection& c) {
        if (!c.waitingForRoom) {
            c.waitingForRoom = true;
            waitingForRoom_.push_back(TagOf(c));
        }
        if (roomAsked_) return;
        roomAsked_ = true;
        platform::NotifyWhenQueueBelow(g_mainThreadId, platform::kThreadQueueCapacity / 4,
                                       platform::Notice{NotifyLoop, kRoomTag});
    }

    // The connections that waited for room go on in the order they began to wait, as long as
    // the room lasts.
    void UseRoom() {
        roomAsked_ = false;
        while (!waitingForRoom_.empty()) {
            Connection* c = Find(waitingForRoom_.front());
            if (c != nullptr && c->waitingForRoom && MainThreadQueueHigh()) {
                WaitForRoom(*c);
                return;
            }
            waitingForRoom_.pop_front();
            if (c == nullptr || c->ending || !c->waitingForRoom) continue;
            c->waitingForRoom = false;
            Pump(*c);
        }
    }

    // ---- what other threads changed --------------------------------------------------------

    void Revisit(std::uint64_t tag) {
        if (tag == kRoomTag) {
            UseRoom();
            return;
        }
        Connection* c = Find(tag);
        if (c == nullptr) return;
        if (c->ending) {
            TryFinish(*c);
            return;
        }
        Pump(*c);
    }

    // ---- timers ----------------------------------------------------------------------------

    TimePoint NextDeadline(const Connection& c) const {
        if (c.ending) return kNever;
        // The registration deadlines are the yield lists' (ExpireRegistrations), not timers: a
        // box that registers leaves nothing behind to go off.
        TimePoint next = c.closeAt;
        if (c.stb.Busy()) next = std::min(next, c.stb.Deadline());
        if (c.endpoint->HeldOff()) next = std::min(next, c.endpoint->m_holdOffUntil);
        return next;
    }

    void Arm(Connection& c) {
        const TimePoint next = NextDeadline(c);
        if (next == kNever || next >= c.armed) return;
        c.armed = next;
        loop_.AddTimer(next, TagOf(c));
    }

    // Ends the unregistered connections whose registration time is over, oldest first; one
    // whose registration is being answered is looked at again once it is (Pump). The next wake
    // is the first deadline still to come.
    void ExpireRegistrations(TimePoint now) {
        if (now < registrationWake_) return;
        registrationWake_ = kNever;
        for (YieldList& l : lists_) {
            Connection* c = l.head;
            while (c != nullptr && c->registrationDeadline <= now) {
                Connection* next = c->next;
                if (!DeviceRegistered(*c->endpoint)) End(*c, EndUnregistered(*c->endpoint));
                c = next;
            }
            if (c != nullptr) registrationWake_ = std::min(registrationWake_, c->registrationDeadline);
        }
    }

    platform::EventLoop loop_{*this};
    std::vector<Listening> listeners_;
    TimePoint resumeListeners_ = kNever;
    // The connections that wait for room on the main thread, and whether the room was asked for.
    std::deque<std::uint64_t> waitingForRoom_;
    bool roomAsked_ = false;
    // The earliest registration deadline of the yield lists, or a time before it.
    TimePoint registrationWake_ = kNever;
    std::vector<std::unique_ptr<Connection>> byFd_;
    std::uint32_t serials_ = 0;
    YieldList lists_[kListCount];
    UnregisteredPeers peers_[2];
    // The registered boxes on the loop.
    long registeredBoxes_ = 0;
    // One receive; room for the NUL bytes the KT310 handler's text keeps behind it.
    char buffer_[kReceiveChunkBytes + 3];
};

void NotifyLoop(std::uint64_t tag) {
    if (g_loop != nullptr) g_loop->Notify(tag);
}

void RunDeviceLoop(void* loop) { static_cast<DeviceLoop*>(loop)->Run(); }

}  // namespace

bool ServeOnDeviceLoop(CNetWork_KP* listener) {
    const DeviceListener* kind = nullptr;
    if (listener->m_kind == KT310Listener) kind = &kKT310Listener;
    if (listener->m_kind == StbListener) kind = &kStbListener;
    if (kind == nullptr) return false;
    std::lock_guard<std::mutex> hold(g_loopStart);
    if (g_loop == nullptr) {
        // It lives as long as the process: its connections and listeners are never given back.
        auto* loop = new DeviceLoop();
        if (!loop->ok() || !platform::StartDetachedThread(RunDeviceLoop, loop)) {
            delete loop;
            return false;
        }
        g_loop = loop;
    }
    return g_loop->AddListener(listener, *kind);
}

bool MainThreadQueueHigh() {
    return platform::QueuedMessages(g_mainThreadId) >= platform::kThreadQueueCapacity / 2;
}

int UnregisteredConnections(NetEndpointKind kind) {
    if (kind != KT310Session && kind != StbSession) return 0;
    return g_unregistered[KindSlot(kind)].load();
}
