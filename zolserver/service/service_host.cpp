#include "service/service_host.h"

#include <signal.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "connections/upload_steps.h"
#include "core/log.h"
#include "dataservice/kept_offline_marks.h"
#include "dataservice/kept_upload_removals.h"
#include "dataservice/main_dispatcher.h"
#include "dataservice/upload_stop.h"
#include "platform/environment.h"
#include "platform/process_list.h"
#include "platform/program_path.h"
#include "service/startup.h"

namespace {

constexpr const char* kServiceName = "ZolServer";
// The image name of the program file counted by the single-instance test.
constexpr const char* kImageName = "ZolServer";

// Written by the control handler's thread and the main thread.
std::mutex g_statusMutex;
platform::ServiceStatus g_serviceStatus;
platform::ServiceStatusHandle g_statusHandle = 0;

// Set by a stop control, so that a stop that comes before the main loop has recorded its
// thread id is not lost.
std::atomic<bool> g_stopRequested{false};
// Set by a start-up that failed, or a run that lost its database: the process ends with a failure
// status.
std::atomic<bool> g_startFailed{false};

// How often a stop looks whether its uploads in flight have ended.
constexpr std::chrono::milliseconds kStopLookMs{10};

void ReportStatus(std::uint32_t state) {
    std::lock_guard<std::mutex> lock(g_statusMutex);
    g_serviceStatus.currentState = state;
    platform::SetServiceStatus(g_statusHandle, g_serviceStatus);
}

bool EqualsIgnoringAsciiCase(const std::string& a, const char* b) {
    std::string_view bv(b);
    if (a.size() != bv.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i] >= 'a' && a[i] <= 'z' ? static_cast<char>(a[i] - 32) : a[i];
        char y = bv[i] >= 'a' && bv[i] <= 'z' ? static_cast<char>(bv[i] - 32) : bv[i];
        if (x != y) return false;
    }
    return true;
}

}  // namespace

CommandSwitch ParseCommandSwitch(int argc, char** argv) {
    // The rest of the command line as one text, with the blanks after the program name skipped;
    // the switch must be all of it.
    std::string rest;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) rest += ' ';
        rest += argv[i];
    }
    std::size_t start = rest.find_first_not_of(" \t");
    rest = start == std::string::npos ? std::string() : rest.substr(start);
    if (EqualsIgnoringAsciiCase(rest, "-install") || EqualsIgnoringAsciiCase(rest, "/install")) {
        return CommandSwitch::Install;
    }
    if (EqualsIgnoringAsciiCase(rest, "-uninstall") || EqualsIgnoringAsciiCase(rest, "/uninstall")) {
        return CommandSwitch::Uninstall;
    }
    return CommandSwitch::Run;
}

int ZolServerMain(int argc, char** argv) {
    // The service's own waits, limits, clock and directories, before anything reads them.
    platform::InstallEnvironment(platform::Environment{});
    // Before any thread exists, so that only the dispatcher takes the stop signals.
    platform::BlockControlSignals();
    ::signal(SIGPIPE, SIG_IGN);
    {
        std::lock_guard<std::mutex> lock(g_statusMutex);
        g_serviceStatus = platform::ServiceStatus();
        g_statusHandle = 0;
    }
    switch (ParseCommandSwitch(argc, argv)) {
        case CommandSwitch::Install:
            WriteLog("ZolServer 准备安装服务...");
            InstallService();
            return 0;
        case CommandSwitch::Uninstall:
            WriteLog("ZolServer 准备卸载服务...");
            UninstallService();
            return 0;
        case CommandSwitch::Run:
            break;
    }
    if (!platform::StartServiceCtrlDispatcher(kServiceName, ServiceMain, argc, argv)) {
        WriteLog("ZolServer 服务启动失败,退出程序...");
    }
    return 0;
}

bool InstallService() {
    if (platform::OpenServiceManager() && platform::ServiceExists(kServiceName)) {
        WriteLog("ZolServer 服务已存在,退出程序...");
        return true;
    }
    if (!platform::OpenServiceManager()) {
        WriteLog("ZolServer 打开服务管理句柄失败,退出程序...");
        return false;
    }
    if (!platform::CreateService(kServiceName, kServiceName, platform::ProgramFilePath())) {
        WriteLog("ZolServer 安装服务失败,退出程序...");
        return false;
    }
    WriteLog("ZolServer 安装服务成功...");
    return true;
}

bool UninstallService() {
    if (!platform::OpenServiceManager() || !platform::ServiceExists(kServiceName)) {
        WriteLog("ZolServer 服务不存在,退出程序...");
        return true;
    }
    if (!platform::OpenServiceManager()) {
        WriteLog("ZolServer 打开服务管理句柄失败,退出程序...");
        return false;
    }
    if (!platform::ServiceExists(kServiceName)) {
        WriteLog("ZolServer 打开服务句柄失败,退出程序...");
        return false;
    }
    platform::StopService(kServiceName);  // not waited for
    if (!platform::DeleteService(kServiceName)) {
        WriteLog("ZolServer 卸载服务失败,退出程序...");
        return false;
    }
    WriteLog("ZolServer 卸载服务成功,退出程序...");
    return true;
}

void ServiceMain(int, char**) {
    platform::ServiceStatusHandle handle =
        platform::RegisterServiceCtrlHandler(kServiceName, ServiceCtrlHandler);
    if (handle == 0) return;
    {
        std::lock_guard<std::mutex> lock(g_statusMutex);
        g_statusHandle = handle;
    }
    ReportStatus(platform::SERVICE_START_PENDING);
    if (IsSingleInstance()) {
        WriteLog("ZolServer 服务启动成功...");
        RunMainMessageLoop();
    } else {
        WriteLog("ZolServer ****ZolServer服务器****已启动或打开进程列表失败,退出程序...");
    }
    WriteLog("ZolServer 服务关闭...");
    ReportStatus(platform::SERVICE_STOPPED);
    platform::QuickExit(g_startFailed ? 1 : 0);
}

void ServiceCtrlHandler(std::uint32_t control) {
    if (control != platform::SERVICE_CONTROL_STOP) return;
    g_stopRequested = true;
    ReportStatus(platform::SERVICE_STOP_PENDING);
    platform::ThreadId main = g_mainThreadId.load();
    if (main != 0) platform::PostThreadMessage(main, platform::WM_QUIT, 0, 0);
}

void EndServiceAfterFailedStart() {
    g_startFailed = true;
    // The start-up thread runs only once the main loop has recorded its thread.
    platform::PostThreadMessage(g_mainThreadId.load(), platform::WM_QUIT, 0, 0);
}

void EndServiceAfterLostDatabase() {
    g_startFailed = true;
    platform::ThreadId main = g_mainThreadId.load();
    if (main != 0) platform::PostThreadMessage(main, platform::WM_QUIT, 0, 0);
}

bool IsSingleInstance() {
    std::vector<std::string> names;
    if (!platform::ListProcessImageNames(names)) return false;
    int count = 0;
    for (const std::string& name : names) {
        if (EqualsIgnoringAsciiCase(name, kImageName)) ++count;
    }
    return count == 1;
}

void RunMainMessageLoop() {
    platform::EnsureThreadQueue();
    g_mainThreadId = platform::CurrentThreadId();
    if (g_stopRequested) platform::PostThreadMessage(g_mainThreadId, platform::WM_QUIT, 0, 0);
    ReportStatus(platform::SERVICE_RUNNING);
    try {
        std::thread(StartupThreadProc).detach();
    } catch (...) {
        WriteLog("ZolServer 启动线程创建失败...");
    }
    using Clock = std::chrono::steady_clock;
    // Set once the start-up has ended: before that no device was served, and nothing is to end.
    bool started = false;
    // Set by a stop: until then the uploads in flight may end.
    std::optional<Clock::time_point> stopBy;
    platform::ThreadMessage message;
    for (;;) {
        // While offline marks or upload removals wait for the database, the wait ends when they
        // are due to be tried again, so that they are done even when no other message comes.
        std::optional<std::chrono::milliseconds> due = KeptOfflineMarksWait();
        const std::optional<std::chrono::milliseconds> removalsDue = KeptUploadRemovalsWait();
        if (removalsDue && (!due || *removalsDue < *due)) due = removalsDue;
        // A stop looks at its uploads often: an upload ends on its receive thread too.
        if (stopBy && (!due || *due > kStopLookMs)) due = kStopLookMs;
        platform::MessageWait got = platform::MessageWait::kQuit;
        if (due) {
            got = platform::GetThreadMessageFor(message, *due);
        } else if (platform::GetThreadMessage(message)) {
            got = platform::MessageWait::kMessage;
        }
        if (got == platform::MessageWait::kQuit) {
            if (!started) break;
            if (!stopBy) {
                StopUploads();
                stopBy = Clock::now() +
                         std::chrono::milliseconds(platform::CurrentEnvironment()->uploads.stopDrainMs);
                WriteLog("ZolServer 服务停止,等待正在保存的%zu个历史记录上传完成...", UploadsInFlight());
            }
        }
        if (got == platform::MessageWait::kMessage) {
            if (message.message == WM_ZOL_STARTUP_COMPLETE) started = true;
            // A message the dispatcher does not take has no window to go to: it is dropped. One
            // served in batches takes the requests of its kinds queued behind it.
            ServeMainThreadMessage(std::move(message));
            message = platform::ThreadMessage();
        }
        WriteKeptOfflineMarksWhenDue();
        RunKeptUploadRemovalsWhenDue();
        if (stopBy && (UploadsInFlight() == 0 || Clock::now() >= *stopBy)) {
            FinishUploadsAtStop();
            break;
        }
    }
}
