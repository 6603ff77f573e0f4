// The sessions of the KT310 listener's connections and of set-top boxes. The device loop
// (connections/device_loop.h) serves every set-top box and every KT310 connection until it has
// registered; a registered KT310 connection then gets a thread of its own, which serves it to its
// end. Both hand every read to their kind's data handling, end the connection with the kind's log
// lines, and at the end tell the main thread that the device went offline.
#pragma once

#include <cstddef>
#include <string>

class CNetWork_KP;

// How long a device connection may take to register: the [ServerPort] RegisterTimeOut setting, or
// the environment's limit when that is shorter.
int RegistrationLimitMs();

// The KT310 received-data handlers: false ends the connection as one that broke the protocol. A
// registered connection's own thread receives once and hands the bytes over; the device loop,
// which has read them already, hands them to HandleKt310Received (`bytes` holds `length` of them
// and room for three more). A set-top box's receive is the loop's (connections/stb_receive.h).
bool HandleKT310Data(CNetWork_KP& endpoint);
bool HandleKt310Received(CNetWork_KP& endpoint, char* bytes, std::size_t length);

enum class SessionEnd { kNone, kProtocol, kClosed };

// The log lines of a kind's sessions.
struct DeviceSessionKind {
    const char* protocolLine;
    const char* closeErrorLine;
    const char* closeLine;
    const char* offlineFailureLine;
    const char* unreadLine;        // the serial and the bound in bytes
    const char* unregisteredLine;  // the peer address and the limit in seconds
};

// The kind of a KT310-listener or set-top-box endpoint.
const DeviceSessionKind& SessionKindOf(const CNetWork_KP& endpoint);

// Whether the device on the endpoint has registered (a registration the main thread has not
// answered yet counts).
bool DeviceRegistered(const CNetWork_KP& endpoint);

// The ends of a session, each with its log lines.
SessionEnd EndUnread(const CNetWork_KP& endpoint);
SessionEnd EndClosed(const CNetWork_KP& endpoint, int error);
SessionEnd EndProtocol(const CNetWork_KP& endpoint);
SessionEnd EndUnregistered(const CNetWork_KP& endpoint);

// At the connection's end, before its last request is waited out: its claim on the serial it
// registered goes, and the main thread is told that the device went offline, both under the
// serials' lock, so that a registration of the serial on a newer connection finds it free and
// reaches the main thread after the offline mark. Nothing for a connection that never registered
// (or whose registration was taken back), nor a second time.
void EndDeviceClaim(CNetWork_KP& endpoint);

// Once no work of the connection can still run on the main thread: its claim goes (EndDeviceClaim)
// where it has not yet, its record is reset, its socket closed, its number given out again last,
// and the endpoint deleted. A session that never served (`end` kNone) does neither of the first two.
void FinishDeviceSession(CNetWork_KP& endpoint, SessionEnd end);

// A registered KT310 connection that the device loop hands over: its thread serves it from the
// lines the loop held for it on, to its end.
void KT310RegisteredSessionThread(void* endpoint);
