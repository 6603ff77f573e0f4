/*
 * Runs the service's side of a connection to a remote network device, from the connect operation's
 * verdict to the deletion of the endpoint. The thread blocks until HandOverRemoteSession stores
 * the verdict and sets the event; only a mounted endpoint gets a Session. Serve waits for socket
 * events and hands what arrives to Relay or Screenshot, which answer the NETPORT's requester
 * through Deliver. The NETPORT record is shared with the code that starts commands, so its kind is
 * read again on each pass, and the link number tells whether the NETPORT still belongs to this
 * connection.
 */
#include "connections/remote_device_session.h"

#include <cstring>
#include <memory>
#include <string>

#include "common/ascii_text.h"
#include "connections/block_framing.h"
#include "connections/device_type_config.h"
#include "connections/net_endpoint.h"
#include "connections/netport/devices.h"
#include "connections/netport/registry.h"
#include "connections/netport/remote_screenshot.h"
#include "core/log.h"
#include "core/text_helpers.h"
#include "platform/codepage.h"
#include "platform/environment.h"

namespace {

// Six digits are enough for the payload limit of 819199; with '#' and the digit count they make
// the 8 header bytes reckoned in the buffer size below.
constexpr int kBlockHeaderDigits = 6;
// The largest block whole (a header of 8 bytes, the payload, CR LF), and what came after it in
// the same receive.
constexpr int kBlockBufferBytes = 8 + kRemoteBlockPayloadLimit + 2 + kReceiveChunkBytes;

// Stored before the event is set and read by the thread after its wait; only kMounted leads to a
// served session.
enum RemoteVerdict : std::int32_t { kUndecided = 0, kMounted = 1, kRefused = 2 };

int PortNumber(const char (&text)[10]) { return static_cast<int>(DecimalValueOf(GetDevicePortText(text))); }

}  // namespace

std::string RemoteSeriesWord(const CNetWork_KP& endpoint) {
    if (endpoint.m_port == PortNumber(g_otdrDevicePort)) {
        switch (endpoint.m_series) {
            case SeriesNbSeven:
                return "NB-7";
            case SeriesGw640:
                return "GW640";
            case SeriesGt55:
                return "GT55";
            default:
                // Leaves the switch only, so an endpoint with another series still reaches the STB
                // test, which matters if both ports are configured alike.
                break;
        }
    }
    if (endpoint.m_port == PortNumber(g_slmDevicePort) && endpoint.m_series == SeriesStb) return "STB";
    return std::string();
}

namespace {

// "ZolServer 网络设备<series>系列(端口号:%d)<event>" or "ZolServer 其他网络设备(端口号:%d)<event>".
void LogSeriesLine(const CNetWork_KP& endpoint, const char* event) {
    const std::string series = RemoteSeriesWord(endpoint);
    // The event text becomes part of the format, so it must hold no percent sign; the one
    // conversion is the port.
    const std::string format = series.empty() ? std::string("ZolServer 其他网络设备(端口号:%d)") + event
                                              : "ZolServer 网络设备" + series + "系列(端口号:%d)" + event;
    WriteLog(format.c_str(), endpoint.m_port);
}

// Lives on the connection's thread and refers to the endpoint and its NETPORT record, so it must
// be gone before the endpoint is deleted.
class Session {
public:
    explicit Session(CNetWork_KP& endpoint)
        : e_(endpoint),
          n_(endpoint.m_netport),
          record_(g_netports[endpoint.m_netport]),
          // Left uninitialised: only what arrives is touched, not the largest block's pages.
          receive_(new char[kReceiveChunkBytes + 1]),
          block_(new char[kBlockBufferBytes + 1]) {}

    void Serve();

private:
    // Every end of a mounted connection passes here once: the NETPORT is unmounted and its tables
    // cleared before the socket is shut down; the descriptor is closed at the thread's end.
    void Release(bool silent, int waits);
    // False when the connection ended.
    bool Deliver(const char* bytes, int count);
    // False from Relay or Screenshot means that Release has already run, and Serve must return
    // without touching the record again.
    bool Relay(int count);
    bool Screenshot(int count);
    // Leaves the descriptor open, so a second call does no harm: Deliver shuts down first and
    // Release does it again.
    void ShutDown() {
        if (e_.m_socket != platform::kInvalidSocket) platform::ShutdownSocket(e_.m_socket);
    }

    CNetWork_KP& e_;
    const int n_;
    NetportRecord& record_;
    // The spare byte takes the terminator Serve writes after a receive that fills the whole chunk.
    std::unique_ptr<char[]> receive_;
    std::unique_ptr<char[]> block_;
    ScreenshotTransfer screenshot_;
};

// The count of waits is used only in the log line for a silent device; other endings pass 0.
void Session::Release(bool silent, int waits) {
    // Only what this connection's link made is undone: a device that has taken the number since
    // keeps its mount, its socket and its clients.
    const std::uint64_t link = e_.m_netportLink;
    if (UnmountNetportDeviceOf(n_, link)) {
        if (silent) {
            WriteLog(
                "ZolServer 远程网络设备(设备号:%d)超时%d秒和ZolServer服务器断开删除远程网络设备对象成功...",
                n_, waits);
        } else {
            WriteLog("ZolServer 远程网络设备(设备号:%d)和ZolServer服务器断开删除远程网络设备对象成功...", n_);
        }
    }
    if (ReleaseNetportLink(n_, link)) DisconnectNetportClients(n_);
    ShutDown();
    e_.m_stop.store(1);
}

bool Session::Deliver(const char* bytes, int count) {
    switch (DeliverToNetportRequester(n_, bytes, count)) {
        case RequesterSend::kNoRequester:
            if (!IsServerNetworkAlive()) WriteLog("ZolServer 服务器(端口号:%d)网络不通...", e_.m_port);
            ShutDown();
            LogSeriesLine(e_, "网络指针异常...");
            Release(false, 0);
            return false;
        case RequesterSend::kNoSocket:
            ShutDown();
            LogSeriesLine(e_, "网络连接错误...");
            Release(false, 0);
            return false;
        case RequesterSend::kSent:
        // A failed send to the Web client still completes the exchange and keeps the device
        // connected; only a missing requester or socket ends the connection.
        case RequesterSend::kFailed:
            break;
    }
    CompleteNetportExchange(record_, true);
    return true;
}

bool Session::Relay(int count) {
    if (receive_[0] != '#') return Deliver(receive_.get(), count);
    // The rest of a block is appended behind these bytes, which may need far more room than one
    // receive.
    std::memcpy(block_.get(), receive_.get(), static_cast<std::size_t>(count));
    int headerSize = 0;
    const int length = ParseBlockHeader(block_.get(), count, kBlockHeaderDigits, headerSize);
    if (length < 0) return Deliver(kReplyBadBlock, kReplyBadBlockLength);
    // Unlike an unreadable header, which costs the requester a bad-block answer, an oversized
    // block ends the connection.
    if (length > kRemoteBlockPayloadLimit) {
        ShutDown();
        WriteLog("ZolServer 服务器端口%d数据包长度(%d)异常...", e_.m_port, length);
        Release(false, 0);
        return false;
    }
    // For example, "#6000010" announces 10 bytes: 8 + 10 + 2 makes 20, and CR LF must stand at
    // indexes 18 and 19.
    const int want = headerSize + length + 2;
    int held = count;
    if (!ReceiveUntilLength(e_.m_socket, block_.get(), kBlockBufferBytes, count, want, held)) {
        return Deliver(kReplyBadBlock, kReplyBadBlockLength);
    }
    if (block_[static_cast<std::size_t>(want - 2)] != '\r' ||
        block_[static_cast<std::size_t>(want - 1)] != '\n') {
        return Deliver(kReplyBadBlock, kReplyBadBlockLength);
    }
    // Bytes after the block in the same receive are dropped.
    return Deliver(block_.get(), want);
}

// The transfer's state lives in screenshot_ across receives. Returning true without a Deliver
// means the exchange is still running and the requester has no answer yet.
bool Session::Screenshot(int count) {
    ScreenStep step = screenshot_.OnReply(receive_.get(), count);
    if (step == ScreenStep::kSendRequest) {
        if (platform::SendAll(e_.m_socket, screenshot_.Request(),
                              static_cast<std::size_t>(screenshot_.RequestLength()),
                              platform::CurrentEnvironment()->remoteDevices.sendTimeoutMs) >= 0) {
            return true;
        }
        // A request that could not be sent turns into a step of its own, handled by the switch
        // below like one that came from a reply.
        step = screenshot_.Failed();
    }
    switch (step) {
        case ScreenStep::kAnswerFailure:
            return Deliver(kReplyZero, kReplyZeroLength);
        case ScreenStep::kImageComplete: {
            // The length is bounded by the field, so a path that fills it without a terminator is
            // still read correctly.
            const std::string path(record_.filePath, strnlen(record_.filePath, sizeof record_.filePath));
            const bool saved = SaveRemoteScreenshot(screenshot_, path);
            return Deliver(saved ? kReplyOne : kReplyZero, kReplyOneLength);
        }
        default:
            return true;
    }
}

void Session::Serve() {
    while (e_.m_stop.load() == 0) {
        // The snapshot keeps the timing reference valid for this pass; a changed setting takes
        // effect on the next.
        const std::shared_ptr<const platform::Environment> environment = platform::CurrentEnvironment();
        const platform::Environment::RemoteDevices& timing = environment->remoteDevices;
        const bool query = record_.kind.load() == kindIdentityQuery;
        const int limit = query ? timing.identityQueryWaits : timing.silenceWaits;
        platform::SocketEventResult event;
        bool signalled = false;
        // Silence is measured in short waits so that a stop or a lost link is noticed between
        // them: 3 waits of 1000 ms allow 3 seconds.
        for (int i = 0; i < limit; ++i) {
            if (e_.m_stop.load() != 0) {
                Release(false, 0);
                return;
            }
            // A link number other than the endpoint's means the NETPORT has passed to another
            // connection, so this one must end.
            if (g_netportLinkState[n_].load() == 0 || CurrentNetportLink(n_) != e_.m_netportLink) {
                Release(false, 0);
                return;
            }
            event = platform::WaitSocketEvent(e_.m_socket, false, timing.waitMs);
            if (event.event != platform::SocketEvent::kTimeout) {
                signalled = true;
                break;
            }
        }
        if (!signalled) {
            // Read again because the kind may have changed during the waits; a running identity
            // query starts a new count instead of dropping the device.
            if (record_.kind.load() == kindIdentityQuery) continue;
            Release(true, limit);
            return;
        }
        if (event.event == platform::SocketEvent::kFailed) continue;
        if (e_.m_socket == platform::kInvalidSocket) {
            Release(false, 0);
            return;
        }
        if (event.event == platform::SocketEvent::kClose) {
            if (event.error != 0) {
                WriteLog(
                    "ZolServer "
                    "ZolServer服务器与非标准接口协议设备的连接关闭断开时可能出现非法异常关闭断开情况,"
                    "错误码号:%d...",
                    event.error);
            }
            Release(false, 0);
            return;
        }
        const long got = platform::ReceiveSome(e_.m_socket, receive_.get(), kReceiveChunkBytes, true);
        // The socket was reported ready but holds nothing to read, which is no end of the
        // connection.
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (got <= 0) {
            LogSeriesLine(e_, "网络连接中断...");
            Release(false, 0);
            return;
        }
        receive_[static_cast<std::size_t>(got)] = '\0';
        // Loaded once after the receive, so that both tests below see the same command even if
        // another thread changes it.
        const std::int32_t kind = record_.kind.load();
        bool going = true;
        if (kind == kindScreenPrint) {
            going = Screenshot(static_cast<int>(got));
        } else if (kind == kindOther || kind == kindIdentityQuery) {
            going = Relay(static_cast<int>(got));
        }
        // An SOR trace from a remote device is dropped: the exchange ends by its own time limit.
        if (!going) return;
        // Reached only while the session goes on; after a Release the record may already serve
        // another device.
        MarkNetportIdle(record_);
    }
    Release(false, 0);
}

}  // namespace

// Compared in lower case, so "GT55" and "gt55" give the same series; an empty or unknown text
// gives SeriesOther, which RemoteDevicePortOf puts on the OTDR port.
std::int32_t RemoteSeriesOf(const std::u16string& function) {
    std::string text = platform::Utf16ToGbkLossy(function);
    common::LowerAsciiInPlace(text);
    if (text == "nb-7") return SeriesNbSeven;
    if (text == "gw640") return SeriesGw640;
    if (text == "gt55") return SeriesGt55;
    if (text == "stb") return SeriesStb;
    return SeriesOther;
}

std::int32_t RemoteDevicePortOf(std::int32_t series) {
    return series == SeriesStb ? PortNumber(g_slmDevicePort) : PortNumber(g_otdrDevicePort);
}

void HandOverRemoteSession(CNetWork_KP* endpoint, bool mounted) {
    // Without a thread nobody else will free the endpoint, so the socket and the object end here.
    if (!endpoint->m_serving) {
        platform::CloseSocket(endpoint->m_socket);
        delete endpoint;
        return;
    }
    endpoint->m_remoteVerdict.store(mounted ? kMounted : kRefused);
    // The thread may delete the endpoint as soon as it sees the verdict: the event is its own.
    std::shared_ptr<platform::Event> given = endpoint->m_verdictGiven;
    given->Set();
}

void RemoteDeviceSessionThread(void* argument) {
    auto& endpoint = *static_cast<CNetWork_KP*>(argument);
    endpoint.m_workers.fetch_add(1);
    const std::shared_ptr<platform::Event> given = endpoint.m_verdictGiven;
    // Waits without a limit: a started endpoint must be given a verdict, or its thread and socket
    // stay.
    given->Wait();
    if (endpoint.m_remoteVerdict.load() == kMounted) {
        // The inner scope destroys the session, with its references into the endpoint, before the
        // endpoint is deleted.
        Session session(endpoint);
        session.Serve();
    }
    platform::CloseSocket(endpoint.m_socket);
    endpoint.m_workers.fetch_sub(1);
    delete &endpoint;
}
