// The sessions of platform devices: each connection is questioned for its device categories and
// identity, registered through the device data service, mounted on a NETPORT and then served by
// the reply relay until it ends.
#pragma once

#include <string>

class CNetWork_KP;

// What registration needs of the device data service, a layer above; installed once at start.
// Each is true when the database took it.
struct NetDeviceRegistration {
    bool (*storeCategory)(const std::u16string& id, const std::u16string& name,
                          const std::u16string& function) = nullptr;
    bool (*registerDevice)(int connection) = nullptr;
};
void SetNetDeviceRegistration(const NetDeviceRegistration& registration);

void NetDeviceSessionThread(void* endpoint);

// The receive handler of a mounted platform device; false ends the connection.
bool HandleNetportDeviceData(CNetWork_KP& endpoint);

// Everything after the third comma, blanks trimmed; "0" with fewer than three commas (the serial
// before it is core's GetIdnSerialField).
std::u16string GetIdnVersionField(const std::u16string& payload);
