// The commands of a registered set-top box beyond its registration: its MAC address (20401).
#pragma once

#include "protocol/command_executor.h"

namespace handlers {
bool CmdSendStbMac(CNetCmd_KP& interpreter, ScpiParsedCommandRecord& command, const char* line);
}  // namespace handlers
