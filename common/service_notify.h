// Status reports to systemd (the sd_notify protocol, without libsystemd): one datagram to the
// socket named by NOTIFY_SOCKET.
#pragma once

#include <string_view>

namespace common {

// Sends `state` ("READY=1", "STOPPING=1\nSTATUS=...") when NOTIFY_SOCKET names a socket; a name
// that begins with '@' is in the abstract namespace. False when there is none or the send failed:
// a report is a courtesy to the service manager, so callers go on either way.
bool NotifyServiceManager(std::string_view state);

}  // namespace common
