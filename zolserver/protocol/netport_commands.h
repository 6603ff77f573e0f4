// The Web client's commands that select a NETPORT device and work with it.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/command_executor.h"

namespace handlers {
bool CmdPortableDeviceInit(CNetCmd_KP& interpreter, ScpiParsedCommandRecord& command, const char* line);
}  // namespace handlers

// Attaches the Web client to the device mounted on NETPORT n, or connects out to the device at
// `address` and mounts it there; false when the client is not attached.
bool ConnectRemoteDevice(int n, CNetCmd_KP& interpreter, const std::string& address);
