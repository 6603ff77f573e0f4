// The commands of a registered set-top box beyond its registration: its MAC address (20401); and
// an instrument's GIS file check (20501) and download (20502).
#pragma once

#include "protocol/command_executor.h"

namespace handlers {
bool CmdSendStbMac(CNetCmd_KP& interpreter, ScpiParsedCommandRecord& command, const char* line);
bool CmdCheckGisFileUpdate(CNetCmd_KP& interpreter, ScpiParsedCommandRecord& command, const char* line);
bool CmdDownloadGisFile(CNetCmd_KP& interpreter, ScpiParsedCommandRecord& command, const char* line);
}  // namespace handlers
