// The classification and registration commands (20301 to 20303) and the attribute commands
// (20304 to 20313) of the instruments and set-top boxes.
#pragma once

#include <mutex>

#include "protocol/command_executor.h"

// Guards the online-serial entries of every connection across the duplicate test and the claim,
// so that two registrations of one serial number cannot both pass.
extern std::mutex g_onlineSerialLock;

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
