// Forwarding of a Web client's command lines to the NETPORT device it is attached to.
#pragma once

class CNetCmd_KP;
struct ScpiParsedCommandRecord;

// A parsed command that the service does not run itself; `line` ends with CR LF.
bool ForwardCommandToNetport(CNetCmd_KP& interpreter, const ScpiParsedCommandRecord& command,
                             const char* line);
// A line that does not parse.
bool ForwardRawCommandToNetport(CNetCmd_KP& interpreter, const char* line);
