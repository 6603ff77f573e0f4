// The Web client's commands for the files of its selected NETPORT device (the save path, a
// screenshot, an SOR trace) and the notice that the remote devices' listen ports changed.
#pragma once

#include "protocol/command_executor.h"

namespace handlers {
bool CmdSetFileSavePath(CNetCmd_KP& interpreter, ScpiParsedCommandRecord& command, const char* line);
bool CmdRemoteDevicePortsChanged(CNetCmd_KP& interpreter, ScpiParsedCommandRecord& command, const char* line);
bool CmdScreenshot(CNetCmd_KP& interpreter, ScpiParsedCommandRecord& command, const char* line);
bool CmdSorFile(CNetCmd_KP& interpreter, ScpiParsedCommandRecord& command, const char* line);
}  // namespace handlers
