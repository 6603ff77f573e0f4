#include "connections/netport/devices.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "connections/block_framing.h"
#include "connections/connection_tables.h"
#include "connections/device_type_config.h"
#include "connections/netport/registry.h"
#include "core/log.h"
#include "core/request_codes_and_replies.h"
#include "platform/codepage.h"
#include "platform/environment.h"
#include "platform/thread_start.h"

NetportRecord g_netports[kNetportTableCount];
platform::CriticalSection g_netportMountLock;

namespace {

bool Mountable(int netport) { return netport >= 1 && netport < kNetportTableCount; }

using Clock = std::chrono::steady_clock;

void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The time limit that a count of the environment's NETPORT polls stands for.
Clock::duration Polls(const platform::Environment& environment, int polls) {
    return std::chrono::milliseconds(static_cast<long long>(polls) * environment.netport.pollMs);
}

// Waits on the record until `done` holds or `deadline` passes; true when `done` holds.
template <class Done>
bool WaitOnRecord(NetportRecord& record, Clock::time_point deadline, Done done) {
    std::unique_lock<std::mutex> hold(record.changeLock);
    return record.changed.wait_until(hold, deadline, done);
}

// A type that may be mounted: a known card type, or the type of a device connected by address.
bool MountableType(std::int32_t type) {
    if (type == 0 || type == kNoCardType) return false;
    return type == kTypeNotYetKnown || IsKnownCardType(type);
}

void LogNoNetwork() {
    if (!IsServerNetworkAlive()) WriteLog("ZolServer 服务器网络不通...");
}

void ShutDownDevice(int netport) {
    g_netportSockets.Shutdown(static_cast<std::size_t>(netport));
    g_netportLinkState[netport].store(0);
}

// Sends `length` bytes to the Web client of `requester` while it is still that client's connection;
// nothing when it is not.
std::optional<platform::SendResult> SendToRequester(const NetportRequester& requester, const char* bytes,
                                                    std::size_t length) {
    return g_webClientConnections.Sockets().SendIf(
        static_cast<std::size_t>(requester.client), [&] { return IsLiveRequester(requester); }, bytes,
        length);
}

// Sends an error word to the requester of a command when its client is still connected; the
// result of the send is not looked at.
void AnswerRequester(const NetportRequester& requester, const char* word) {
    if (!SendToRequester(requester, word, std::strlen(word))) {
        LogNoNetwork();
        WriteLog("ZolServer 客户端(Web)与服务器连接的网络类指针异常...");
    }
}

struct ExchangeOutcome {
    const char* line;
    const char* answer;
    bool shutDevice;
    bool emptyRingsWhenUnmounted;
};

const ExchangeOutcome* OutcomeOf(std::int32_t result) {
    static const ExchangeOutcome kNoReply{"ZolServer 设备繁忙超时(未能连续收到数据包)未收到设备返回数据...",
                                          kReplyErr1, true, true};
    static const ExchangeOutcome kHeartbeats{
        "ZolServer 数据心跳超时(连续收到数据包超限)未收到设备返回数据...", kReplyErr2, true, true};
    static const ExchangeOutcome kStopped{"ZolServer 设备与ZolServer服务器断开导致接收设备数据异常中断...",
                                          kReplyErr3, false, false};
    static const ExchangeOutcome kBadReply{"ZolServer 接收设备返回数据异常...", kReplyErr4, true, false};
    static const ExchangeOutcome kEmpty{"ZolServer 向设备发送数据为空异常...", kReplyErr4, true, false};
    switch (result) {
        case -1:
            return &kNoReply;
        case -2:
            return &kHeartbeats;
        case -3:
            return &kStopped;
        case -4:
            return &kBadReply;
        case -5:
            return &kEmpty;
        default:
            return nullptr;
    }
}

// Serves the command at the head of the ring; false when the same entry is to be served again.
bool ServeOneCommand(CZol& device) {
    const int n = device.netport;
    NetportRecord& record = g_netports[n];
    NetportRequester requester;
    if (!PeekNetportCommand(n, requester)) return true;
    bool live;
    {
        platform::CriticalSectionLock hold(g_netportRequesterLock);
        live = IsLiveRequester(requester);
    }
    if (!live) {
        // A client that left before its command went out takes nothing with it: the command is
        // dropped with its line, and the device serves the others.
        LogNoNetwork();
        DropNetportCommand(n);
        WriteLog("ZolServer 客户端(Web)与服务器连接的网络类指针异常...");
        return true;
    }
    const std::shared_ptr<const platform::Environment> environment = platform::CurrentEnvironment();
    WaitOnRecord(record, Clock::now() + Polls(*environment, environment->netport.idlePolls),
                 [&] { return record.idle.load() != 0 || device.stop.load() != 0; });
    if (record.idle.load() == 0) {
        // The device side did not come to rest in time: it is taken as at rest, and the entry is
        // looked at again.
        record.idle.store(1);
        return false;
    }
    {
        platform::CriticalSectionLock hold(g_netportRequesterLock);
        // The client may have gone during the wait: the entry is looked at again from the start.
        if (!IsLiveRequester(requester)) return false;
        g_netportRequester[n] = requester;
    }
    NetportCommand command;
    if (!TakeNetportCommand(n, command)) return true;
    if (command.command[0] == '\0') WriteLog("ZolServer 协议数据为空异常...");
    if (command.kind == kindScreenPrint && command.filePath[0] == '\0')
        WriteLog("ZolServer 路径数据为空异常...");
    device.StageRequest(command.command, command.kind, command.filePath);
    const std::int32_t result = device.ExchangeRequest();
    if (const ExchangeOutcome* outcome = OutcomeOf(result)) {
        WriteLogGbk(platform::Utf8ToGbkLossy(outcome->line));
        AnswerRequester(command.requester, outcome->answer);
        if (outcome->shutDevice) ShutDownDevice(n);
        if (outcome->emptyRingsWhenUnmounted && record.mountedType.load() == 0) EmptyNetportRings(n);
    }
    return true;
}

}  // namespace

bool IsKnownCardType(std::int32_t type) {
    platform::CriticalSectionLock hold(g_deviceTypeConfigLock);
    for (std::uint32_t id : g_cardTypes.ids) {
        if (static_cast<std::int32_t>(id) == type) return true;
    }
    return false;
}

namespace {

// The entry of `column` (one of g_cardTypes' text lists) for card type `type`; empty when none.
std::u16string CardTypeText(std::int32_t type, const std::vector<std::u16string>& column) {
    platform::CriticalSectionLock hold(g_deviceTypeConfigLock);
    for (std::size_t i = 0; i < g_cardTypes.ids.size(); ++i) {
        if (static_cast<std::int32_t>(g_cardTypes.ids[i]) == type) {
            return i < column.size() ? column[i] : std::u16string();
        }
    }
    return std::u16string();
}

}  // namespace

std::u16string GetCardTypeName(std::int32_t type) { return CardTypeText(type, g_cardTypes.names); }

std::u16string GetCardTypeFunction(std::int32_t type) { return CardTypeText(type, g_cardTypes.functions); }

bool SetNetportIdentity(int netport, const std::u16string& identity) {
    if (!Mountable(netport)) return false;
    char text[kNetportIdentityBytes] = {};
    const std::string gbk = platform::Utf16ToGbkLossy(identity);
    std::memcpy(text, gbk.data(),
                gbk.size() < kNetportIdentityBytes - 1 ? gbk.size() : kNetportIdentityBytes - 1);
    platform::CriticalSectionLock hold(g_netportMountLock);
    char* current = g_netports[netport].identity;
    const bool same = std::memcmp(current, text, 16) == 0;
    std::memcpy(current, text, 16);
    return same;
}

std::string GetNetportIdentity(int netport) {
    if (!Mountable(netport)) return std::string();
    platform::CriticalSectionLock hold(g_netportMountLock);
    const char* identity = g_netports[netport].identity;
    return std::string(identity, strnlen(identity, kNetportIdentityBytes));
}

namespace {

// No exchange under way; `idle` tells whether a device is there to take the next one.
void LeaveWithoutExchange(NetportRecord& record, int idle) {
    record.busy.store(0);
    record.replyOk.store(1);
    record.heartbeat.store(0);
    record.idle.store(idle);
    record.replyDone.store(0);
    SignalNetportRecord(record);
}

}  // namespace

void SetNetportRestState(int netport) {
    if (!Mountable(netport)) return;
    LeaveWithoutExchange(g_netports[netport], 1);
}

void SignalNetportRecord(NetportRecord& record) {
    // Taking the lock orders the change before a waiter's look at the flags: no wake-up is lost.
    { std::lock_guard<std::mutex> hold(record.changeLock); }
    record.changed.notify_all();
}

void MarkNetportHeartbeat(NetportRecord& record) {
    record.heartbeat.store(1);
    SignalNetportRecord(record);
}

void MarkNetportIdle(NetportRecord& record) {
    // Only the change wakes the command thread: a screenshot's hundreds of receives would
    // otherwise wake it once each.
    if (record.idle.exchange(1) == 0) SignalNetportRecord(record);
}

void MountNetportDevice(int netport, std::int32_t oldType, std::int32_t newType,
                        const std::string& identity) {
    if (!Mountable(netport)) {
        WriteLog("ZolServer 识别设备网口挂载设备类型错误!! 设备网口:NETPORT(%d), 类型:(%d) ...", netport,
                 newType);
        return;
    }
    platform::CriticalSectionLock hold(g_netportMountLock);
    if (oldType != 0) UnmountNetportDevice(netport, oldType);
    if (newType == 0) return;
    if (!MountableType(newType)) {
        WriteLog("ZolServer 创建设备网口挂载设备类型错误!! 设备网口:NETPORT(%d), 类型:(%d) ...", netport,
                 newType);
        return;
    }
    NetportRecord& record = g_netports[netport];
    auto* device = new CZol_NBSeven();
    record.device = device;
    if (!device->Attach(netport, newType)) {
        delete device;
        record.device = nullptr;
        WriteLog("ZolServer 初始化设备网口挂载设备失败!! 设备网口:NETPORT(%d), 类型:(%d) ...", netport,
                 newType);
        return;
    }
    record.mountLink = CurrentNetportLink(netport);
    record.mountedType.store(newType);
    std::memset(record.identity, 0, sizeof record.identity);
    std::memcpy(record.identity, identity.data(),
                identity.size() < kNetportIdentityBytes - 1 ? identity.size() : kNetportIdentityBytes - 1);
}

void UnmountNetportDevice(int netport, std::int32_t oldType) {
    if (!Mountable(netport)) return;
    platform::CriticalSectionLock hold(g_netportMountLock);
    NetportRecord& record = g_netports[netport];
    record.mountedType.store(0);
    std::memset(record.identity, 0, sizeof record.identity);
    LeaveWithoutExchange(record, 0);
    Pause(platform::CurrentEnvironment()->netport.unmountSettleMs);
    if (!MountableType(oldType)) {
        WriteLog("ZolServer 删除设备网口挂载设备类型错误!! 设备网口:NETPORT(%d), 类型:(%d) ...", netport,
                 oldType);
    }
    if (record.device == nullptr) return;
    delete record.device;
    record.device = nullptr;
    if (ReleaseNetportLink(netport, record.mountLink)) {
        DisconnectNetportClients(netport);
    } else {
        // The number is the newer device's, its socket and its name with it.
        ShutdownNetportClients(netport);
    }
}

bool UnmountNetportDeviceOf(int netport, std::uint64_t link) {
    if (!Mountable(netport)) return false;
    platform::CriticalSectionLock hold(g_netportMountLock);
    const std::int32_t mounted = g_netports[netport].mountedType.load();
    if (mounted == 0 || g_netports[netport].mountLink != link) return false;
    UnmountNetportDevice(netport, mounted);
    return true;
}

RequesterSend DeliverToNetportRequester(int netport, const char* bytes, int length) {
    NetportRequester requester;
    {
        platform::CriticalSectionLock hold(g_netportRequesterLock);
        requester = g_netportRequester[netport];
    }
    // The send itself needs no service-wide lock: the client's socket entry holds its connection
    // for the send, and a client that ended meanwhile is no requester any more.
    const std::optional<platform::SendResult> sent =
        SendToRequester(requester, bytes, static_cast<std::size_t>(length));
    if (!sent) return RequesterSend::kNoRequester;
    if (*sent == platform::SendResult::kNoSocket) return RequesterSend::kNoSocket;
    return *sent == platform::SendResult::kSent ? RequesterSend::kSent : RequesterSend::kFailed;
}

RequesterSend SendToNetportRequester(int netport, const char* bytes, int length) {
    const RequesterSend sent = DeliverToNetportRequester(netport, bytes, length);
    if (sent == RequesterSend::kNoRequester) {
        WriteLog("ZolServer(接收设备网口设备数据) 服务器端口%d网络指针为空...", netport);
    } else if (sent != RequesterSend::kSent) {
        WriteLog("ZolServer(接收设备网口设备数据) 服务器端口%d网络发送信息失败...", netport);
    }
    return sent;
}

void CompleteNetportExchange(NetportRecord& record, bool ok) {
    if (record.busy.load() != 1) return;
    record.replyOk.store(ok ? 1 : 0);
    record.heartbeat.store(0);
    record.replyDone.store(1, std::memory_order_release);
    SignalNetportRecord(record);
}

CZol::~CZol() {
    stop.store(1);
    if (netport >= 1 && netport < kNetportTableCount) {
        WakeNetportRings(netport);
        SignalNetportRecord(g_netports[netport]);
    }
    std::unique_lock<std::mutex> hold(threadsLock);
    threadEnded.wait(hold, [this] { return runningThreads.load() <= 0; });
}

namespace {

// The last thing the NETPORT's thread does with its device.
void EndThread(CZol& device) {
    std::lock_guard<std::mutex> hold(device.threadsLock);
    device.runningThreads.fetch_sub(1);
    device.threadEnded.notify_all();
}

}  // namespace

bool CZol::Attach(std::int32_t n, std::int32_t type) {
    netport = n;
    mountedType = type;
    if (Init(n, type)) return true;
    WriteLog("ZolServer 设备网口挂载设备初始化类型错误!! 设备网口:NETPORT(%d), 类型:(%d) ...", n, type);
    return false;
}

void CZol::StageRequest(const char (&command)[kNetportCommandBytes], std::int32_t kind,
                        const char (&path)[kNetportPathBytes]) {
    std::memcpy(stagedCommand, command, sizeof stagedCommand);
    stagedKind = kind;
    std::memcpy(stagedPath, path, sizeof stagedPath);
}

namespace {

// The command goes to the device, up to and including its last CR LF, in one send. A failure is
// logged and ends the device connection; the exchange then ends as its wait says. False when the
// NETPORT has no socket to send on: nothing can answer the command, so its exchange fails at once.
bool SendToDevice(int n, const char (&text)[kNetportCommandBytes]) {
    // Unmounted meanwhile: nothing to send it to, and the unmount's stop ends the exchange.
    if (g_netports[n].mountedType.load() == 0) return true;
    if (g_netportSockets.Get(static_cast<std::size_t>(n)) == platform::kInvalidSocket) {
        WriteLog("ZolServer 设备网口NETPORT(%d)工作SOCKET失效异常 ...", n);
        g_netportLinkState[n].store(0);
        return false;
    }
    int end = 0;
    for (int i = kNetportCommandBytes - 1; i >= 1; --i) {
        if (text[i - 1] == '\r' && text[i] == '\n') {
            end = i + 1;
            break;
        }
    }
    const platform::SendResult sent =
        g_netportSockets.Send(static_cast<std::size_t>(n), text, static_cast<std::size_t>(end));
    if (sent != platform::SendResult::kSent) {
        const int error = errno;
        LogNoNetwork();
        WriteLog("ZolServer 向设备网口NETPORT(%d)发送数据失败,网络异常错误代码(%d) ...", n, error);
        ShutDownDevice(n);
    }
    return true;
}

}  // namespace

std::int32_t CZol::ExchangeRequest() {
    NetportRecord& record = g_netports[netport];
    const std::shared_ptr<const platform::Environment> environment = platform::CurrentEnvironment();
    // Only this NETPORT's command thread runs exchanges, one after the other: none runs now.
    record.busy.store(1);
    record.replyDone.store(0);
    record.replyOk.store(1);
    record.heartbeat.store(0);
    record.idle.store(0);
    std::int32_t result = 0;
    if (stagedCommand[0] == '\0') {
        result = -5;
    } else {
        char command[kNetportCommandBytes];
        std::memcpy(command, stagedCommand, sizeof command);
        record.kind.store(stagedKind);
        std::memcpy(record.filePath, stagedPath, sizeof record.filePath);
        std::memset(stagedCommand, 0, sizeof stagedCommand);
        stagedKind = 0;
        std::memset(stagedPath, 0, sizeof stagedPath);
        // The countdown of polls is a time limit, from before the send; a heartbeat starts it
        // again, with the ordinary limit also for a type or identity query.
        Clock::time_point deadline =
            Clock::now() + Polls(*environment, record.kind.load() == kindIdentityQuery
                                                   ? environment->netport.identityReplyPolls
                                                   : environment->netport.replyPolls);
        // Sent from this thread: the exchange's own thread, with nothing between it and the
        // device. The reply may come before the wait begins; the flags keep it.
        if (!SendToDevice(netport, command)) result = -1;
        int heartbeats = 0;
        // Until the reply is done or the exchange is given up (a negative result).
        while (result == 0) {
            const bool woken = WaitOnRecord(record, deadline, [&] {
                return record.replyDone.load(std::memory_order_acquire) == 1 || stop.load() != 0 ||
                       record.heartbeat.load() == 1;
            });
            if (record.replyDone.load(std::memory_order_acquire) == 1) {
                result = record.replyOk.load() == 1 ? 0 : -4;
                break;
            }
            if (stop.load() != 0) {
                result = -3;
            } else if (!woken) {
                result = -1;
            } else {
                record.heartbeat.store(0);
                if (++heartbeats >= environment->netport.heartbeatLimit) result = -2;
                deadline = Clock::now() + Polls(*environment, environment->netport.replyPolls);
            }
        }
    }
    std::memset(stagedCommand, 0, sizeof stagedCommand);
    SetNetportRestState(netport);
    return result;
}

bool CZol_NBSeven::Init(std::int32_t n, std::int32_t type) {
    if (!MountableType(type) || !Mountable(n)) {
        WriteLog("ZolServer 设备网口挂载设备初始化错误 ...");
        return false;
    }
    // Counted before the thread starts, so that a destructor that follows at once waits for it.
    runningThreads.fetch_add(1);
    if (!platform::StartDetachedThread(NetportCommandThread, this)) {
        runningThreads.fetch_sub(1);
        return false;
    }
    return true;
}

void NetportCommandThread(void* argument) {
    auto& device = *static_cast<CZol*>(argument);
    const int n = device.netport;
    while (WaitForNetportCommand(n, device.stop)) ServeOneCommand(device);
    EndThread(device);
}
