#include "connections/remote_device_watch.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "connections/net_endpoint.h"
#include "core/log.h"
#include "platform/environment.h"

namespace {

bool IsLineBreak(char c) { return c == '\r' || c == '\n'; }

// The received command lines for the log, each with its parameters masked (a command may carry a
// password), one blank between them, so that the text stays on the one log line.
std::string LoggedText(std::string_view text) {
    std::string shown;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = start;
        while (end < text.size() && !IsLineBreak(text[end])) ++end;
        if (end > start) {
            if (!shown.empty()) shown += ' ';
            shown += MaskCommandLineForLog(text.substr(start, end - start));
        }
        start = end + 1;
    }
    return shown;
}

class Watch {
public:
    Watch(CNetWork_KP& endpoint, const RemoteDeviceWatchStop& stop) : e_(endpoint), stop_(stop) {}

    void Run();

private:
    bool Stopped() const { return e_.m_stop.load() != 0 || stop_.Requested(); }
    void Close() { platform::CloseSocket(e_.m_socket); }
    // One receive of what the peer sent; false when the connection was closed.
    bool Receive();

    CNetWork_KP& e_;
    const RemoteDeviceWatchStop& stop_;
};

void Watch::Run() {
    // Set after a close and after a failed connect: the next connect waits its pause first.
    bool pause = false;
    while (!Stopped()) {
        const std::shared_ptr<const platform::Environment> environment = platform::CurrentEnvironment();
        const platform::Environment::RemoteDevices& timing = environment->remoteDevices;
        if (e_.m_socket == platform::kInvalidSocket) {
            if (pause && stop_.Wait(timing.watchRetryMs)) return;
            pause = !e_.Connect();
            continue;
        }
        const platform::SocketEventResult event =
            platform::WaitSocketEvent(e_.m_socket, false, timing.watchWaitMs, false, stop_.Descriptor());
        if (Stopped()) return;
        switch (event.event) {
            case platform::SocketEvent::kClose:
                Close();
                if (event.error != 0) {
                    WriteLog(
                        "ZolServer "
                        "ZolServer服务器与设备服务器等的连接关闭断开时可能出现非法异常关闭断开情况,错误码号:%"
                        "d...",
                        event.error);
                } else {
                    // The peer closed: what a receive of 0 bytes tells.
                    WriteLog("ZolServer 服务器(端口号:%d)网络连接中断...", e_.m_port);
                }
                pause = true;
                break;
            case platform::SocketEvent::kRead:
                pause = !Receive();
                break;
            case platform::SocketEvent::kFailed:
                // The wait itself failed: the next one comes after a pause, not at once.
                if (stop_.Wait(timing.watchRetryMs)) return;
                break;
            default:
                break;
        }
    }
}

bool Watch::Receive() {
    char* buffer = e_.m_watchBuffer.get();
    const long got = platform::ReceiveSome(e_.m_socket, buffer, kWatchReceiveBytes, true);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (got <= 0) {
        Close();
        WriteLog("ZolServer 服务器(端口号:%d)网络连接中断...", e_.m_port);
        return false;
    }
    buffer[got] = '\0';
    if (e_.m_watchLogNext != 0) {
        e_.m_watchLogged = 1;
        e_.m_watchLogNext = 0;
        WriteLog("ZolServer 服务器(端口号:%d)网络连接收到消息 ", e_.m_port);
        return true;
    }
    // The interpreter may write into the text: the log gets it as it came.
    const std::string shown = LoggedText(std::string_view(buffer, std::strlen(buffer)));
    if (e_.m_cmd->ParseAndExecute(static_cast<int>(got), buffer)) {
        WriteLog("ZolServer 服务器(端口号:%d)网络连接收到消息 %s", e_.m_port, shown.c_str());
        return true;
    }
    Close();
    WriteLog("ZolServer 服务器(端口号:%d)网络连接错误...%s", e_.m_port, shown.c_str());
    return false;
}

}  // namespace

void RemoteDeviceWatchStop::Stop() {
    stop_.Set();
    ended_.Wait();
}

void RemoteDeviceWatchThread(void* argument) {
    auto& endpoint = *static_cast<CNetWork_KP*>(argument);
    // The thread's own share: the starter may drop its share at any time.
    const std::shared_ptr<RemoteDeviceWatchStop> stop = endpoint.m_watchStop;
    endpoint.m_workers.fetch_add(1);
    if (AttachTextHandler(endpoint)) {
        Watch watch(endpoint, *stop);
        watch.Run();
    }
    platform::CloseSocket(endpoint.m_socket);
    delete endpoint.m_cmd;
    endpoint.m_cmd = nullptr;
    endpoint.m_workers.fetch_sub(1);
    delete &endpoint;
    stop->Ended();
}
