/*
 * Takes one platform device's connection from its first query to its end, on a thread of its own.
 * NetDeviceSessionThread asks for the categories and then for the identity, both through Query and
 * under one deadline, and stores what it learns under the connection number s. Mount then ties the
 * connection to a NETPORT number n and yields a link, which Serve carries to Disconnect so that
 * the ending undoes this connection's mount and not a later one. The number s is released after
 * what was stored under it has been reset and the socket closed.
 */
#include "connections/net_device_session.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connections/block_framing.h"
#include "connections/connection_tables.h"
#include "connections/device_sessions.h"
#include "connections/device_type_config.h"
#include "connections/net_endpoint.h"
#include "connections/netport/device_info.h"
#include "connections/netport/devices.h"
#include "connections/netport/registry.h"
#include "connections/remote_device_session.h"
#include "core/log.h"
#include "core/main_thread.h"
#include "core/text_helpers.h"
#include "core/text_validators.h"
#include "platform/codepage.h"
#include "platform/environment.h"

namespace {

// Guards g_registration. Users copy the struct out under it and call its functions after letting
// go, so a slow database call does not hold up another session or the installer.
std::mutex g_registrationLock;
NetDeviceRegistration g_registration;

// Room for the first receive. A receive that fills it is refused, so an accepted one has at most
// 1024 bytes and its NUL still fits; a block length of 1025 or more is refused too.
constexpr int kQueryAnswerBytes = 1025;
constexpr std::size_t kOfflineSerialBytes = 28;

void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Strips blanks and tabs from both ends, but not CR or LF. Text made of blanks alone gives begin
// == end and so an empty string.
std::u16string TrimBlanks(const std::u16string& text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && (text[begin] == u' ' || text[begin] == u'\t')) ++begin;
    while (end > begin && (text[end - 1] == u' ' || text[end - 1] == u'\t')) --end;
    return text.substr(begin, end - begin);
}

// Position just after the third comma, or npos.
std::size_t AfterThirdComma(const std::u16string& text) {
    // For "a,b,c,d" the commas are found at 1, 3 and 5 and the result is 6. For "a,b,c," it is
    // also 6, the text's size, which substr still accepts and answers with an empty string.
    std::size_t at = 0;
    for (int i = 0; i < 3; ++i) {
        at = text.find(u',', at);
        if (at == std::u16string::npos) return at;
        ++at;
    }
    return at;
}

// The log lines of one query, so that Query can serve both. sendFailure carries one %d for errno;
// the others are written without arguments and must hold no placeholder.
struct QueryTexts {
    const char* prefix;
    const char* sendFailure;
    const char* disconnect;
    const char* error;
    const char* unknown;
};

const QueryTexts kTypeQuery{
    "ZolServer(便携设备网口挂载设备连接获取便携设备类别和功能名称) ",
    "发送便携设备类别和功能名称查询信息失败,网络异常错误代码(%d)...",
    "服务器正在接收查询便携设备类别和功能名称信息时便携设备与服务器连接断开...",
    "服务器接收查询便携设备类别和功能名称信息时返回错误异常...",
    "服务器接收查询便携设备类别和功能名称信息时出现其他未知错误异常...",
};
const QueryTexts kIdentityQuery{
    "ZolServer(便携设备网口挂载便携设备连接注册相关信息) ",
    "发送设备注册信息失败,网络异常错误代码(%d)...",
    "服务器正在接收便携设备注册信息时便携设备与服务器连接断开...",
    "服务器接收便携设备注册信息时返回错误异常...",
    "服务器接收便携设备注册信息时出现其他未知错误异常...",
};

template <class... Args>
void QueryLog(const QueryTexts& texts, const char* line, Args... args) {
    // With arguments, the prefix becomes part of the format string, so a percent sign in it would
    // be taken as a placeholder.
    const std::string format = std::string(texts.prefix) + line;
    if constexpr (sizeof...(Args) == 0) {
        WriteLogGbk(platform::Utf8ToGbkLossy(format));
    } else {
        WriteLog(format.c_str(), args...);
    }
}

// Sends the query (its text and one NUL byte) and takes the payload of the block that answers it.
// A device that has not answered both queries by `deadline` (its registration time limit) is let go.
bool Query(const QueryTexts& texts, platform::SocketHandle socket, const char* query, std::size_t length,
           std::string& payload, std::chrono::steady_clock::time_point deadline) {
    // The shared pointer is kept for the whole call because timing refers into the environment it
    // owns.
    const std::shared_ptr<const platform::Environment> environment = platform::CurrentEnvironment();
    const platform::Environment::Netport& timing = environment->netport;
    if (platform::SendAll(socket, query, length, timing.querySocketTimeoutMs) < 0) {
        QueryLog(texts, texts.sendFailure, errno);
        if (!IsServerNetworkAlive()) QueryLog(texts, "服务器网络不通...");
        return false;
    }
    std::vector<char> buffer(static_cast<std::size_t>(kQueryAnswerBytes) + 10240 + 16, '\0');
    // The answer is received as soon as it comes, within the time the count of receives allowed
    // (a first wait and the retries after it) and the registration's deadline.
    const auto answerDeadline =
        std::min(deadline, std::chrono::steady_clock::now() +
                               std::chrono::milliseconds(timing.queryFirstWaitMs +
                                                         (timing.queryReceives - 1) * timing.queryRetryMs));
    long got = platform::ReceiveSome(socket, buffer.data(), kQueryAnswerBytes, true);
    // Only "nothing there yet" is retried. Any other error, or running out of time, leaves got
    // negative and is reported below as a receive error.
    while (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // Rounded up: a remainder under a millisecond is still waited for, so that a query given up
        // at the deadline is seen as the registration's time running out.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(answerDeadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        // Each wait is cut to a second at most, and the receive is tried again whatever the wait
        // returned; the time left is worked out afresh on every turn.
        platform::WaitSocketEvent(socket, false, static_cast<int>(std::min<long long>(left.count(), 1000)));
        got = platform::ReceiveSome(socket, buffer.data(), kQueryAnswerBytes, true);
    }
    // A header cut by the segments is completed before it is read.
    if (got > 0 && buffer[0] == '#') {
        int held = static_cast<int>(got);
        for (;;) {
            // The second byte tells how many length digits follow, 0 to 6. With '#' alone 2 bytes
            // are needed; "#3" needs 2 + 3 = 5. Any other second byte makes need 0, which ends the
            // loop and leaves the judgement to ParseBlockHeader.
            const bool digit = held >= 2 && buffer[1] >= '0' && buffer[1] <= '6';
            const int need = held < 2 ? 2 : digit ? 2 + (buffer[1] - '0') : 0;
            if (held >= need) break;
            // A failed receive only ends the loop: the bytes held so far go on to the header
            // check, which decides what becomes of them.
            if (!ReceiveUntilLength(socket, buffer.data(), need, held, need, held, answerDeadline)) break;
        }
        got = held;
    }
    // Zero bytes means that the device closed its side, which gets a log line of its own, apart
    // from errors and time running out.
    if (got == 0) {
        QueryLog(texts, texts.disconnect);
        return false;
    }
    if (got < 0) {
        QueryLog(texts, texts.error);
        return false;
    }
    if (got == kQueryAnswerBytes) {
        QueryLog(texts, texts.unknown);
        return false;
    }
    // In range, because got is between 1 and 1024 here.
    buffer[static_cast<std::size_t>(got)] = '\0';
    int headerSize = 0;
    const int blockLength = ParseBlockHeader(buffer.data(), static_cast<int>(got), 6, headerSize);
    if (blockLength >= kQueryAnswerBytes) {
        QueryLog(texts, "数据包长度(%d)异常...", blockLength);
        return false;
    }
    int held = static_cast<int>(got);
    // A negative length is refused before anything more is received. Otherwise the whole block is
    // header, payload and two closing bytes: a header of 5 and a length of 120 make 127. The rest
    // of the block may take until the registration's deadline, not just the shorter answer time.
    // One byte of the buffer is kept back for the NUL.
    if (blockLength < 0 || !ReceiveUntilLength(socket, buffer.data(), static_cast<int>(buffer.size()) - 1,
                                               held, headerSize + blockLength + 2, held, deadline)) {
        buffer[static_cast<std::size_t>(held)] = '\0';
        QueryLog(texts, "数据组包异常(组包数据:%s)...", buffer.data());
        return false;
    }
    // ExtractBlockPayload and the log line are given no length, so the text has to be terminated
    // at the last byte received.
    buffer[static_cast<std::size_t>(held)] = '\0';
    std::vector<char> body(static_cast<std::size_t>(blockLength) + 1, '\0');
    int payloadLength = 0;
    if (!ExtractBlockPayload(buffer.data(), 6, body.data(), payloadLength)) {
        QueryLog(texts, "数据解析异常(原始数据:%s)...", buffer.data());
        return false;
    }
    payload.assign(body.data(), static_cast<std::size_t>(payloadLength));
    return true;
}

// Reads the answer as sets of three comma fields (id, name, function), stores them under
// connection s, puts one set into the database and reloads the card types. A false return can
// leave some sets stored; the session thread then resets the connection.
bool QueryNetDeviceType(platform::SocketHandle socket, int s,
                        std::chrono::steady_clock::time_point deadline) {
    // sizeof counts the terminating NUL, which is thereby sent as the query's last byte.
    static const char kQuery[] = "COMMon:DEVice:TYPe?\r\n";
    std::string payload;
    if (!Query(kTypeQuery, socket, kQuery, sizeof kQuery, payload, deadline)) return false;
    std::u16string text = TrimBlanks(platform::GbkToUtf16Lossy(payload));
    const std::string logged = platform::Utf16ToGbkLossy(text);
    // Tested before a comma is added below, since afterwards a trailing comma sent by the device
    // could not be told from the added one.
    if (text.empty() || text.back() == u',') {
        QueryLog(kTypeQuery, "数据结尾部分出现分隔符逗号异常(解析数据:%s)...", logged.c_str());
        return false;
    }
    // Closes the last field like the others: "1,a,b" becomes "1,a,b,", one complete set of three.
    text += u',';
    const int fields = CountCommaFields(text);
    if (fields % 3 != 0) {
        QueryLog(kTypeQuery, "数据套数格式异常(解析数据:%s)...", logged.c_str());
        return false;
    }
    AppendNetportCategoryId(s, std::u16string());
    AppendNetportCategoryName(s, std::u16string());
    AppendNetportFunctionName(s, std::u16string());
    for (int i = 0; i < fields / 3; ++i) {
        // Field numbers start at 1, so the second set (i = 1) is read from fields 4, 5 and 6.
        const std::u16string id = GetCommaField(3 * i + 1, text);
        const std::u16string name = GetCommaField(3 * i + 2, text);
        const std::u16string function = GetCommaField(3 * i + 3, text);
        if (id.empty()) {
            QueryLog(kTypeQuery, "便携设备类别ID为空值异常...");
            return false;
        }
        if (name.empty()) {
            QueryLog(kTypeQuery, "便携设备类别名称为空值异常...");
            return false;
        }
        if (function.empty()) {
            QueryLog(kTypeQuery, "便携设备功能名称为空值异常...");
            return false;
        }
        // Appended only once all three fields have passed, which keeps the three lists in step:
        // one index means the same set in each.
        AppendNetportCategoryId(s, id);
        AppendNetportCategoryName(s, name);
        AppendNetportFunctionName(s, function);
    }
    NetDeviceRegistration registration;
    {
        std::lock_guard<std::mutex> hold(g_registrationLock);
        registration = g_registration;
    }
    // However many sets the device named, one goes to the database: entry 0 of the id and name
    // lists, with field 3 as its function. If no function was installed, that counts as a database
    // failure.
    if (registration.storeCategory == nullptr ||
        !registration.storeCategory(GetNetportCategoryId(s, 0), GetNetportCategoryName(s, 0),
                                    GetCommaField(3, text))) {
        QueryLog(kTypeQuery, "操作数据库(card_type数据库表插入新便携设备类型数据)异常失败...");
        return false;
    }
    // Has to follow the insert and precede RegisterNetDevice, whose IsKnownCardType check would
    // otherwise not know a type that was just added.
    if (!LoadCardTypes()) {
        QueryLog(kTypeQuery, "操作数据库(card_type数据库表查询全部便携设备类型)异常失败...");
        return false;
    }
    return true;
}

// Reads serial and version from the identity answer, checks them against the card types, stores
// them under connection s and has the device registered. It needs QueryNetDeviceType to have run,
// for the category name and the loaded types.
bool RegisterNetDevice(platform::SocketHandle socket, int s, std::chrono::steady_clock::time_point deadline) {
    static const char kQuery[] = "*IDN?\r\n";
    std::string payload;
    if (!Query(kIdentityQuery, socket, kQuery, sizeof kQuery, payload, deadline)) return false;
    const std::u16string text = platform::GbkToUtf16Lossy(payload);
    const std::u16string serial = GetIdnSerialField(text);
    const std::u16string version = GetIdnVersionField(text);
    // Exactly 16 digits are required; the substr and stoi calls below, and those in Mount, rely on
    // it.
    if (serial.size() != 16 || !IsDigitsText(serial)) {
        QueryLog(kIdentityQuery, "协议解析出的便携设备序列号参数(%s)异常(解析数据:%s)...",
                 platform::Utf16ToGbkLossy(serial).c_str(), payload.c_str());
        return false;
    }
    // The last eight digits are the type: serial 1234567800000012 gives 12. Eight digits are at
    // most 99999999, which fits an int32.
    const std::int32_t type = std::stoi(platform::Utf16ToGbkLossy(serial.substr(8)));
    if (!IsKnownCardType(type)) {
        QueryLog(kIdentityQuery, "便携设备类型号(%d)属性不属于GW640系列、KT310(KT150)系列(解析数据:%s)...",
                 type, payload.c_str());
        return false;
    }
    // Category name, a dash, digits 3 to 8 and the last four: serial 1234567800000012 gives
    // "-3456780012" after the name.
    SetNetportDisplayName(s,
                          GetNetportCategoryName(s, 0) + u"-" + serial.substr(2, 6) + serial.substr(12, 4));
    SetNetportSerial(s, serial);
    SetNetportVersion(s, version);
    SetNetportIp(s, platform::GbkToUtf16Lossy(g_netDeviceConnections.PeerIp(s)));
    NetDeviceRegistration registration;
    {
        std::lock_guard<std::mutex> hold(g_registrationLock);
        registration = g_registration;
    }
    // registerDevice gets nothing but the connection number, so name, serial, version and address
    // must be stored before this call.
    if (registration.registerDevice == nullptr || !registration.registerDevice(s)) {
        QueryLog(kIdentityQuery, "操作数据库(dev_list和dev_extern数据库表插入新便携设备注册信息)异常失败...");
        return false;
    }
    return true;
}

template <class... Args>
void SessionLog(const char* line, Args... args) {
    const std::string format =
        std::string("ZolServer(便携设备网口的便携设备类别和功能名称获取以及便携设备信息注册) ") + line;
    if constexpr (sizeof...(Args) == 0) {
        WriteLogGbk(platform::Utf8ToGbkLossy(format));
    } else {
        WriteLog(format.c_str(), args...);
    }
}

// The two texts differ only in the colon, ASCII in A and full-width in B. Mount uses A when the
// type is kNoCardType or kTypeNotYetKnown and B when it is not a known one; Disconnect uses B.
constexpr char kRemovalA[] = "便携设备端便携设备(便携设备号:%d)删除成功...";
constexpr char kRemovalB[] = "便携设备端便携设备(便携设备号：%d)删除成功...";

// A platform device has no series of its own for the set-top boxes' function.
NetDeviceSeries SeriesOf(const std::u16string& function) {
    const std::int32_t series = RemoteSeriesOf(function);
    return series == SeriesStb ? SeriesOther : static_cast<NetDeviceSeries>(series);
}

void UnmountIfMounted(int n, const char* removalLine) {
    // Type 0 stands for an empty mount, so nothing is undone or logged for it. Mount calls this
    // with n already checked and g_netportMountLock held.
    const std::int32_t mounted = g_netports[n].mountedType.load();
    if (mounted == 0) return;
    g_netportLinkState[n].store(0);
    UnmountNetportDevice(n, mounted);
    SessionLog(removalLine, n);
}

// Mounts the registered device; false when it is not to be served. `link` receives the NETPORT link
// the mount was made with.
bool Mount(CNetWork_KP& endpoint, int s, std::uint64_t& link) {
    const std::u16string serial = GetNetportSerial(s);
    // RegisterNetDevice let only a 16-digit serial through, so size() - 8 cannot wrap and stoi
    // finds digits.
    endpoint.m_typeCode = std::stoi(platform::Utf16ToGbkLossy(serial.substr(serial.size() - 8)));
    // The number, its mount and its socket change together, and the end of an earlier connection
    // of the device (Disconnect) under the same lock: that end cannot fall between this one's
    // link and mount and take the socket or the name from under the new mount.
    platform::CriticalSectionLock hold(g_netportMountLock);
    const int n = AssignDeviceSlotPreferred(GetNetportIp(s), s);
    endpoint.m_netport = n;
    // Usable numbers run from 1 to kNetportTableCount - 1. The check comes before n indexes any
    // table.
    if (n < 1 || n >= kNetportTableCount) {
        WriteLog("ZolServer 识别设备网口挂载设备类型错误!! 设备网口:NETPORT(%d), 类型:(%d) ...", n,
                 endpoint.m_typeCode);
        return false;
    }
    endpoint.m_series = SeriesOf(GetCardTypeFunction(endpoint.m_typeCode));
    // Tells whether the number already carried this serial; the duplicate check below needs that
    // answer, as the identity is set by then.
    const bool sameIdentity = SetNetportIdentity(n, serial);
    if (endpoint.m_typeCode == kNoCardType || endpoint.m_typeCode == kTypeNotYetKnown) {
        UnmountIfMounted(n, kRemovalA);
        SessionLog(endpoint.m_typeCode == kNoCardType
                       ? "便携设备端便携设备(便携设备号:%d)注册失败,该设备无法正常工作..."
                       : "便携设备端便携设备(便携设备号:%d)注册异常,该设备无法正常工作...",
                   n);
        ReleaseNetportLinks(n);
        return false;
    }
    // Asked again although RegisterNetDevice did so, because another session may have reloaded the
    // card types in between.
    if (!IsKnownCardType(endpoint.m_typeCode)) {
        UnmountIfMounted(n, kRemovalB);
        return false;
    }
    // The same serial with the same type is already mounted here: the newcomer is turned away and
    // the running mount is left as it is. The same serial with another type passes on and replaces
    // the mount.
    if (sameIdentity && g_netports[n].mountedType.load() == endpoint.m_typeCode) {
        SessionLog("发现相同便携设备序列号的便携设备(便携设备号:%d)正在线工作,该设备无法正常工作...", n);
        return false;
    }
    // Another device behind the same address takes the number over: the earlier connection ends,
    // so that nothing it still sends is taken for the new mount's replies.
    if (g_netports[n].mountedType.load() != 0) g_netportSockets.Shutdown(static_cast<std::size_t>(n));
    // State, pending bytes, flag and rings are cleared before the new link is made, so that the
    // new mount does not start with leftovers of the previous one.
    SetNetportRestState(n);
    endpoint.m_pendingBytes = 0;
    g_netportPendingFlag[n].store(0);
    EmptyNetportRings(n);
    link = LinkNetport(n, endpoint.m_socket, 2);
    // The type mounted until now, 0 if none, is passed along with the new one, so a takeover needs
    // no separate unmount here.
    MountNetportDevice(n, g_netports[n].mountedType.load(), endpoint.m_typeCode, GetNetportIdentity(n));
    SessionLog("便携设备端便携设备(便携设备号：%d)注册成功,可以正常上线工作...", n);
    return true;
}

// Ends a mounted session: undoes the NETPORT side if the link is still this one's, then resets
// connection s, tells the main thread and stops the endpoint. The socket, the number s and the
// endpoint itself are left to NetDeviceSessionThread.
void Disconnect(CNetWork_KP& endpoint, int s, std::uint64_t link, const char* offlineFailureLine,
                const char* endLine) {
    const int n = endpoint.m_netport;
    {
        // Only what this connection's link made is undone: a device that has linked the number since
        // (the same device connecting again at once) keeps its mount, its socket, its number's
        // name and its clients.
        platform::CriticalSectionLock hold(g_netportMountLock);
        if (CurrentNetportLink(n) == link) {
            EmptyNetportRings(n);
            if (UnmountNetportDeviceOf(n, link)) SessionLog(kRemovalB, n);
            if (ReleaseNetportLink(n, link)) DisconnectNetportClients(n);
            {
                // Taken inside g_netportMountLock; code that needs both locks has to take them in
                // this order or risk a deadlock.
                platform::CriticalSectionLock clients(g_netportClientLock);
                g_netportClientAssoc[n] = {0, 0};
            }
            g_netportPendingFlag[n].store(0);
        }
    }
    endpoint.m_pendingBytes = 0;
    // Copied before the Reset below, since the offline message still needs it.
    std::string serial = platform::Utf16ToGbkLossy(GetNetportSerial(s));
    g_netDeviceConnections.SetPeerIp(s, nullptr);
    g_netDeviceConnections.Reset(s);
    if (serial.size() > kOfflineSerialBytes) serial.resize(kOfflineSerialBytes);
    // The main thread gets the connection number and the serial as a copy of its own. If posting
    // fails, that is logged and the ending goes on.
    if (!platform::PostThreadMessage(g_mainThreadId, WM_ZOL_DEVICE_OFFLINE, 0, static_cast<std::uint64_t>(s),
                                     std::move(serial))) {
        SessionLog(offlineFailureLine, n);
    }
    endpoint.m_stop.store(1);
    SessionLog(endLine, n);
}

// Only this thread ends the session and nothing else waits on it, so the wait has no time-out:
// an idle device costs nothing.
void Serve(CNetWork_KP& endpoint, int s, std::uint64_t link) {
    while (endpoint.m_stop.load() == 0) {
        const platform::SocketEventResult event = platform::WaitSocketEvent(endpoint.m_socket, false, -1);
        if (event.event == platform::SocketEvent::kRead) {
            // A false return means that the connection cannot go on, so the session is ended from
            // this side.
            if (HandleNetportDeviceData(endpoint)) continue;
            Disconnect(endpoint, s, link,
                       "便携设备网口的挂载便携设备(便携设备号:%d)"
                       "发送操作远程连接便携设备离线修改状态位为零数据库线程信息异常失败(2)...",
                       "ZolServer服务器接收便携设备网口的挂载便携设备(便携设备号:%d)数据异常(不符合协议规定)"
                       "被ZolServer服务器断开连接,工作无法继续进行...");
            return;
        }
        if (event.event == platform::SocketEvent::kClose) {
            // An error code earns an extra line; the ending is the same with or without one.
            if (event.error != 0) {
                SessionLog(
                    "便携设备端(便携设备号:%d)与ZolServer服务器的连接关闭断开时可能出现非法异常关闭断开情况,"
                    "错误码号:%d...",
                    endpoint.m_netport, event.error);
            }
            Disconnect(
                endpoint, s, link,
                "便携设备网口的挂载便携设备(便携设备号:%d)"
                "发送操作远程连接便携设备离线修改状态位为零数据库线程信息异常失败(3)...",
                "便携设备网口的挂载便携设备(便携设备号:%d)与ZolServer服务器断开连接,工作无法继续进行...");
            return;
        }
        // A wait that fails may fail again at once; the pause keeps the loop from spinning.
        if (event.event == platform::SocketEvent::kFailed) Pause(10);
    }
}

}  // namespace

void SetNetDeviceRegistration(const NetDeviceRegistration& registration) {
    std::lock_guard<std::mutex> hold(g_registrationLock);
    g_registration = registration;
}

std::u16string GetIdnVersionField(const std::u16string& payload) {
    const std::size_t after = AfterThirdComma(payload);
    if (after == std::u16string::npos) return u"0";
    // An answer that stops right at the third comma gives an empty version, not "0".
    return TrimBlanks(payload.substr(after));
}

// Owns the endpoint given as its argument and deletes it at the end, so whoever started the thread
// must not rely on the pointer afterwards.
void NetDeviceSessionThread(void* argument) {
    auto& endpoint = *static_cast<CNetWork_KP*>(argument);
    const int s = endpoint.m_netDeviceNo;
    endpoint.m_workers.fetch_add(1);
    platform::SetNonBlocking(endpoint.m_socket, true);
    bool mounted = false;
    std::uint64_t link = 0;
    const int limitMs = RegistrationLimitMs();
    // Taken once, so that both queries share one time limit: what the first uses up is missing
    // from the second.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    if (!QueryNetDeviceType(endpoint.m_socket, s, deadline)) {
        SessionLog("便携设备网口挂载设备连接获取便携设备类别和功能名称失败，无法正常工作...");
    } else if (!RegisterNetDevice(endpoint.m_socket, s, deadline)) {
        SessionLog("设备网口挂载设备连接注册相关信息失败，无法正常工作...");
    } else {
        mounted = Mount(endpoint, s, link);
    }
    // Tells a session that ran out of time from one refused earlier. It stands before the reset
    // because the line still prints the peer's address.
    if (!mounted && std::chrono::steady_clock::now() >= deadline) {
        WriteLog(
            "ZolServer(便携设备网口挂载设备) "
            "便携设备(IP地址:%s)连接后%d秒内没有完成注册被ZolServer服务器断开连接...",
            g_netDeviceConnections.PeerIp(s), limitMs / 1000);
    }
    if (mounted) Serve(endpoint, s, link);
    // A mounted session had the same two steps done in Disconnect.
    if (!mounted) {
        g_netDeviceConnections.SetPeerIp(s, nullptr);
        g_netDeviceConnections.Reset(s);
    }
    platform::CloseSocket(endpoint.m_socket);
    // Last use of s: once released, the number may belong to another connection.
    g_netDeviceConnections.Release(s);
    // Must come before the delete, as the destructor waits for the count to reach zero and would
    // otherwise wait for this very thread.
    endpoint.m_workers.fetch_sub(1);
    delete &endpoint;
}
