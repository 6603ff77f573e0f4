// The built ZolServer program running as a child in a directory of its own, with the shipped
// definition files and an ini that points it at the test MariaDB and at four ports held for it
// from their choice on; and a device's side of one connection to it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "loopback_pair.h"
#include "program_run.h"
#include "temp_dir.h"
#include "test_mariadb.h"

namespace testing_support {

struct ServicePorts {
    std::uint16_t webClient = 0;
    std::uint16_t netDevice = 0;
    std::uint16_t kt310 = 0;
    std::uint16_t stb = 0;
};

// Four distinct ports for the service's listeners, each held (HeldPort) while the object lives:
// no other test takes one between the choice and the service's listen.
class HeldServicePorts {
public:
    HeldServicePorts();
    HeldServicePorts(const HeldServicePorts&) = delete;
    HeldServicePorts& operator=(const HeldServicePorts&) = delete;

    bool ok() const { return webClient_.ok() && netDevice_.ok() && kt310_.ok() && stb_.ok(); }
    const ServicePorts& ports() const { return ports_; }

private:
    HeldPort webClient_, netDevice_, kt310_, stb_;
    ServicePorts ports_;
};
// Copies the shipped command definition files (config/) into the program directory `dir`, as they
// lie beside an installed program: without them the program's start fails.
bool CopyShippedDefinitions(const std::string& dir);
// An ini that points the service at `server` and `ports`, with `serverIpKeys` and
// `serverPortLines` (whole lines) added to its [ServerIP] and [ServerPort] sections. With
// `gisSourceLines`, the lines of its [OracleDataBase] section, it loads the GIS data at start.
std::string ServiceIniText(const std::string& mysqlHost, unsigned mysqlPort, const std::string& user,
                           const std::string& password, const ServicePorts& ports,
                           const std::string& serverIpKeys = "", const std::string& serverPortLines = "",
                           const std::string& gisSourceLines = "");

// Holds the single-instance lock from construction to destruction: only one such service runs on
// the machine at a time, so its start (which marks every device offline) never falls into another
// test's run.
class RunningService {
public:
    RunningService() = default;
    // A second service on the machine of a case's first, as if on another host: it takes no
    // instance lock (the case holds it through its first service) and runs under another program
    // name, which the single-instance test does not count.
    struct AnotherHost {};
    explicit RunningService(AnotherHost) : instance_(std::nullopt), programName_("ZolServerB") {}
    ~RunningService();
    RunningService(const RunningService&) = delete;
    RunningService& operator=(const RunningService&) = delete;

    // Before Start: the MySQL server to use instead of the shared test server, and more keys of
    // the [ServerIP] section ("Key=value" lines).
    void UseDatabase(const zoltest::MariaDbServer& server) { database_ = server; }
    void AddServerIpKeys(const std::string& lines) { serverIpKeys_ += lines; }
    // Before Start: the GIS data loaded at start from the source that these [OracleDataBase]
    // lines name.
    void UseGisSource(const std::string& lines) { gisSourceLines_ = lines; }

    // Starts the program and waits until its start-up has ended with all four listeners open. The
    // ports are chosen at the first start and held until the object goes, so a start after a stop
    // or a kill listens on the same ones. False with the reason in *why.
    bool Start(std::string* why);
    // The same with more lines (CR LF ended) in the [ServerPort] section of its ini.
    bool Start(std::string* why, const std::string& serverPortLines);
    // Variables ("NAME=value") added to the program's environment at its next start.
    void AddEnvironment(const std::string& variable) { environment_.push_back(variable); }
    // Starts the program and waits until it ends by itself, as a start that fails does: its exit
    // code, or -1 when it did not end within the wait (it is then killed). -2 with the reason in
    // *why when it could not be started.
    int RunToItsEnd(std::string* why);
    // Waits until the running program ends by itself: its exit code, as RunToItsEnd gives it.
    int WaitForItsEnd() { return run_.Wait(); }
    // Stops it as the service manager does; true when it ended with exit code 0.
    bool Stop();
    // Ends it at once with SIGKILL, as a crash or a power loss does; true when it ended so.
    bool Kill();

    const ServicePorts& ports() const { return ports_; }
    // The running program's process id.
    pid_t pid() const { return run_.pid(); }
    const std::string& dir() const { return dir_.path(); }
    std::vector<std::string> Log() const;
    // Writes the log's last `lines` lines, times and all, to standard error: what a case that
    // failed beside the service shows (the destructor does it for a case's own service).
    void ShowLogEnd(int lines = 80) const;
    // True when a log message contains `part` (UTF-8).
    bool Logged(const std::string& part) const;

private:
    // Lays out the program directory and starts the program; false with the reason in *why.
    bool Launch(std::string* why, const std::string& serverPortLines);

    std::optional<ServiceInstanceLock> instance_{std::in_place};
    std::string programName_ = "ZolServer";
    TempDir dir_;
    ProgramRun run_;
    std::optional<HeldServicePorts> held_;
    ServicePorts ports_;
    std::optional<zoltest::MariaDbServer> database_;
    std::string serverIpKeys_;
    std::string gisSourceLines_;
    std::vector<std::string> environment_;
};

// A device connected to one of the service's ports, writing its bytes and reading the answers.
class DeviceClient {
public:
    DeviceClient() = default;
    ~DeviceClient() { Close(); }
    DeviceClient(const DeviceClient&) = delete;
    DeviceClient& operator=(const DeviceClient&) = delete;

    bool Connect(std::uint16_t port);
    bool Write(const std::string& bytes);
    // Exactly `count` bytes, or fewer when the service closed or went silent for the wait.
    std::string Read(std::size_t count);
    // Writes `line` with CR LF and reads an answer of `answerBytes` (a reply word by default).
    std::string Ask(const std::string& line, std::size_t answerBytes = 6);
    // True when bytes from the service wait to be read, within the wait; nothing is read.
    bool BytesWaiting();
    // True when the service closes the connection within the wait, with nothing more sent.
    bool ClosedByService();
    void Close();

private:
    int fd_ = -1;
};

}  // namespace testing_support
