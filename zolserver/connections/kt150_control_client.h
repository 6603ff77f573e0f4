// The SCPI control port of a KT150 analyzer (PortKT150): each operation opens its own connection,
// sends one or two command lines, reads at most one reply per line and closes the connection. A
// reply ends at its line end, when the instrument falls silent after sending, or when it closes;
// connects and replies are bounded by the environment's KT150 limits.
#pragma once

#include <string>

enum InstrumentEchoMode : int {
    kEchoNoAnswer = -1,  // no answer, or an answer of another form
    kEchoOff = 0,
    kEchoOn = 1,
    kEchoUnknown = 2,  // the instrument closed the connection or sent an empty text
};

// "serial,MAC" of the instrument at `host` (dotted IPv4), "0" on any failure.
std::string QueryDeviceIdentity(const std::string& host);
InstrumentEchoMode QueryDeviceEcho(const std::string& host);
bool SetDeviceEcho(const std::string& host, bool on);
// The instrument copies its user plans to its FTP directory / reloads them from there. With echo
// mode 1 the instrument's echo of the line must come back; otherwise the send is enough.
bool RequestPlanFromFtp(const std::string& host, int echoMode);
bool RequestPlanRefresh(const std::string& host, int echoMode);
