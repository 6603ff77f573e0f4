// Selecting a remote network device for a Web client: attaching the client to the device mounted
// on NETPORT n, or connecting out to the device and mounting it there first.
#pragma once

#include <string>

class CNetCmd_KP;

// By address (the device's type is not known yet): true when the client is attached.
bool ConnectRemoteDevice(int n, CNetCmd_KP& interpreter, const std::string& address);
// By the device's row: its address, serial number and card-type id (decimal text), all in the
// system code page; true when the client is attached.
bool ConnectRemoteDeviceOfType(CNetCmd_KP& interpreter, int n, const std::string& address,
                               const std::string& serial, const std::string& typeText);
