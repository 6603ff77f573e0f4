#include "protocol/remote_device_connect.h"

#include <cstdio>
#include <cstring>

#include "connections/device_type_config.h"
#include "connections/net_endpoint.h"
#include "connections/netport/devices.h"
#include "connections/netport/registry.h"
#include "connections/remote_device_session.h"
#include "core/log.h"
#include "core/text_helpers.h"
#include "platform/codepage.h"
#include "protocol/command_interpreter.h"

namespace {

// A device that serves one Web client at a time.
bool IsSingleClientDevice(std::int32_t type) {
    if (type == 209) return true;
    const std::int32_t series = RemoteSeriesOf(GetCardTypeFunction(type));
    return series == SeriesNbSeven || series == SeriesGt55;
}

bool PlainAttach(CNetCmd_KP& interpreter, int n) {
    interpreter.netportDeviceType = g_netports[n].mountedType.load();
    interpreter.netportNumber = n;
    AddNetportClient(n, static_cast<std::uint32_t>(interpreter.webClientNumber));
    interpreter.netportMode = 1;
    return true;
}

bool AttachByOwnerRule(CNetCmd_KP& interpreter, int n) {
    if (!IsSingleClientDevice(g_netports[n].mountedType.load())) return PlainAttach(interpreter, n);
    {
        platform::CriticalSectionLock hold(g_netportClientLock);
        NetportClientOwner& owner = g_netportClientAssoc[n];
        if (owner.inUse != 0) return owner.client == interpreter.webClientNumber;
        owner = {interpreter.webClientNumber, 1};
    }
    return PlainAttach(interpreter, n);
}

// The decimal value of a type text, as the card-type ids are read.
std::int32_t TypeOf(const std::string& text) { return static_cast<std::int32_t>(DecimalValueOf(text)); }

// The placeholder identity of a device connected by address: NETPORT number and 999999, each
// padded with '0' to 8 digits.
std::string PlaceholderIdentity(int n) {
    char text[24];
    std::snprintf(text, sizeof text, "%08d%08d", n, static_cast<int>(kNoCardType));
    return text;
}

void Log(const char* line) {
    WriteLogGbk(platform::Utf8ToGbkLossy(std::string("ZolServer(远程连接设备) ") + line));
}

// A connect that found nothing to mount puts back the link state it set, so that the NETPORT is
// left as it was found.
void Refuse(CNetWork_KP* endpoint, int n) {
    std::int32_t linked = 1;
    if (g_netports[n].mountedType.load() == 0) g_netportLinkState[n].compare_exchange_strong(linked, 0);
    HandOverRemoteSession(endpoint, false);
}

CNetWork_KP* StartEndpoint(int n, std::int32_t type, std::int32_t series, const std::string& address,
                           std::int32_t port) {
    auto* endpoint = new CNetWork_KP();
    endpoint->m_netport = n;
    endpoint->m_typeCode = type;
    endpoint->m_series = series;
    // A device that linked the number since it was found unmounted (a platform device connecting
    // from the same address) keeps its state: were it overwritten, the state left behind after a
    // refused connect would have the number's last Web client take that device's socket and name.
    std::int32_t none = 0;
    g_netportLinkState[n].compare_exchange_strong(none, 1);
    if (endpoint->Start(0, RemoteDeviceSession, address.c_str(), port)) return endpoint;
    WriteLog("ZolServer(远程连接设备) 连接设备失败，IP地址：%s，端口号：%d...", address.c_str(), port);
    Refuse(endpoint, n);
    return nullptr;
}

// Mounts the connected device on n with `type` and `identity` and hands the connection to its
// thread; false (the connection closed, the NETPORT's tables cleared again) when it cannot be
// served.
bool MountEndpoint(CNetWork_KP* endpoint, CNetCmd_KP& interpreter, int n, std::int32_t type,
                   const std::string& identity) {
    SetNetportRestState(n);
    EmptyNetportRings(n);
    if (endpoint->m_socket == platform::kInvalidSocket) {
        Log("远程网络连接的设备工作SOCKET无效异常，该设备无法正常工作...");
        Refuse(endpoint, n);
        return false;
    }
    endpoint->m_netportLink = LinkNetport(n, endpoint->m_socket, 1);
    // The number is the NETPORT's own; nothing of the platform devices' connection numbers.
    endpoint->m_netDeviceNo = interpreter.remoteDeviceNumber;
    MountNetportDevice(n, g_netports[n].mountedType.load(), type, identity);
    if (g_netports[n].mountedType.load() != type) {
        // The mount logged why it failed; nothing serves the connection.
        ReleaseNetportLink(n, endpoint->m_netportLink);
        HandOverRemoteSession(endpoint, false);
        return false;
    }
    WriteLog("ZolServer(远程连接设备) 远程网络设备(设备号：%d)连接成功,可以正常上线工作...", n);
    HandOverRemoteSession(endpoint, true);
    return PlainAttach(interpreter, n);
}

void RemoveMounted(int n, const std::string& serial) {
    const std::int32_t mounted = g_netports[n].mountedType.load();
    if (mounted == 0) return;
    g_netportLinkState[n].store(0);
    MountNetportDevice(n, mounted, 0, serial);
    WriteLog("ZolServer(远程连接设备) 远程网络设备(设备号:%d)删除成功...", n);
}

}  // namespace

bool ConnectRemoteDevice(int n, CNetCmd_KP& interpreter, const std::string& address) {
    if (n < 1 || n >= kNetportTableCount) return false;
    const std::int32_t mounted = g_netports[n].mountedType.load();
    if (mounted == kTypeNotYetKnown) {
        WriteLog("ZolServer(远程连接设备) 设备(%d)正在进行远程连接注册操作，其他功能操作将不能进行...", n);
        return false;
    }
    if (mounted != 0) return AttachByOwnerRule(interpreter, n);
    const std::string identity = PlaceholderIdentity(n);
    CNetWork_KP* endpoint =
        StartEndpoint(n, kTypeNotYetKnown, SeriesOther, address, RemoteDevicePortOf(SeriesOther));
    if (endpoint == nullptr) return false;
    if (g_netports[n].mountedType.load() != 0 && !GetNetportIdentity(n).empty()) {
        Log("发现相同设备序列号的设备正在线工作，该设备无法正常工作...");
        HandOverRemoteSession(endpoint, false);
        return false;
    }
    return MountEndpoint(endpoint, interpreter, n, kTypeNotYetKnown, identity);
}

bool ConnectRemoteDeviceOfType(CNetCmd_KP& interpreter, int n, const std::string& address,
                               const std::string& serialText, const std::string& typeText) {
    if (n < 1 || n >= kNetportTableCount) return false;
    NetportRecord& record = g_netports[n];
    const std::int32_t type = TypeOf(typeText);
    const std::string serial(platform::CutGbk(serialText, kNetportIdentityBytes - 1));
    const std::int32_t mounted = record.mountedType.load();
    if (mounted == kTypeNotYetKnown) {
        // The device connected by address learns its card type; the connection stays. A type that
        // cannot be mounted leaves the mount as it is: the record would otherwise claim nothing
        // mounted while the device object and its threads run on.
        {
            platform::CriticalSectionLock hold(g_netportMountLock);
            std::memset(record.identity, 0, sizeof record.identity);
            std::memcpy(record.identity, serial.data(), serial.size());
            if (IsKnownCardType(type)) record.mountedType.store(type);
        }
        return AttachByOwnerRule(interpreter, n);
    }
    if (mounted != 0) return AttachByOwnerRule(interpreter, n);

    const std::int32_t series = RemoteSeriesOf(GetCardTypeFunction(type));
    CNetWork_KP* endpoint = StartEndpoint(n, type, series, address, RemoteDevicePortOf(series));
    if (endpoint == nullptr) return false;
    const bool unchanged = SetNetportIdentity(n, platform::GbkToUtf16Lossy(serial));
    if (type == 0 || (type != kNoCardType && type != kTypeNotYetKnown && !IsKnownCardType(type))) {
        RemoveMounted(n, serial);
        HandOverRemoteSession(endpoint, false);
        return PlainAttach(interpreter, n);
    }
    if (type == kNoCardType) {
        RemoveMounted(n, serial);
        WriteLog("ZolServer(远程连接设备) 远程网络设备(设备号:%d)连接失败,该设备无法正常工作...", n);
        ReleaseNetportLinks(n);
        HandOverRemoteSession(endpoint, false);
        return false;
    }
    const std::string identity = GetNetportIdentity(n);
    const bool duplicate = type == kTypeNotYetKnown
                               ? record.mountedType.load() != 0 && !identity.empty() && identity == serial
                               : unchanged && type == record.mountedType.load();
    if (duplicate) {
        Log("发现相同设备序列号的设备正在线工作，该设备无法正常工作...");
        HandOverRemoteSession(endpoint, false);
        return false;
    }
    return MountEndpoint(endpoint, interpreter, n, type, type == kTypeNotYetKnown ? identity : serial);
}
