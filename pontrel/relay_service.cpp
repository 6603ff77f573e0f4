#include "relay_service.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "agent_server.h"
#include "event_log.h"
#include "ini_file.h"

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

// A status report to systemd's notify socket, when the unit asked for one.
void NotifyServiceManager(const char* state) {
    const char* socketPath = std::getenv("NOTIFY_SOCKET");
    if (!socketPath || !*socketPath) return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    size_t length = std::strlen(socketPath);
    if (length >= sizeof address.sun_path) return;
    std::memcpy(address.sun_path, socketPath, length);
    if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    ::sendto(fd, state, std::strlen(state), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
             static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length));
    ::close(fd);
}

void ReportStatus() {
    switch (g_relayServiceStatus.dwCurrentState) {
        case kServiceRunning:
            NotifyServiceManager("READY=1");
            break;
        case kServiceStopPending:
            NotifyServiceManager("STOPPING=1");
            break;
        default:
            break;
    }
}

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameTextIgnoringCase(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b)
        if (LowerAscii(*a) != LowerAscii(*b)) return false;
    return *a == *b;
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
    // systemd reads '%' as a specifier and '\' and '"' inside quotes as escapes.
    std::string quoted;
    for (char c : program) {
        if (c == '%') quoted += '%';
        if (c == '\\' || c == '"') quoted += '\\';
        quoted += c;
    }
    std::string unit = UnitPath(paths);
    {
        std::ofstream out(unit, std::ios::trunc);
        out << "[Unit]\n"
            << "Description=" << kRelayServiceName << "\n"
            << "After=network.target\n\n"
            << "[Service]\n"
            << "Type=notify\n"
            << "NotifyAccess=main\n"
            << "Environment=" << kRelayServiceMarker << "=1\n"
            << "ExecStart=\"" << quoted << "\"\n\n"
            << "[Install]\n"
            << "WantedBy=multi-user.target\n";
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
    if (SameTextIgnoringCase(argv[1], "-install") || SameTextIgnoringCase(argv[1], "/install"))
        return RelaySwitch::Install;
    if (SameTextIgnoringCase(argv[1], "-uninstall") || SameTextIgnoringCase(argv[1], "/uninstall"))
        return RelaySwitch::Uninstall;
    return RelaySwitch::Run;
}

int RelayMain(int argc, char** argv) {
    const char* flag = std::getenv("PONTREL_LOG_STDERR");
    SetRelayLogToStderr(flag && *flag && std::strcmp(flag, "0") != 0);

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
