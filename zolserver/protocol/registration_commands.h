// The classification and registration commands (20301 to 20303) and the attribute commands
// (20304 to 20313) of the instruments and set-top boxes.
#pragma once

#include "protocol/command_executor.h"
#include "protocol/session_record.h"  // g_onlineSerialLock

// The handlers, named as their codes are.
namespace handlers {
bool CmdSetInstrumentClass(CNetCmd_KP& interpreter, ScpiParsedCommandRecord& command, const char* line);
bool CmdRegisterSerialNumber(CNetCmd_KP& interpreter, ScpiParsedCommandRecord& command, const char* line);
bool CmdCalibrateDateTime(CNetCmd_KP& interpreter, ScpiParsedCommandRecord& command, const char* line);
// One handler serves the eight attribute commands; the command's code picks its member.
bool CmdSendDeviceAttribute(CNetCmd_KP& interpreter, ScpiParsedCommandRecord& command, const char* line);
}  // namespace handlers

// The local time the date command answers with; tests replace it.
extern long long (*g_calibrationClock)();
