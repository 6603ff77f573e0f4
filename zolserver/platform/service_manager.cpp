#include "platform/service_manager.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "common/service_notify.h"
#include "common/systemd_unit.h"
#include "platform/atomic_file.h"

extern char** environ;

namespace platform {
namespace {

constexpr const char* kSystemUnitDirectory = "/etc/systemd/system";
constexpr const char* kWantedByDirectory = "multi-user.target.wants";
// Wakes the dispatcher when the service thread has ended.
constexpr int kWakeSignal = SIGUSR2;

sigset_t ControlSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, kWakeSignal);
    return set;
}

bool UnitDirectoryOverridden() {
    const char* dir = std::getenv(kUnitDirectoryVariable);
    return dir != nullptr && *dir != '\0';
}

// systemctl is only asked when systemd runs the machine and manages the directory we write.
bool UseSystemctl() { return !UnitDirectoryOverridden() && ::access("/run/systemd/system", F_OK) == 0; }

bool RunSystemctl(std::vector<std::string> args) {
    args.insert(args.begin(), "systemctl");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "systemctl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string WantsLinkPath(const std::string& name) {
    return ServiceUnitDirectory() + kWantedByDirectory + "/" + name + ".service";
}

// ---- dispatcher state ----

std::mutex g_dispatchMutex;
std::condition_variable g_dispatchChanged;
std::string g_dispatchedName;
bool g_handlerRegistered = false;
bool g_serviceEnded = false;
std::atomic<ServiceControlHandler> g_handler{nullptr};
std::atomic<std::uint32_t> g_lastState{SERVICE_STOPPED};

}  // namespace

void BlockControlSignals() {
    sigset_t set = ControlSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string ServiceUnitDirectory() {
    std::string dir = UnitDirectoryOverridden() ? std::getenv(kUnitDirectoryVariable) : kSystemUnitDirectory;
    if (dir.back() != '/') dir += '/';
    return dir;
}

std::string ServiceUnitPath(const std::string& name) { return ServiceUnitDirectory() + name + ".service"; }

bool OpenServiceManager() {
    struct stat st {};
    std::string dir = ServiceUnitDirectory();
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::access(dir.c_str(), W_OK) == 0;
}

bool ServiceExists(const std::string& name) {
    struct stat st {};
    return ::lstat(ServiceUnitPath(name).c_str(), &st) == 0;
}

bool BuildServiceUnit(const std::string& description, const std::string& programPath, std::string& unit) {
    common::ServiceUnitOptions options = common::ZolServerUnitOptions();
    options.description = description;
    return common::BuildServiceUnit(options, programPath, unit);
}

bool CreateService(const std::string& name, const std::string& description, const std::string& programPath) {
    std::string unit;
    if (!BuildServiceUnit(description, programPath, unit)) return false;
    if (!ReplaceFileAtomically(ServiceUnitPath(name), unit, 0644)) return false;
    // Enabled as systemctl enables it: a link from the target's wants directory.
    std::string wantsDir = ServiceUnitDirectory() + kWantedByDirectory;
    ::mkdir(wantsDir.c_str(), 0755);
    std::string link = WantsLinkPath(name);
    ::unlink(link.c_str());
    if (::symlink(ServiceUnitPath(name).c_str(), link.c_str()) != 0) {
        ::unlink(ServiceUnitPath(name).c_str());
        return false;
    }
    if (UseSystemctl()) RunSystemctl({"daemon-reload"});
    return true;
}

bool StopService(const std::string& name) {
    if (!UseSystemctl()) return false;
    return RunSystemctl({"stop", "--no-block", name + ".service"});
}

bool DeleteService(const std::string& name) {
    ::unlink(WantsLinkPath(name).c_str());
    bool ok = ::unlink(ServiceUnitPath(name).c_str()) == 0;
    if (ok && UseSystemctl()) RunSystemctl({"daemon-reload"});
    return ok;
}

bool StartServiceCtrlDispatcher(const std::string& name, ServiceMainFunction serviceMain, int argc,
                                char** argv) {
    const char* marker = std::getenv(kServiceManagerMarker);
    if (marker == nullptr || std::strcmp(marker, "1") != 0 || serviceMain == nullptr) return false;

    BlockControlSignals();
    {
        std::lock_guard<std::mutex> lock(g_dispatchMutex);
        g_dispatchedName = name;
        g_handlerRegistered = false;
        g_serviceEnded = false;
    }
    pthread_t dispatcher = pthread_self();
    std::thread service;
    try {
        service = std::thread([=] {
            serviceMain(argc, argv);
            {
                std::lock_guard<std::mutex> lock(g_dispatchMutex);
                g_serviceEnded = true;
            }
            g_dispatchChanged.notify_all();
            pthread_kill(dispatcher, kWakeSignal);
        });
    } catch (...) {
        return false;
    }
    // Controls wait (their signals stay pending) until the service has its handler.
    {
        std::unique_lock<std::mutex> lock(g_dispatchMutex);
        g_dispatchChanged.wait(lock, [] { return g_handlerRegistered || g_serviceEnded; });
    }
    sigset_t set = ControlSignals();
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        if (sig == kWakeSignal) {
            std::lock_guard<std::mutex> lock(g_dispatchMutex);
            if (g_serviceEnded) break;
            continue;
        }
        ServiceControlHandler handler = g_handler.load();
        if (handler != nullptr) handler(SERVICE_CONTROL_STOP);
    }
    service.join();
    // The service is gone: a handler needs a new dispatch, as before the first one.
    {
        std::lock_guard<std::mutex> lock(g_dispatchMutex);
        g_dispatchedName.clear();
        g_handlerRegistered = false;
    }
    return true;
}

ServiceStatusHandle RegisterServiceCtrlHandler(const std::string& name, ServiceControlHandler handler) {
    if (handler == nullptr) return 0;
    {
        std::lock_guard<std::mutex> lock(g_dispatchMutex);
        if (g_dispatchedName.empty() || name != g_dispatchedName) return 0;
        g_handler = handler;
        g_handlerRegistered = true;
    }
    g_dispatchChanged.notify_all();
    return 1;
}

bool SetServiceStatus(ServiceStatusHandle handle, const ServiceStatus& status) {
    if (handle == 0) return false;
    g_lastState = status.currentState;
    switch (status.currentState) {
        case SERVICE_START_PENDING:
            common::NotifyServiceManager("STATUS=Starting");
            break;
        case SERVICE_RUNNING:
            common::NotifyServiceManager("STATUS=Starting up");
            break;
        case SERVICE_STOP_PENDING:
            common::NotifyServiceManager("STOPPING=1\nSTATUS=Stopping");
            break;
        case SERVICE_STOPPED:
            common::NotifyServiceManager("STATUS=Stopped");
            break;
        default:
            break;
    }
    return true;
}

void ReportServiceProgress(const std::string& status) { common::NotifyServiceManager("STATUS=" + status); }

void ReportServiceReady(const std::string& status) {
    common::NotifyServiceManager("READY=1\nSTATUS=" + status);
}

std::uint32_t LastReportedServiceState() { return g_lastState.load(); }

void QuickExit(int code) { ::_exit(code); }

}  // namespace platform
