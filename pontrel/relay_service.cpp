#include "relay_service.h"

#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string_view>
#include <thread>

#include "agent_server.h"
#include "common/ascii_text.h"
#include "common/service_notify.h"
#include "common/systemd_unit.h"
#include "event_log.h"
#include "ini_file.h"
#include "relay_environment.h"

RelayServiceStatus g_relayServiceStatus;

namespace {

std::mutex g_quitLock;
std::condition_variable g_quitSignal;
bool g_quitPosted = false;

// What the dispatcher reports when the process was not started by the service manager.
constexpr int kNotStartedByServiceManager = 1063;

std::string ProgramPath() {
    char path[4096];
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return std::string();
    return std::string(path, static_cast<size_t>(n));
}

std::string UnitPath(const RelayServicePaths& paths) {
    return paths.unitDir + "/" + kRelayServiceName + ".service";
}

bool IsInstalled(const RelayServicePaths& paths) {
    struct stat st {};
    return ::stat(UnitPath(paths).c_str(), &st) == 0;
}

// Runs systemctl with the arguments, output to standard error; true when it exits with 0.
bool RunSystemctl(const RelayServicePaths& paths, const char* a, const char* b) {
    if (paths.systemctl.empty() || ::access(paths.systemctl.c_str(), X_OK) != 0) return true;
    pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        ::dup2(2, 1);
        ::execl(paths.systemctl.c_str(), paths.systemctl.c_str(), a, b, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void ReportStatus() {
    switch (g_relayServiceStatus.dwCurrentState) {
        case kServiceRunning:
            // Ready only once the listener is open (RunRelayServer).
            common::NotifyServiceManager("STATUS=Starting");
            break;
        case kServiceStopPending:
            common::NotifyServiceManager("STOPPING=1");
            break;
        default:
            break;
    }
}

sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGUSR1);
    return set;
}

}  // namespace

std::string GetRelayModuleDirectory() {
    std::string path = ProgramPath();
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

uint16_t ReadRelayPort(const std::string& iniPath) {
    return static_cast<uint16_t>(ReadIniInt(iniPath, kRelayServiceName, "Port", kRelayDefaultPort) & 0xFFFF);
}

void PostRelayQuit() {
    std::lock_guard<std::mutex> hold(g_quitLock);
    g_quitPosted = true;
    g_quitSignal.notify_all();
}

int RunRelayServer() {
    CAgentServer server;
    server.IdleTimeoutMs = kRelayIdleTimeoutMs;
    std::string iniPath = GetRelayModuleDirectory() + kRelayServiceName + ".ini";
    uint16_t port = ReadRelayPort(iniPath);
    if (!server.Listen(port)) {
        LogRelayEvent("Service start Failed！ Please make sure the port[%d] is not inuse!",
                      static_cast<int>(port));
        return 0;
    }
    common::NotifyServiceManager("READY=1\nSTATUS=Listening on port " + std::to_string(port));
    std::unique_lock<std::mutex> hold(g_quitLock);
    g_quitSignal.wait(hold, [] { return g_quitPosted; });
    return 1;
}

void RelayServiceCtrlHandler(uint32_t control) {
    if (control == kServiceControlStop) {
        g_relayServiceStatus.dwCurrentState = kServiceStopPending;
        ReportStatus();
        PostRelayQuit();
    } else if (control == 0 || control > 5) {
        LogRelayEvent("Bad service request!");
    }
}

namespace {
int g_runResult = 1;
}

void RelayServiceMain() {
    g_relayServiceStatus.dwCurrentState = kServiceStartPending;
    g_relayServiceStatus.dwControlsAccepted = 1;
    ReportStatus();
    g_relayServiceStatus.dwWin32ExitCode = 0;
    g_relayServiceStatus.dwCheckPoint = 0;
    g_relayServiceStatus.dwWaitHint = 0;
    g_relayServiceStatus.dwCurrentState = kServiceRunning;
    ReportStatus();
    LogRelayEvent("Service started.");
    g_runResult = RunRelayServer();
    // A failed start is told to the service manager, so that its restart rules can act.
    if (!g_runResult) g_relayServiceStatus.dwServiceSpecificExitCode = 1;
    g_relayServiceStatus.dwCurrentState = kServiceStopped;
    ReportStatus();
    LogRelayEvent("Service stopped.");
}

int InstallRelayService(const RelayServicePaths& paths) {
    if (IsInstalled(paths)) return 1;
    struct stat st {};
    if (::stat(paths.unitDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        ::access(paths.unitDir.c_str(), W_OK) != 0) {
        fprintf(stderr, "%s: Couldn't open service manager!\n", kRelayServiceName);
        return 0;
    }
    std::string program = paths.program.empty() ? ProgramPath() : paths.program;
    std::string text;
    if (!common::BuildServiceUnit(common::PontrelUnitOptions(), program, text)) {
        fprintf(stderr, "%s: Couldn't create service!\n", kRelayServiceName);
        return 0;
    }
    std::string unit = UnitPath(paths);
    {
        std::ofstream out(unit, std::ios::trunc);
        out << text;
        out.close();
        if (!out) {
            ::unlink(unit.c_str());
            fprintf(stderr, "%s: Couldn't create service!\n", kRelayServiceName);
            return 0;
        }
    }
    // Registered to start with the system; not started now.
    RunSystemctl(paths, "daemon-reload", nullptr);
    if (!RunSystemctl(paths, "enable", (std::string(kRelayServiceName) + ".service").c_str())) {
        ::unlink(unit.c_str());
        RunSystemctl(paths, "daemon-reload", nullptr);
        fprintf(stderr, "%s: Couldn't create service!\n", kRelayServiceName);
        return 0;
    }
    return 1;
}

int UninstallRelayService(const RelayServicePaths& paths) {
    if (!IsInstalled(paths)) return 1;
    std::string name = std::string(kRelayServiceName) + ".service";
    // Stop it if it runs (systemctl waits for the stop), then remove it whether or not it stopped.
    RunSystemctl(paths, "stop", name.c_str());
    RunSystemctl(paths, "disable", name.c_str());
    if (::unlink(UnitPath(paths).c_str()) != 0) {
        LogRelayEvent("Service could not be deleted!");
        return 0;
    }
    RunSystemctl(paths, "daemon-reload", nullptr);
    return 1;
}

RelaySwitch ParseRelaySwitch(int argc, char** argv) {
    if (argc != 2) return RelaySwitch::Run;
    const std::string_view word = argv[1];
    if (common::EqualsIgnoringAsciiCase(word, "-install") ||
        common::EqualsIgnoringAsciiCase(word, "/install"))
        return RelaySwitch::Install;
    if (common::EqualsIgnoringAsciiCase(word, "-uninstall") ||
        common::EqualsIgnoringAsciiCase(word, "/uninstall"))
        return RelaySwitch::Uninstall;
    return RelaySwitch::Run;
}

int RelayMain(int argc, char** argv) {
    RelayEnvironment environment;
    const char* flag = std::getenv("PONTREL_LOG_STDERR");
    environment.logToStderr = flag && *flag && std::strcmp(flag, "0") != 0;
    ScopedRelayEnvironment installed(std::move(environment));

    switch (ParseRelaySwitch(argc, argv)) {
        case RelaySwitch::Install:
            return InstallRelayService(RelayServicePaths()) ? 0 : 1;
        case RelaySwitch::Uninstall:
            return UninstallRelayService(RelayServicePaths()) ? 0 : 1;
        case RelaySwitch::Run:
            break;
    }

    // Every connection costs descriptors: allow as many as the system lets this process have.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    // Blocks from the size of a read up are mapped for themselves and given back when freed, so
    // that the memory of a burst of connections goes with them (by default the threshold rises
    // with every such block freed, and the blocks stay in the heap).
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    // Stop signals are taken by one waiting thread, never by the threads that serve sockets.
    sigset_t stops = StopSignals();
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    signal(SIGPIPE, SIG_IGN);

    const char* marker = std::getenv(kRelayServiceMarker);
    if (marker && *marker) {
        // The service host: the service runs on a thread of its own; this thread delivers the
        // stop control to the handler and returns when the service has stopped.
        pthread_t host = pthread_self();
        std::thread service([host] {
            RelayServiceMain();
            pthread_kill(host, SIGUSR1);
        });
        for (;;) {
            int got = 0;
            if (sigwait(&stops, &got) != 0) continue;
            if (got == SIGUSR1) break;
            RelayServiceCtrlHandler(kServiceControlStop);
        }
        service.join();
        return g_runResult ? 0 : 1;
    }

    LogRelayEvent("StartServiceCtrlDispatcher FAILED with error code %d!", kNotStartedByServiceManager);
    // In its own process the relay runs until a stop signal ends it.
    std::thread waiter([stops] {
        int got = 0;
        while (sigwait(&stops, &got) != 0) {
        }
        if (got != SIGUSR1) PostRelayQuit();
    });
    int result = RunRelayServer();
    // After a failed start the waiter still waits: wake it.
    if (!result) pthread_kill(waiter.native_handle(), SIGUSR1);
    waiter.join();
    return result ? 0 : 1;
}
