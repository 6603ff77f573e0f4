// The download and sync commands of the KT310-listener instruments: firmware and channel tables
// (20310 to 20317), the sync user, work orders, projects and upload announcements (20318 to
// 20324, 20327), the web server port (20326), the C-CMTS timing (20328), and the Web client's CSV
// save announcement (20006). The database work goes to the main thread, which answers.
#pragma once

#include <string>

#include "protocol/command_executor.h"

namespace handlers {
// 20310, 20312, 20314 to 20317: the command's code picks its request.
bool CmdFirmwareOrChannelTable(CNetCmd_KP& interpreter, ScpiParsedCommandRecord& command, const char* line);
bool CmdSaveCsvHistoryFile(CNetCmd_KP& interpreter, ScpiParsedCommandRecord& command, const char* line);
bool CmdCheckSyncUser(CNetCmd_KP& interpreter, ScpiParsedCommandRecord& command, const char* line);
// 20319 to 20321: the family picks the KT310 or RX9 request.
bool CmdWorkOrderOrProject(CNetCmd_KP& interpreter, ScpiParsedCommandRecord& command, const char* line);
// 20322 and 20324.
bool CmdPushMeasurementRequest(CNetCmd_KP& interpreter, ScpiParsedCommandRecord& command, const char* line);
bool CmdPushMeasurementGisRequest(CNetCmd_KP& interpreter, ScpiParsedCommandRecord& command,
                                  const char* line);
bool CmdGetHttpPort(CNetCmd_KP& interpreter, ScpiParsedCommandRecord& command, const char* line);
bool CmdPushCcmtsMeasurementRequest(CNetCmd_KP& interpreter, ScpiParsedCommandRecord& command,
                                    const char* line);
bool CmdGetCcmtsHistoryTiming(CNetCmd_KP& interpreter, ScpiParsedCommandRecord& command, const char* line);
}  // namespace handlers

// The web server port text: the value "ApachePort" of the key file beside the program (a line
// "ApachePort=<digits>"), "80" when the file or the value is missing or the value is not ASCII
// digits only.
constexpr const char* kWebServerKeyFile = "ZolServer_keys.ini";
std::string ReadWebServerPort();
