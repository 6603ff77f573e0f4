/*
 * Opens, serves and ends endpoints of all kinds. Start chooses by kind what to listen on, connect
 * to or start a thread for; Send and Receive move the bytes; AwaitServedRequests holds back until
 * requests in flight are done. Who serves the endpoint decides how it waits: a thread may block,
 * while the device loop is told to come back later. Receive needs the handler that
 * AttachTextHandler sets.
 */
#include "connections/net_endpoint.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include "connections/block_framing.h"
#include "connections/connection_tables.h"
#include "connections/device_loop.h"
#include "connections/net_device_session.h"
#include "connections/remote_device_session.h"
#include "connections/remote_device_watch.h"
#include "connections/sessions.h"
#include "core/log.h"
#include "platform/cell_wait.h"
#include "platform/environment.h"
#include "platform/thread_check.h"
#include "platform/thread_start.h"

namespace {

// Sockets need no library start on this platform; the count is kept for what it tells.
std::atomic<int> g_endpointCount{0};

// Copies at most 16 characters into the zeroed 18-byte field, so it stays terminated; a dotted
// IPv4 address needs 15 at most. A null address leaves it empty.
void CopyAddress(char (&field)[18], const char* address) {
    std::memset(field, 0, sizeof field);
    if (address == nullptr) return;
    std::size_t n = std::strlen(address);
    if (n > 16) n = 16;
    std::memcpy(field, address, n);
}

}  // namespace

int GetEndpointCount() { return g_endpointCount.load(); }

CNetWork_KP::CNetWork_KP() { g_endpointCount.fetch_add(1); }

// Asks the workers to stop and polls until they have left. A worker that deletes its own endpoint
// must lower m_workers first, or this loop would not end.
CNetWork_KP::~CNetWork_KP() {
    m_stop.store(1);
    while (m_workers.load() > 0) {
        std::this_thread::sleep_for(
            std::chrono::milliseconds(platform::CurrentEnvironment()->endpoints.destructorPollMs));
    }
    g_endpointCount.fetch_sub(1);
}

bool CNetWork_KP::Start(std::int32_t peerId, std::int32_t kind, const char* address, std::int32_t port) {
    m_kind = kind;
    m_port = port;
    std::memset(m_ip, 0, sizeof m_ip);
    switch (kind) {
        case WebClientListener:
            return ListenWebClients();
        case NetDeviceListener:
            return ListenNetDevices();
        case KT310Listener:
            return ListenKT310Devices();
        case StbListener:
            return ListenStbDevices();
        case WebClientSession:
        case NetDeviceSession:
            // The session kinds serve a connection that already exists: m_socket must be set
            // before Start.
            if (m_socket == platform::kInvalidSocket) return false;
            if (kind == NetDeviceSession && !m_pendingBlock) {
                m_pendingBlock = std::make_unique<char[]>(kEndpointBufferBytes);
            }
            // A thread that cannot be created serves nobody: the caller closes the connection
            // and frees its number.
            return platform::StartDetachedThread(
                kind == WebClientSession ? WebClientSessionThread : NetDeviceSessionThread, this);
        case KT310Session:
        case StbSession:
            // The device loop accepts and serves these itself (connections/device_loop.h).
            return false;
        case RemoteDeviceSession: {
            CopyAddress(m_ip, address);
            m_peerId = peerId;
            // A failed connect does not stop the start: the thread runs either way and the result
            // is only returned. A false return therefore has two meanings, told apart by
            // m_serving.
            const bool connected = Connect();
            // Created before the thread starts, so that the thread finds it in place.
            m_verdictGiven = std::make_shared<platform::Event>(true, false);
            m_serving = platform::StartDetachedThread(RemoteDeviceSessionThread, this);
            if (!m_serving) {
                WriteLog("ZolServer(网络端点) 远程网络设备连接线程创建失败,IP地址：%s...", m_ip);
                platform::CloseSocket(m_socket);
                return false;
            }
            return connected;
        }
        case RemoteDeviceWatch: {
            CopyAddress(m_ip, address);
            m_peerId = peerId;
            if (!m_watchStop) m_watchStop = std::make_shared<RemoteDeviceWatchStop>();
            if (!m_watchBuffer) m_watchBuffer = std::make_unique<char[]>(kWatchReceiveBytes + 1);
            // A reference of its own, because Ended() is called after delete this, when the member
            // is gone.
            const std::shared_ptr<RemoteDeviceWatchStop> stop = m_watchStop;
            const bool connected = stop->ok() && Connect();
            // From a started thread on, the endpoint is the thread's; one that no thread serves
            // ends here, as its thread would have ended it.
            if (!stop->ok() || !platform::StartDetachedThread(RemoteDeviceWatchThread, this)) {
                WriteLog("ZolServer(网络端点) 远程设备守护连接线程创建失败,IP地址：%s...", m_ip);
                platform::CloseSocket(m_socket);
                delete this;
                stop->Ended();
                return false;
            }
            // Only the local is read here, since the thread may already have deleted the endpoint.
            // After false the caller cannot tell a failed connect from an ended endpoint, so it
            // must not touch the endpoint in either case.
            return connected;
        }
        default:
            return false;
    }
}

// Leaves m_socket connected, with keep-alive on and non-blocking, or invalid when it returns
// false. Without a stop object the descriptor passed is -1.
bool CNetWork_KP::Connect() {
    // A watch that is stopped does not wait for its connect.
    m_socket = platform::ConnectWithTimeout(m_ip, static_cast<std::uint16_t>(m_port),
                                            platform::CurrentEnvironment()->remoteDevices.connectTimeoutMs,
                                            m_watchStop ? m_watchStop->Descriptor() : -1);
    if (m_socket == platform::kInvalidSocket) return false;
    EnableTcpKeepAlive(m_socket);
    // The thread's receives and block assembly take what is there without waiting.
    platform::SetNonBlocking(m_socket, true);
    const std::string series = RemoteSeriesWord(*this);
    if (series.empty()) {
        WriteLog("ZolServer 服务器与其他网络设备(端口号:%d)连接成功...", m_port);
    } else {
        WriteLog(("ZolServer 服务器与网络设备" + series + "系列(端口号:%d)连接成功...").c_str(), m_port);
    }
    return true;
}

// A missing socket is reported with errno set to EBADF, and a length of zero or less counts as
// sent. Kinds that HasOutput names go through m_output, the rest straight to the socket.
platform::SendResult CNetWork_KP::Send(const char* bytes, int length) {
    if (m_socket == platform::kInvalidSocket) {
        errno = EBADF;
        return platform::SendResult::kNoSocket;
    }
    if (length <= 0) return platform::SendResult::kSent;
    if (HasOutput()) return m_output.Send(m_socket, bytes, static_cast<std::size_t>(length));
    return platform::SendAll(m_socket, bytes, static_cast<std::size_t>(length)) < 0
               ? platform::SendResult::kFailed
               : platform::SendResult::kSent;
}

namespace {

// The count of a KT310-listener or set-top-box session's requests in flight; null for others.
platform::AtomicCell<std::uint32_t>* InFlightOf(const CNetWork_KP& endpoint) {
    // Holds is asked first, so At is reached only with a number the table accepts.
    if (endpoint.m_kind == KT310Session && g_kt310Connections.Holds(endpoint.m_kt310No)) {
        return &g_kt310Connections.At(endpoint.m_kt310No).requestsInFlight;
    }
    if (endpoint.m_kind == StbSession && g_stbConnections.Holds(endpoint.m_stbNo)) {
        return &g_stbConnections.At(endpoint.m_stbNo).requestsInFlight;
    }
    return nullptr;
}

}  // namespace

bool CNetWork_KP::HasRequestsInFlight() {
    platform::AtomicCell<std::uint32_t>* inFlight = InFlightOf(*this);
    return inFlight != nullptr && inFlight->load() != 0;
}

// Returns kServed at once for kinds without a count. Otherwise a thread waits here until the count
// is zero, the peer is gone or a stop is asked for.
RequestsServed CNetWork_KP::AwaitServedRequests() {
    platform::AtomicCell<std::uint32_t>* inFlight = InFlightOf(*this);
    if (inFlight == nullptr) return RequestsServed::kServed;
    // The loop learns of a departed peer from its own events.
    if (m_servedBy == ServedBy::kLoop) {
        platform::CheckServingThread(m_loopThread, "CNetWork_KP::AwaitServedRequests");
        // The loop must not block, so it gets kLater, even with nothing in flight, while a
        // hold-off or a high main-thread queue lasts.
        return inFlight->load() == 0 && !LoopMustWait() ? RequestsServed::kServed : RequestsServed::kLater;
    }
    for (;;) {
        if (m_departed.load() != 0) return RequestsServed::kGone;
        int error = 0;
        // The peer is checked before the count, so a departed one is reported as gone even when no
        // request is left.
        if (platform::ConnectionGone(m_socket, error)) {
            // Stored before m_departed, so that whoever sees the flag finds the error already
            // there.
            m_departedError.store(error);
            m_departed.store(1);
            return RequestsServed::kGone;
        }
        const std::uint32_t queued = inFlight->load();
        if (queued == 0) return RequestsServed::kServed;
        if (m_stop.load() != 0) return RequestsServed::kGone;
        // Waits only while the count is still the one just read, so a change in between is not
        // slept through. The time limit brings the loop back to check the peer and m_stop.
        platform::WaitWhileCellHolds(*inFlight, queued,
                                     platform::CurrentEnvironment()->deviceSessions.eventWaitMs);
    }
}

bool CNetWork_KP::LoopMustWait() const {
    return m_servedBy == ServedBy::kLoop && (HeldOff() || MainThreadQueueHigh());
}

void CNetWork_KP::HoldOff(int ms) {
    if (m_servedBy == ServedBy::kThread) {
        ReplySink::HoldOff(ms);
        return;
    }
    platform::CheckServingThread(m_loopThread, "CNetWork_KP::HoldOff");
    // Records a time instead of sleeping, as the loop has other connections to serve. A new call
    // replaces the earlier time, it does not add to it; zero or less changes nothing.
    if (ms > 0) m_holdOffUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}

bool CNetWork_KP::HasOutput() const {
    return m_kind == WebClientSession || m_kind == KT310Session || m_kind == StbSession;
}

// Does one receive and runs what came. False stands for a closed or failed socket, a missing
// handler or the handler's own refusal; in the first two cases lineEnded is left untouched.
bool CNetWork_KP::Receive(bool* lineEnded) {
    std::vector<char> buffer(kEndpointBufferBytes + 1, '\0');
    long n = platform::ReceiveSome(m_socket, buffer.data(), kEndpointBufferBytes);
    if (n <= 0) return false;
    buffer[static_cast<std::size_t>(n)] = '\0';
    if (m_cmd == nullptr) return false;
    // Worked out before parsing, which may change the pending line. A CR LF pair counts even when
    // split: "abc\r" pending and "\n" arriving end a line.
    if (lineEnded != nullptr) {
        const std::string_view bytes(buffer.data(), static_cast<std::size_t>(n));
        const std::string& pending = m_cmd->PendingLine();
        *lineEnded = bytes.find("\r\n") != std::string_view::npos ||
                     (!pending.empty() && pending.back() == '\r' && bytes.front() == '\n');
    }
    m_cmd->SetWebClientNumber(m_webClientNo);
    return m_cmd->ParseAndExecute(static_cast<int>(n), buffer.data());
}

// On false the endpoint is left with a null m_cmd, and Receive would then drop what it reads.
bool AttachTextHandler(CNetWork_KP& endpoint) {
    endpoint.m_cmd = NewSessionTextHandler(endpoint);
    if (endpoint.m_cmd != nullptr) return true;
    WriteLog("ZolServer(网络端点) 连接类型(%d)的命令解释器不可用...", endpoint.m_kind);
    return false;
}
