#include "dataservice/main_dispatcher.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "connections/block_framing.h"
#include "connections/connection_busy.h"
#include "connections/connection_tables.h"
#include "core/log.h"
#include "core/main_thread.h"
#include "dataservice/dispatcher_handlers.h"
#include "dataservice/mounted_device_records.h"
#include "platform/codepage.h"

namespace {

bool InRange(std::uint64_t n, int count) { return n >= 1 && n <= static_cast<std::uint64_t>(count); }

const char* FailureText(AnswerKind kind) {
    switch (kind) {
        case AnswerKind::kConfirm:
            return "发送返回正确信息失败,网络异常错误代码(%d)...";
        case AnswerKind::kError:
            return "发送返回错误信息失败,网络异常错误代码(%d)...";
        case AnswerKind::kData:
            return "发送返回正确数据失败,网络异常错误代码(%d)...";
        case AnswerKind::kEmptyData:
            return "发送返回空值数据失败,网络异常错误代码(%d)...";
    }
    return "";
}

// The offline messages are posted after the connection's reset and carry its serial: they read no
// connection table and answer on no socket, and their number may already be the next connection's.
// So they take no busy flag, which would only hold up, or be cleared under, that connection.
void OfflineHandler(const char* tag, const std::string& payload) {
    const std::u16string serial = platform::GbkToUtf16Lossy(payload);
    if (serial.empty()) {
        WriteHandlerLog(tag, "线程接收到相关参数为空值异常失败...");
        return;
    }
    if (SetDeviceOffline(serial) == 0) WriteHandlerLog(tag, "操作数据库(执行修改状态位为零命令)异常失败...");
}

// Runs `handler` for connection n with its busy flag held, unless the connection that posted the
// message has ended since: then nothing of the number is touched and the message is dropped.
template <typename Handler>
void RunForConnection(const platform::ThreadMessage& message, std::atomic<std::uint8_t>& busy,
                      const std::atomic<std::uint32_t>& generation, int n, Handler handler) {
    ConnectionHold hold(busy, generation, message.generation);
    if (hold.current()) {
        handler();
        return;
    }
    WriteLog("ZolServer(主线程消息处理) 线程消息(%u)所属的连接(%d)已经断开,消息被丢弃...", message.message,
             n);
}

void PingResultHandler(const std::string& payload, std::uint64_t client) {
    char text[1024];
    std::snprintf(text, sizeof text, "%s", payload.c_str());
    SendHandlerAnswer(AnswerSocket::kWebClient, static_cast<int>(client), "KT150发送命令", text,
                      static_cast<int>(std::strlen(text)), AnswerKind::kData);
}

void DropNotBuilt(std::uint32_t message) {
    WriteLog("ZolServer(主线程消息处理) 线程消息(%u)的处理功能尚未提供,消息被丢弃...", message);
}

}  // namespace

void WriteHandlerLog(const char* tag, const char* message) {
    WriteLogGbk(platform::Utf8ToGbkLossy(std::string("ZolServer(") + tag + ") " + message));
}

void SendHandlerAnswer(AnswerSocket socket, int connection, const char* tag, const char* bytes, int length,
                       AnswerKind kind) {
    long sent = -1;
    const std::size_t n = connection < 0 ? 0 : static_cast<std::size_t>(connection);
    switch (socket) {
        case AnswerSocket::kKt310:
            sent = g_kt310Sockets.Send(n, bytes, static_cast<std::size_t>(length));
            break;
        case AnswerSocket::kStb:
            sent = g_stbSockets.Send(n, bytes, static_cast<std::size_t>(length));
            break;
        case AnswerSocket::kWebClient:
            sent = g_webClientSockets.Send(n, bytes, static_cast<std::size_t>(length));
            break;
    }
    if (sent >= 0) return;
    const int error = errno;
    char message[1024];
    std::snprintf(message, sizeof message,
                  socket == AnswerSocket::kWebClient ? "发送返回数据信息失败,网络异常错误代码(%d)..."
                                                     : FailureText(kind),
                  error);
    WriteHandlerLog(tag, message);
    if (!IsServerNetworkAlive()) WriteHandlerLog(tag, "服务器网络不通...");
}

void SendConfirm(AnswerSocket socket, int connection, const char* tag, bool success) {
    if (success) {
        SendHandlerAnswer(socket, connection, tag, kReplyOne, kReplyOneLength, AnswerKind::kConfirm);
    } else {
        SendHandlerAnswer(socket, connection, tag, kReplyZero, kReplyZeroLength, AnswerKind::kError);
    }
}

bool DispatchMainThreadMessage(const platform::ThreadMessage& message) {
    if (message.message < WM_ZOL_STARTUP_COMPLETE || message.message > WM_ZOL_GIS_FILE_REQUEST) return false;
    switch (message.message) {
        case WM_ZOL_STARTUP_COMPLETE:
        case WM_ZOL_RESERVED_104:
            return true;
        case WM_ZOL_RESERVED_102:
        case WM_ZOL_RESERVED_105:
            return false;
        case WM_ZOL_DEVICE_REQUEST: {
            const std::int64_t code = static_cast<std::int64_t>(message.lParam);
            if (code >= 7 && code <= 15 && InRange(message.wParam, kKT310DeviceCount)) {
                const int n = static_cast<int>(message.wParam);
                RunForConnection(message, g_kt310DbBusy[n], g_kt310Generation[n], n, [&] {
                    RunDeviceRegistrationHandler(n, static_cast<int>(code), message.payload);
                });
            } else if (code >= 16 && code <= 65 && !(code >= 31 && code <= 36) && code != 55) {
                DropNotBuilt(message.message);
            }
            return true;
        }
        case WM_ZOL_SET_DEVICE_CATEGORY:
        case WM_ZOL_SET_STB_CATEGORY:
        case WM_ZOL_STB_REGISTRATION:
        case WM_ZOL_STB_MAC_REGISTRATION: {
            const bool kt310 = message.message == WM_ZOL_SET_DEVICE_CATEGORY;
            if (!InRange(message.lParam, kt310 ? kKT310DeviceCount : kStbCount)) return true;
            const int n = static_cast<int>(message.lParam);
            RunForConnection(message, kt310 ? g_kt310DbBusy[n] : g_stbDbBusy[n],
                             kt310 ? g_kt310Generation[n] : g_stbGeneration[n], n, [&] {
                                 RunCategoryOrStbRegistrationHandler(message.message, message.wParam, n,
                                                                     message.payload);
                             });
            return true;
        }
        case WM_ZOL_DEVICE_OFFLINE:
            OfflineHandler("远程连接便携设备离线修改状态位为零(NB-7和KT310单台设备)", message.payload);
            return true;
        case WM_ZOL_STB_OFFLINE:
            OfflineHandler("远程连接便携设备离线修改状态位为零(广电机顶盒(STB)单台设备)", message.payload);
            return true;
        case WM_ZOL_ALL_DEVICES_OFFLINE: {
            std::atomic<std::uint8_t> unused{0};
            BusyFlag hold(message.lParam <= static_cast<std::uint64_t>(kKT310DeviceCount)
                              ? g_kt310DbBusy[message.lParam]
                              : unused);
            if (SetAllDevicesOffline() == 0) {
                WriteLog(
                    "ZolServer(远程连接便携设备离线修改状态位为零(全部设备)) "
                    "操作数据库(执行修改状态位为零命令)异常失败...");
            }
            return true;
        }
        case WM_ZOL_PING_RESULT:
            PingResultHandler(message.payload, message.lParam);
            return true;
        default:
            // The NETPORT rings, set-top-box alarms and the GIS file are not handled yet: such a
            // message is logged and dropped.
            DropNotBuilt(message.message);
            return true;
    }
}
