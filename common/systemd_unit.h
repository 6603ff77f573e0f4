// The systemd unit that installs a program as a service: a notify-type service, wanted by
// multi-user.target, not restarted, whose environment tells the program that the service manager
// started it.
#pragma once

#include <string>

namespace common {

// The ExecStart= value for a program path: the path in double quotes, with '\' and '"' escaped and
// '%' and '$' doubled (systemd would read them as an escape, a specifier or a variable). False for
// an empty path and for one that holds a control character, which no quoting makes safe: a line
// end would start a setting of its own.
bool QuoteExecStart(const std::string& programPath, std::string& quoted);

// The unit text for `programPath`, described as `description`, that sets `markerVariable`=1 in the
// service's environment. False (and `unit` empty) when the path cannot be quoted.
bool BuildServiceUnit(const std::string& description, const std::string& programPath,
                      const std::string& markerVariable, std::string& unit);

}  // namespace common
