#include "dataservice/main_dispatcher.h"

#include "connections/connection_busy.h"
#include "connections/connection_tables.h"
#include "core/log.h"
#include "core/main_thread.h"
#include "core/request_codes_and_replies.h"
#include "dataservice/dispatcher_handlers.h"
#include "dataservice/main_batch.h"
#include "platform/thread_check.h"

namespace {

bool InRange(std::uint64_t n, int count) { return n >= 1 && n <= static_cast<std::uint64_t>(count); }

// Runs `handler` for connection n with its busy flag held, unless the connection that posted the
// message has ended since: then nothing of the number is touched and the message is dropped.
template <typename Handler>
void RunForConnection(const platform::ThreadMessage& message, platform::AtomicCell<std::uint32_t>& busy,
                      const platform::AtomicCell<std::uint32_t>& generation, int n, Handler handler) {
    // The busy flag's hand-shake holds for one thread that works for connections: the main thread,
    // once the service host has recorded it (before that, a test that serves messages itself).
    if (const platform::ThreadId main = g_mainThreadId.load(); main != 0) {
        platform::CheckServingThread(main, "RunForConnection");
    }
    ConnectionHold hold(busy, generation, message.generation);
    if (hold.current()) {
        handler();
        return;
    }
    WriteLog("ZolServer(主线程消息处理) 线程消息(%u)所属的连接(%d)已经断开,消息被丢弃...", message.message,
             n);
}

}  // namespace

void ServeMainThreadMessage(platform::ThreadMessage&& message) {
    if (ServedInBatches(message)) {
        ServeBatch(std::move(message), true);
        return;
    }
    DispatchMainThreadMessage(message);
}

bool DispatchMainThreadMessage(const platform::ThreadMessage& message) {
    // Served or dropped, the message no longer counts against its connection's requests in flight.
    struct ReleaseAtEnd {
        const platform::ThreadMessage& message;
        ~ReleaseAtEnd() { message.inFlight.Release(); }
    } release{message};
    if (ServedInBatches(message)) {
        // A batch of its own; the copy counts nothing in flight, the message itself does.
        ServeBatch(platform::ThreadMessage(message), false);
        return true;
    }
    switch (message.message) {
        case WM_ZOL_STARTUP_COMPLETE:
        case WM_ZOL_RESERVED_104:
            return true;
        case WM_ZOL_RESERVED_102:
        case WM_ZOL_RESERVED_105:
            return false;
        case WM_ZOL_DEVICE_REQUEST: {
            // Codes 7 to 15 of a connection in range are served in batches.
            const std::int64_t code = static_cast<std::int64_t>(message.lParam);
            if (((code >= TYPE_DEVSYSTEMVERSION_FIRMWARE && code <= TYPE_AUTOTEST_DATA_RX9) ||
                 code == TYPE_CMHISTORY_GETTIMESPAN) &&
                InRange(message.wParam, kKt310ConnectionCount)) {
                const int n = static_cast<int>(message.wParam);
                const int c = static_cast<int>(code);
                RunForConnection(message, g_kt310Connections.DbBusy(n), g_kt310Connections.Generation(n), n,
                                 [&] {
                                     if (c <= TYPE_CHANDATA_USER || c == TYPE_CMHISTORY_GETTIMESPAN) {
                                         RunDownloadHandler(n, c);
                                     } else if (c <= TYPE_AUTOTEST_SCHEDULE_RX9) {
                                         RunWorkOrderHandler(n, c);
                                     } else {
                                         RunProjectHandler(n, c);
                                     }
                                 });
            } else if (code >= TYPE_HISTORYCSV_HEAD && code <= TYPE_HISTORYCSV_STATUS &&
                       InRange(message.wParam, kKt310ConnectionCount)) {
                const int n = static_cast<int>(message.wParam);
                RunForConnection(message, g_kt310Connections.DbBusy(n), g_kt310Connections.Generation(n), n,
                                 [&] { RunCsvUploadStep(n, message, static_cast<int>(code)); });
            } else if (((code >= TYPE_HISTORYBIN_HEAD && code <= TYPE_CMHISTORY_DATA) ||
                        (code >= TYPE_GISHISTORYCSV_HEAD && code <= TYPE_GISHISTORYCSV_DELETE)) &&
                       InRange(message.wParam, kKt310ConnectionCount)) {
                const int n = static_cast<int>(message.wParam);
                RunForConnection(message, g_kt310Connections.DbBusy(n), g_kt310Connections.Generation(n), n,
                                 [&] { RunBinaryOrGisUploadStep(n, message, static_cast<int>(code)); });
            } else if (!InRange(message.wParam, kKt310ConnectionCount)) {
                WriteLog("ZolServer(主线程消息处理) 线程消息(%u)的连接号(%llu)超出范围,消息被丢弃...",
                         message.message, static_cast<unsigned long long>(message.wParam));
            }
            return true;
        }
        case WM_ZOL_STB_ALARM:
        case WM_ZOL_STB_REGISTRATION:
        case WM_ZOL_STB_MAC_REGISTRATION:
            // Served in batches; what reaches here names no box.
            return true;
        case WM_ZOL_SET_DEVICE_CATEGORY:
        case WM_ZOL_SET_STB_CATEGORY: {
            const bool kt310 = message.message == WM_ZOL_SET_DEVICE_CATEGORY;
            if (!InRange(message.lParam, kt310 ? kKt310ConnectionCount : kStbCount)) return true;
            const int n = static_cast<int>(message.lParam);
            RunForConnection(message, kt310 ? g_kt310Connections.DbBusy(n) : g_stbConnections.DbBusy(n),
                             kt310 ? g_kt310Connections.Generation(n) : g_stbConnections.Generation(n), n,
                             [&] { RunCategoryHandler(message.message, n, message.payload); });
            return true;
        }
        case WM_ZOL_DEVICE_OFFLINE:
            // Served in batches, unless marks the database did not take wait: they go first.
            RunOfflineHandler("远程连接便携设备离线修改状态位为零(NB-7和KT310单台设备)", message.payload);
            return true;
        case WM_ZOL_STB_OFFLINE:
            RunOfflineHandler("远程连接便携设备离线修改状态位为零(广电机顶盒(STB)单台设备)", message.payload);
            return true;
        case WM_ZOL_ALL_DEVICES_OFFLINE: {
            platform::AtomicCell<std::uint32_t> unused{};
            BusyFlag hold(message.lParam <= static_cast<std::uint64_t>(kKt310ConnectionCount)
                              ? g_kt310Connections.DbBusy(static_cast<int>(message.lParam))
                              : unused);
            RunAllDevicesOfflineHandler();
            return true;
        }
        case WM_ZOL_GIS_FILE_REQUEST: {
            if (message.lParam > 1 || !InRange(message.wParam, kKt310ConnectionCount)) return true;
            const int n = static_cast<int>(message.wParam);
            RunForConnection(message, g_kt310Connections.DbBusy(n), g_kt310Connections.Generation(n), n,
                             [&] { RunGisFileHandler(n, message.lParam); });
            return true;
        }
        case WM_ZOL_PING_RESULT:
            RunPingResultHandler(message.payload, message.lParam);
            return true;
        default:
            // Not one of the service's own: the ordinary dispatch takes it.
            return false;
    }
}
