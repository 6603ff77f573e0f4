// The service manager as the program sees it, on systemd.
//
// A service is a unit file "<name>.service" in the unit directory (/etc/systemd/system, or the
// directory named by ZOLSERVER_UNIT_DIR), enabled for multi-user.target. systemctl is asked to
// reload and to stop only when systemd runs the machine and the unit directory is the system's.
// A process counts as started by the service manager when ZOLSERVER_SERVICE_MANAGER=1 is in its
// environment: the unit sets it (and so can a foreground run). The stop control is SIGTERM or
// SIGINT, taken on the dispatcher's own thread. Status reports go to NOTIFY_SOCKET when set; the
// service manager hears "ready" only when start-up has opened the listeners.
#pragma once

#include <cstdint>
#include <string>

#include "common/systemd_unit.h"

namespace platform {

inline constexpr const char* kServiceManagerMarker = common::kZolServerServiceMarker;
inline constexpr const char* kUnitDirectoryVariable = "ZOLSERVER_UNIT_DIR";

constexpr std::uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;
constexpr std::uint32_t SERVICE_ACCEPT_STOP = 0x1;
constexpr std::uint32_t SERVICE_CONTROL_STOP = 0x1;

enum ServiceState : std::uint32_t {
    SERVICE_STOPPED = 1,
    SERVICE_START_PENDING = 2,
    SERVICE_STOP_PENDING = 3,
    SERVICE_RUNNING = 4,
};

struct ServiceStatus {
    std::uint32_t serviceType = SERVICE_WIN32_OWN_PROCESS;
    std::uint32_t currentState = SERVICE_STOPPED;
    std::uint32_t controlsAccepted = SERVICE_ACCEPT_STOP;
    std::uint32_t win32ExitCode = 0;
    std::uint32_t serviceSpecificExitCode = 0;
    std::uint32_t checkPoint = 0;
    std::uint32_t waitHint = 0;
};

using ServiceStatusHandle = std::uintptr_t;  // 0: none
using ServiceMainFunction = void (*)(int argc, char** argv);
using ServiceControlHandler = void (*)(std::uint32_t control);

// Blocks SIGTERM and SIGINT (and the dispatcher's wake-up signal) in the calling thread, so that
// the threads started afterwards inherit the mask and only the dispatcher takes them. Call it
// before any other thread exists.
void BlockControlSignals();

std::string ServiceUnitDirectory();
std::string ServiceUnitPath(const std::string& name);

// The unit directory exists and may be written.
bool OpenServiceManager();
bool ServiceExists(const std::string& name);
// Writes and enables the unit (automatic start; not started). False when the program path cannot
// be written into a unit or the files cannot be written.
bool CreateService(const std::string& name, const std::string& description, const std::string& programPath);
// Asks the running service to stop, without waiting for it.
bool StopService(const std::string& name);
bool DeleteService(const std::string& name);

// The unit text for a program, with the path quoted and escaped for systemd. False for a path
// that holds a control character.
bool BuildServiceUnit(const std::string& description, const std::string& programPath, std::string& unit);

// False at once when the process was not started by the service manager. Otherwise runs
// `serviceMain` on a new thread and serves the stop control on the calling thread until
// `serviceMain` returns (in normal operation it ends the process instead).
bool StartServiceCtrlDispatcher(const std::string& name, ServiceMainFunction serviceMain, int argc,
                                char** argv);
// Only for the service being dispatched; 0 otherwise.
ServiceStatusHandle RegisterServiceCtrlHandler(const std::string& name, ServiceControlHandler handler);
bool SetServiceStatus(ServiceStatusHandle handle, const ServiceStatus& status);
// Start-up's progress, for the service manager's status line (one line of text).
void ReportServiceProgress(const std::string& status);
// The service takes connections now: the service manager counts the start as done. Running is
// reported earlier, before any start-up step, so it does not tell the manager that.
void ReportServiceReady(const std::string& status);
// The state of the last report (SERVICE_STOPPED before any).
std::uint32_t LastReportedServiceState();

// Ends the process now: no other thread is joined, no static destructor or exit handler runs.
[[noreturn]] void QuickExit(int code);

}  // namespace platform
