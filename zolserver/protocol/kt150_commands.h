// The KT150 commands of a Web client: 20201 pings and identifies an instrument, 20202 uploads a
// channel plan into one of its user plan slots, 20203 uploads an autotest project built from the
// database, 20204 to 20209 fetch one history file of a kind by FTP and store it. Each of 20202 to
// 20209 runs one at a time per instrument and per local file name (Kt150SequenceLock, with the FTP
// connection and path globals of its own thread), and takes g_deviceFtpLock only to fill and read
// the service's one project block or history buffer: a slow instrument holds up only its own
// requester.
#pragma once

#include "protocol/command_executor.h"

namespace handlers {
bool CmdSetKt150Address(CNetCmd_KP& interpreter, ScpiParsedCommandRecord& command, const char* line);
bool CmdUploadChannelTable(CNetCmd_KP& interpreter, ScpiParsedCommandRecord& command, const char* line);
bool CmdAutoTest(CNetCmd_KP& interpreter, ScpiParsedCommandRecord& command, const char* line);
// 20204 to 20209: the command's code picks the kind.
bool CmdQueryKt150History(CNetCmd_KP& interpreter, ScpiParsedCommandRecord& command, const char* line);
}  // namespace handlers

// The device database request service, run on the caller's thread (requests 0 to 6): true when
// the request was done. Installed by the start-up; without it the commands that need it fail.
using DirectDeviceRequest = bool (*)(int code, int value);
void SetDirectDeviceRequest(DirectDeviceRequest request);
