#include "service/startup.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "connections/device_type_config.h"
#include "connections/net_device_session.h"
#include "connections/net_endpoint.h"
#include "connections/netport/registry.h"
#include "connections/ping_thread.h"
#include "core/config.h"
#include "core/db_connections.h"
#include "core/log.h"
#include "core/main_thread.h"
#include "core/run_lock.h"
#include "core/schema_catalogue.h"
#include "core/text_helpers.h"
#include "dataservice/device_request_service.h"
#include "dataservice/gis_oracle.h"
#include "dataservice/main_dispatcher.h"
#include "dataservice/mounted_device_records.h"
#include "dataservice/open_uploads.h"
#include "dataservice/stb_registration.h"
#include "platform/codepage.h"
#include "platform/environment.h"
#include "platform/service_manager.h"
#include "platform/thread_start.h"
#include "protocol/command_dictionary.h"
#include "protocol/command_interpreter.h"
#include "protocol/kt150_commands.h"
#include "protocol/netport_commands.h"
#include "service/service_host.h"

CNetWork_KP* g_listenerEndpoints[4] = {};

namespace {

// Saving the rebuilt GIS data's change information.
bool SaveGisChangeInfo() {
    if (WriteGisFileChangeInfo()) return true;
    WriteLog(
        "修改ZolServer配置文件中GIS文件更新信息相关参数失败,建议检查配置文件(ZolServer.ini)"
        "是否损坏并重新启动ZolServer服务器!");
    return false;
}

// The GIS data at start: one connect and rebuild, and one recovery when either fails.
bool LoadGisDataAtStart() {
    if (!ConnectGisOracle()) {
        WriteLog("连接Oracle数据库失败!");
    } else if (!UpdateGisDataFromOracle()) {
        WriteLog("查询Oracle数据库数据源失败!");
    } else {
        return SaveGisChangeInfo();
    }
    if (!DisconnectGisOracle()) {
        WriteLog("断开Oracle数据库失败!");
        return false;
    }
    if (!ConnectGisOracle()) {
        WriteLog("重新连接Oracle数据库失败,建议检查Oracle数据库整体运行情况并重新启动ZolServer服务器!");
        return false;
    }
    if (!UpdateGisDataFromOracle()) {
        WriteLog("查询Oracle数据库数据源失败，建议检查Oracle数据库整体运行情况并重新启动ZolServer服务器!");
        return false;
    }
    return SaveGisChangeInfo();
}

struct ListenerStep {
    NetEndpointKind kind;
    const char* portSetting;
    bool (CNetWork_KP::*listen)();
    const char* failureLine;
    const char* openedLine;  // when it opens on a later try
};

const ListenerStep kListenerSteps[] = {
    {WebClientListener, g_cfgPortZolWebClient, &CNetWork_KP::ListenWebClients,
     "ZolServer 严重错误! 本地客户端网络端口(%d)监听失败...",
     "ZolServer 本地客户端网络端口(%d)重新监听成功..."},
    {NetDeviceListener, g_cfgPortZolNetDevice, &CNetWork_KP::ListenNetDevices,
     "ZolServer 严重错误! 本地设备端网络端口(%d)监听失败...",
     "ZolServer 本地设备端网络端口(%d)重新监听成功..."},
    {KT310Listener, g_cfgPortKT310, &CNetWork_KP::ListenKT310Devices,
     "ZolServer 严重错误! 本地KT310设备端网络端口(%d)监听失败...",
     "ZolServer 本地KT310设备端网络端口(%d)重新监听成功..."},
    {StbListener, g_cfgPortStb, &CNetWork_KP::ListenStbDevices,
     "ZolServer 严重错误! 本地广电机顶盒设备端网络端口(%d)监听失败...",
     "ZolServer 本地广电机顶盒设备端网络端口(%d)重新监听成功..."},
};

// The listeners that did not open at start, by their place in kListenerSteps; only the start-up
// thread touches it.
std::vector<std::size_t> g_closedListeners;

// The status line: "Listening", or the ports of the listeners that are still closed.
std::string ListeningStatus() {
    if (g_closedListeners.empty()) return "Listening";
    std::string ports;
    for (std::size_t i : g_closedListeners) {
        if (!ports.empty()) ports += ' ';
        ports += std::to_string(g_listenerEndpoints[i]->m_port);
    }
    return "Listening, but not on port " + ports + " (see ZolServerLOG.txt)";
}

// Opens the four listeners; true when all opened.
bool OpenListeners() {
    g_closedListeners.clear();
    for (std::size_t i = 0; i < std::size(kListenerSteps); ++i) {
        const ListenerStep& step = kListenerSteps[i];
        auto* listener = new CNetWork_KP();
        listener->m_port = static_cast<std::int32_t>(DecimalValueOf(step.portSetting));
        listener->m_kind = step.kind;
        listener->m_netDevicePeerIp.clear();
        // Kept whatever the outcome: a listener lives as long as the process.
        g_listenerEndpoints[i] = listener;
        if (!(listener->*step.listen)()) {
            WriteLog(step.failureLine, listener->m_port);
            g_closedListeners.push_back(i);
        }
    }
    return g_closedListeners.empty();
}

// A port that another program holds (or that two settings name) may come free: each listener
// that did not open is tried again every second, silently, until it opens; then one line, and
// the status names the ports still missing.
void ReopenClosedListeners() {
    while (!g_closedListeners.empty()) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        bool opened = false;
        for (auto it = g_closedListeners.begin(); it != g_closedListeners.end();) {
            CNetWork_KP* listener = g_listenerEndpoints[*it];
            if (!(listener->*kListenerSteps[*it].listen)()) {
                ++it;
                continue;
            }
            WriteLog(kListenerSteps[*it].openedLine, listener->m_port);
            it = g_closedListeners.erase(it);
            opened = true;
        }
        if (opened) platform::ReportServiceProgress(ListeningStatus());
    }
}

bool StoreNetDeviceCategory(const std::u16string& id, const std::u16string& name,
                            const std::u16string& function) {
    return StoreInstrumentCategory(id, name, function) == TxnResult::kDone;
}

bool RegisterNetDeviceRows(int connection) { return RegisterMountedDevice(connection) == TxnResult::kDone; }

// The clients' Windows paths lie below the configured drive root (unless the environment names one,
// as a test's does); the root itself is made when it is missing, its drive folders are the site's.
void InstallDriveRoot() {
    if (!platform::CurrentEnvironment()->driveRoot.empty()) return;
    platform::Environment environment = *platform::CurrentEnvironment();
    environment.driveRoot = DriveRootDirectory();
    if (::mkdir(environment.driveRoot.c_str(), 0755) != 0 && errno != EEXIST) {
        WriteLog("ZolServer 文件(图片)保存根目录(%s)无法创建...",
                 platform::Utf8ToGbkLossy(environment.driveRoot).c_str());
    }
    platform::InstallEnvironment(std::move(environment));
}

}  // namespace

StartupOutcome RunStartupSequence(const DbRetryPolicy& policy) {
    bool ok = true;
    // Every session the listeners start runs its text through a command interpreter.
    SetSessionTextHandlerFactory(&NewCommandInterpreter);
    // A CSV upload runs its first requests on its own receive thread.
    InstallCsvUploadDirectRequests();
    // Platform devices register through the device data service.
    SetNetDeviceRegistration({StoreNetDeviceCategory, RegisterNetDeviceRows});
    // A Web client selects a remote device by its row in the device list.
    SetRegisteredDeviceLookup(
        [](std::int64_t id, std::u16string& serial, std::u16string& type, std::u16string& ip) {
            return QueryRegisteredDevice(id, serial, type, ip) == TxnResult::kDone;
        });
    // The KT150 commands run their database requests on the Web client's own thread.
    SetDirectDeviceRequest(
        [](int code, int value) { return ExecuteDeviceRequest(code, value) == TxnResult::kDone; });
    // One thread and one descriptor per connection: the soft limit of descriptors would cap
    // the service long before its tables do.
    platform::RaiseOpenFileLimit();
    g_moduleDir = GetModuleDirectory();
    LoadConfig();
    InstallDriveRoot();
    if (!InitSchemaCatalogue()) {
        ok = false;
        WriteLog("ZolServer 初始化数据库表结构数据信息失败...");
    }
    if (!InitServerParameters()) {
        ok = false;
        WriteLog("ZolServer 初始化ZolServer服务器相关参数信息失败...");
    }
    // A service that knows no command can answer none: the start fails here, before it waits for
    // MySQL or takes a connection, so that the service manager sees a failed start.
    if (!g_scpiDictionary.LoadDefinitions() || g_scpiDictionary.Commands().empty()) {
        WriteLog("ZolServer 网络命令解析类初始化失败...");
        WriteLog(
            "ZolServer "
            "服务器程序启动初始化失败(网络命令定义文件ZolServer_scpi_prj.ini或ZolServer_scpi_cmd.ini"
            "缺失、为空或没有可用的命令定义),服务器不能工作,退出程序...");
        platform::ReportServiceProgress("Start failed: no command definitions (see ZolServerLOG.txt)");
        return StartupOutcome::kFailed;
    }
    if (DecimalValueOf(g_cfgCustomization) == 1 && !LoadGisDataAtStart()) ok = false;
    // Connecting waits, without limit, until MySQL answers: say what the start waits for.
    platform::ReportServiceProgress(std::string("Waiting for MySQL at ") + g_cfgDbHost + ":" +
                                    g_cfgPortMySql);
    if (!OpenDatabaseConnections(policy)) ok = false;
    // One database, one running service: before anything is written, this run takes the
    // database's lock, and keeps it until its process ends.
    RunLockHolder holder;
    switch (TakeRunLock(policy, holder)) {
        case RunLockOutcome::kTaken:
            break;
        case RunLockOutcome::kHeld:
            WriteLog(
                "ZolServer "
                "数据库正由另一个运行中的ZolServer服务使用(%s),一个数据库只供一个服务使用,启动失败,退出程序.."
                ".",
                RunLockHolderText(holder).c_str());
            platform::ReportServiceProgress(
                "Start failed: the database is in use by another running ZolServer (host " +
                (holder.host.empty() ? std::string("unknown") : holder.host) + ", session " +
                std::to_string(holder.session) + ")");
            return StartupOutcome::kFailed;
        case RunLockOutcome::kFailed:
            WriteLog("ZolServer 取得数据库运行锁失败,启动失败,退出程序...");
            platform::ReportServiceProgress(
                "Start failed: the database's lock could not be taken (see ZolServerLOG.txt)");
            return StartupOutcome::kFailed;
    }
    // Watched from here on: a run whose lock connection breaks writes nothing until it has taken the
    // lock again, and ends when another run has taken it meanwhile.
    WatchRunLock([](const RunLockHolder&) { EndServiceAfterLostDatabase(); });
    // Marks that the service could not keep fail the start before anything is written: no upload
    // could be stored, nor what an earlier run left be found.
    if (MakeOpenUploadTables() == TableCheck::kMismatch) {
        WriteLog(
            "ZolServer "
            "服务器程序启动初始化失败(数据库表open_upload的字段结构与程序不符),服务器不能工作,退出程序...");
        platform::ReportServiceProgress(
            "Start failed: the table open_upload has another shape (see ZolServerLOG.txt)");
        return StartupOutcome::kFailed;
    }
    if (SetAllDevicesOffline() == TxnResult::kFailed) {
        ok = false;
        WriteLog("ZolServer 清空数据库设备在线标志位异常失败...");
    }
    // Before any listener opens: what an earlier run left of its uploads in flight goes, so that
    // none of it is ever taken for a stored upload.
    if (!SettleOpenUploadsAtStart()) {
        ok = false;
        WriteLog("ZolServer 删除上次运行未完成的历史记录上传数据异常失败...");
    }
    if (!LoadCardTypes()) {
        ok = false;
        WriteLog("ZolServer 获取数据库设备类型异常失败...");
    }
    if (!LoadOtdrDevicePort()) {
        SetDevicePortText(g_otdrDevicePort, "5888");
        ok = false;
        WriteLog("ZolServer 获取数据库远程网络设备(OTDR)监听端口号异常失败...");
    }
    if (!LoadSlmDevicePort()) {
        SetDevicePortText(g_slmDevicePort, "5888");
        ok = false;
        WriteLog("ZolServer 获取数据库远程网络设备(SLM)监听端口号异常失败...");
    }
    // Starts the ping thread; with no request stored it does nothing yet.
    TriggerPing();
    if (!OpenListeners()) ok = false;
    // The service goes on with the listeners it has; the status line names the missing ones.
    platform::ReportServiceReady(ListeningStatus());
    if (!platform::PostThreadMessage(g_mainThreadId, WM_ZOL_STARTUP_COMPLETE, 0, 0)) {
        ok = false;
        WriteLog("ZolServer 严重错误! 初始化消息线程机制异常失败...");
    }
    if (ok) {
        WriteLog("ZolServer 服务器程序启动初始化操作正常，服务器可以开始正常工作...");
    } else {
        WriteLog(
            "ZolServer "
            "服务器程序在进行启动初始化操作中出现异常情况可能导致服务器工作不能正常进行("
            "具体异常情况请查阅前面所列日志内容)...");
    }
    std::thread(GisUpdateThreadProc).detach();
    return ok ? StartupOutcome::kStarted : StartupOutcome::kStartedWithProblems;
}

void StartupThreadProc() {
    if (RunStartupSequence(DbRetryPolicy{}) == StartupOutcome::kFailed) {
        EndServiceAfterFailedStart();
        return;
    }
    // From here on a server that does not answer fails the requests at once.
    WatchMySqlServer(true);
    ReopenClosedListeners();
}
