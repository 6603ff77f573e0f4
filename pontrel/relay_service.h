// The outer frame of the program Pontrel: its command line (install, uninstall, or run), its life
// as a systemd service or in a process of its own, and the run loop that owns the relay server.
#pragma once
#include <cstdint>
#include <string>

#include "common/systemd_unit.h"

// The one name of the service, its log identity, its ini file's stem and section.
constexpr const char* kRelayServiceName = "Pontrel";
// The idle time-out the program gives its server; fixed. Tests build servers with shorter ones.
constexpr uint32_t kRelayIdleTimeoutMs = 3600000;
constexpr uint16_t kRelayDefaultPort = 8888;
// Environment variable that the installed unit sets: the process was started by the service manager.
constexpr const char* kRelayServiceMarker = common::kPontrelServiceMarker;

// The service's status as last reported.
struct RelayServiceStatus {
    uint32_t dwServiceType = 0x10;  // a process of its own
    uint32_t dwCurrentState = 1;    // 1 stopped, 2 start pending, 3 stop pending, 4 running
    uint32_t dwControlsAccepted = 1;
    uint32_t dwWin32ExitCode = 0;
    uint32_t dwServiceSpecificExitCode = 0;
    uint32_t dwCheckPoint = 0;
    uint32_t dwWaitHint = 0;
};
extern RelayServiceStatus g_relayServiceStatus;

constexpr uint32_t kServiceStopped = 1;
constexpr uint32_t kServiceStartPending = 2;
constexpr uint32_t kServiceStopPending = 3;
constexpr uint32_t kServiceRunning = 4;
constexpr uint32_t kServiceControlStop = 1;

// Where install and uninstall work: the unit directory and the systemctl program (empty: none).
struct RelayServicePaths {
    std::string unitDir = "/etc/systemd/system";
    std::string systemctl = "/usr/bin/systemctl";
    std::string program;  // the program the unit runs; empty: this program
};

enum class RelaySwitch { Run, Install, Uninstall };
// The switch that the arguments after the program name give: one argument that is, whatever its
// letters' case, "-install", "/install", "-uninstall" or "/uninstall"; anything else runs the relay.
RelaySwitch ParseRelaySwitch(int argc, char** argv);

// The program's entry. Returns the process's exit code.
int RelayMain(int argc, char** argv);

// 1 when the service is registered afterwards, 0 after a failure shown on standard error.
int InstallRelayService(const RelayServicePaths& paths);
// 1 when the service is gone afterwards (or was never there), 0 after a failure.
int UninstallRelayService(const RelayServicePaths& paths);

void RelayServiceMain();
void RelayServiceCtrlHandler(uint32_t control);

// Runs the relay on the calling thread until the quit request. 1 after a stop, 0 when listening failed.
int RunRelayServer();
// Ends RunRelayServer; a request made before its loop starts is kept.
void PostRelayQuit();

// The program's directory, with its trailing slash.
std::string GetRelayModuleDirectory();
// The port from the ini file: the low 16 bits of the value read, 8888 when there is none.
uint16_t ReadRelayPort(const std::string& iniPath);
