// One TCP endpoint of the service: a listener, an accepted connection or an outgoing connection,
// told apart by its kind. Owned by the one thread that serves it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "connections/connection_output.h"
#include "connections/session_text_handler.h"
#include "platform/socket.h"
#include "platform/sync.h"
#include "platform/thread_queue.h"

enum NetEndpointKind : std::int32_t {
    WebClientListener = 1,
    NetDeviceListener = 2,
    KT310Listener = 3,
    StbListener = 4,
    WebClientSession = 5,
    NetDeviceSession = 6,
    KT310Session = 7,
    StbSession = 8,
    RemoteDeviceWatch = 9,
    RemoteDeviceSession = 10,
};

enum NetDeviceSeries : std::int32_t {
    SeriesOther = 0,
    SeriesNbSeven = 1,
    SeriesGw640 = 2,
    SeriesGt55 = 3,
    SeriesStb = 7,
};

constexpr int kEndpointBufferBytes = 40960;

// Who serves a session's endpoint: a thread of its own, which may wait on its peer and on the
// main thread, or the device loop among many, which never waits. Set before the serving starts;
// it changes only when the loop hands a connection over to a thread, before that thread starts.
enum class ServedBy : std::uint8_t { kThread, kLoop };

class RemoteDeviceWatchStop;

class CNetWork_KP : public ReplySink {
public:
    CNetWork_KP();
    CNetWork_KP(const CNetWork_KP&) = delete;
    CNetWork_KP& operator=(const CNetWork_KP&) = delete;
    // Sets the stop flag and waits until no worker runs on the endpoint. It neither closes the
    // socket nor deletes the interpreter: the serving thread does both first.
    virtual ~CNetWork_KP();

    // For kind 10 (an endpoint made with new): connects, and starts the connection's thread
    // whatever the connect gave; the thread waits for the connect operation's verdict
    // (HandOverRemoteSession) and then owns the endpoint. The connect's result.
    // For kind 9 (made with new): connects, and starts the watch's thread whatever the connect
    // gave (connections/remote_device_watch.h), which owns the endpoint from then on, also when
    // Start returns false, and deletes it when it ends: at once when no text handler can be
    // attached, else at the stop. The caller keeps m_watchStop (made here when it did not set one)
    // to end the watch. The connect's result.
    bool Start(std::int32_t peerId, std::int32_t kind, const char* address, std::int32_t port);

    // Opens the outgoing connection of a kind 9 or 10 endpoint to m_ip and m_port, within the
    // environment's connect limit; false (the socket invalid) when it failed.
    bool Connect();

    // Sends all `length` bytes within a bounded wait (nothing to send counts as sent); kNoSocket
    // when the endpoint has none. A session's endpoint hands them to its output instead, behind
    // whatever waits there, and never waits itself.
    platform::SendResult Send(const char* bytes, int length) override;

    // For a KT310-listener or set-top-box session: waits on the connection's requests in flight
    // (woken by the main thread; the stop flag and the socket are looked at again every
    // eventWaitMs); kGone once the connection is gone, which m_departed then records. On the
    // device loop it never waits: kLater while requests are in flight.
    RequestsServed AwaitServedRequests() override;
    // Whether requests of the connection are on their way to or on the main thread now.
    bool HasRequestsInFlight();
    platform::Notice RequestNotice() const override {
        return m_servedBy == ServedBy::kLoop ? m_loopNotice : platform::Notice{};
    }
    void HoldOff(int ms) override;
    // On the device loop: whether a failed hand-over holds the connection still.
    bool HeldOff() const { return m_holdOffUntil > std::chrono::steady_clock::now(); }
    // On the device loop: whether the connection's next request is to wait, held off or because
    // the main thread's queue is high (MainThreadQueueHigh); never on a thread of its own.
    bool LoopMustWait() const;

    // Whether the endpoint's answers go through m_output: a session of kind 5, 7 or 8, whose
    // thread sends what waits as its socket drains.
    bool HasOutput() const;

    // One receive of a Web-client session handed to its interpreter; false when the peer closed,
    // the receive failed or the interpreter refused the text. `lineEnded`, when given, is set when
    // the receive ended a line (it held a CR LF, or the LF of one that the last receive began).
    bool Receive(bool* lineEnded = nullptr);

    // On a listener endpoint whose port is set: listen on every interface and start the kind's
    // accept thread, which owns the endpoint from then on. False when bind or listen failed.
    bool ListenWebClients();
    bool ListenNetDevices();
    bool ListenKT310Devices();
    bool ListenStbDevices();

    platform::SocketHandle m_socket = platform::kInvalidSocket;
    std::int32_t m_webClientNo = 0;
    std::int32_t m_netDeviceNo = 0;
    std::int32_t m_kt310No = 0;
    std::int32_t m_stbNo = 0;
    std::string m_netDevicePeerIp;
    std::string m_kt310PeerIp;
    std::string m_stbPeerIp;
    // Allocated for kind 6 only, when the endpoint starts: a block that a platform device sent in part.
    std::unique_ptr<char[]> m_pendingBlock;
    // How many bytes of m_pendingBlock wait for the next receive (they may hold NUL bytes).
    int m_pendingBytes = 0;
    std::atomic<std::uint8_t> m_stop{0};
    // 1 once AwaitServedRequests found the connection gone; the session then ends.
    std::atomic<std::uint8_t> m_departed{0};
    // The connection's pending socket error when it was found gone.
    std::atomic<std::int32_t> m_departedError{0};
    std::atomic<std::int32_t> m_workers{0};
    std::int32_t m_kind = 0;
    std::int32_t m_port = 0;
    char m_ip[18] = {};
    std::int32_t m_peerId = 0;
    std::int32_t m_typeCode = 0;
    std::int32_t m_netport = 0;
    std::int32_t m_series = 0;
    // The command interpreter of a session (connections/session_text_handler.h); owned by the
    // serving thread.
    SessionTextHandler* m_cmd = nullptr;
    // Kind 9: set when the next receive is to be logged alone, without running it; the watch then
    // marks that it did so.
    std::uint8_t m_watchLogged = 0;
    std::uint8_t m_watchLogNext = 0;
    // Allocated for kind 9 only, when the endpoint starts: one receive and its terminator.
    std::unique_ptr<char[]> m_watchBuffer;
    // Kind 9: how the watch is ended, shared by its thread and its starter.
    std::shared_ptr<RemoteDeviceWatchStop> m_watchStop;
    // Kind 10: whether a thread serves the endpoint, and the connect operation's verdict, which
    // the thread waits for (connections/remote_device_session.h).
    bool m_serving = false;
    std::atomic<std::int32_t> m_remoteVerdict{0};
    std::shared_ptr<platform::Event> m_verdictGiven;
    // Kind 10: the NETPORT link the connect made for it (LinkNetport); the session gives up only
    // that link, never one a newer device made on the number.
    std::uint64_t m_netportLink = 0;
    // The answers of a session on their way to its socket, from its own thread and from any other
    // that answers it through its kind's socket table.
    ConnectionOutput m_output;
    ServedBy m_servedBy = ServedBy::kThread;
    // While the device loop serves the connection (connections/device_loop.h): the loop's thread,
    // the only one that touches the connection's state then; what tells the loop to look at it
    // again; and until when a failed hand-over holds it.
    platform::ThreadId m_loopThread = 0;
    platform::Notice m_loopNotice;
    std::chrono::steady_clock::time_point m_holdOffUntil{};
};

// Gives a session's endpoint its text handler, which answers on the endpoint. False, with its log
// line, when none can be made: the session then ends without serving.
bool AttachTextHandler(CNetWork_KP& endpoint);

// Number of live endpoints.
int GetEndpointCount();
