// The connection the service opens to a remote network device (endpoint kind 10): its thread
// relays the device's replies to the Web client whose command runs on the device's NETPORT, runs
// the screenshot exchange, drops a silent device and releases the NETPORT when the connection
// ends. A connection that was never mounted ends without touching the NETPORT tables.
#pragma once

#include <cstdint>
#include <string>

class CNetWork_KP;

// The most payload bytes a relayed block may hold.
constexpr int kRemoteBlockPayloadLimit = 819199;

void RemoteDeviceSessionThread(void* endpoint);

// The connect operation's verdict on an endpoint it started: mounted on the endpoint's NETPORT
// (the thread serves it), or not (the connection is closed at once). This is the caller's last use
// of the endpoint; an endpoint that no thread serves is deleted here.
void HandOverRemoteSession(CNetWork_KP* endpoint, bool mounted);

// The series of a remote device by the function text of its card type (A-Z without case), and the
// listen port it is connected on: the OTDR port, or the SLM port for the "stb" series.
std::int32_t RemoteSeriesOf(const std::u16string& function);
std::int32_t RemoteDevicePortOf(std::int32_t series);

// The series word of a connection's log lines, chosen by its port and series ("NB-7", "GW640",
// "GT55" on the OTDR port, "STB" on the SLM port); empty for any other device.
std::string RemoteSeriesWord(const CNetWork_KP& endpoint);
