// Until the NETPORT command staging is built, a command for a NETPORT device cannot be queued:
// both forwards fail with a log line, so the connection is closed and nothing is lost silently.
#include "core/log.h"
#include "protocol/command_interpreter.h"
#include "protocol/netport_forwarding.h"

bool ForwardCommandToNetport(CNetCmd_KP& interpreter, const ScpiParsedCommandRecord&, const char*) {
    WriteLog("ZolServer NETPORT(%d)命令转发不可用...", interpreter.netportNumber);
    return false;
}

bool ForwardRawCommandToNetport(CNetCmd_KP& interpreter, const char*) {
    WriteLog("ZolServer NETPORT(%d)命令转发不可用...", interpreter.netportNumber);
    return false;
}
