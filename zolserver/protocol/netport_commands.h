// The Web client's commands that select a NETPORT device and work with it.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/command_executor.h"

namespace handlers {
bool CmdPortableDeviceInit(CNetCmd_KP& interpreter, ScpiParsedCommandRecord& command, const char* line);
bool CmdPortableDeviceOperationInit(CNetCmd_KP& interpreter, ScpiParsedCommandRecord& command,
                                    const char* line);
}  // namespace handlers

// The serial number, card type and IP address of the device in row `id` of the device list; true
// when the row was read. The device data service installs it at start; without it 20010 fails.
using RegisteredDeviceLookup = bool (*)(std::int64_t id, std::u16string& serial, std::u16string& type,
                                        std::u16string& ip);
void SetRegisteredDeviceLookup(RegisteredDeviceLookup lookup);
