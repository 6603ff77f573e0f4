// The systemd units that install the two programs as services: notify-type services, wanted by
// multi-user.target, restarted after a failure, hardened as far as each program allows, whose
// environment tells the program that the service manager started it. -install writes them, and
// the build writes the same text for the installed tree, so the two never differ.
#pragma once

#include <string>

namespace common {

// Set to 1 by the units: the process was started by the service manager.
inline constexpr const char* kZolServerServiceMarker = "ZOLSERVER_SERVICE_MANAGER";
inline constexpr const char* kPontrelServiceMarker = "PONTREL_SERVICE";

// What one program's unit says beyond what every unit says.
struct ServiceUnitOptions {
    std::string description;
    std::string markerVariable;
    // Units to start after, besides the network (space-separated; empty for none).
    std::string after;
    // The start may wait without limit (for a database that is not up yet).
    bool startWaitsWithoutLimit = false;
    // The program writes in its own directory (its log, its ini).
    bool writesProgramDirectory = false;
    // Comment lines put before the limits: what one host holds and which limits the unit sets.
    std::string capacity;
    std::string capabilities;     // CapabilityBoundingSet=
    std::string addressFamilies;  // RestrictAddressFamilies=
};

ServiceUnitOptions ZolServerUnitOptions();
ServiceUnitOptions PontrelUnitOptions();

// The ExecStart= value for a program path: the path in double quotes, with '\' and '"' escaped and
// '%' and '$' doubled (systemd would read them as an escape, a specifier or a variable). False for
// an empty path and for one that holds a control character, which no quoting makes safe: a line
// end would start a setting of its own.
bool QuoteExecStart(const std::string& programPath, std::string& quoted);
// The same for a path setting (ReadWritePaths=), where '$' is plain text: only '%' is doubled.
bool QuotePathSetting(const std::string& path, std::string& quoted);

// The unit text that runs `programPath` as `options` say. False (and `unit` empty) when the path is
// not absolute or cannot be quoted.
bool BuildServiceUnit(const ServiceUnitOptions& options, const std::string& programPath, std::string& unit);

}  // namespace common
