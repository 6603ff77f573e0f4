// POSIX TCP sockets in place of Winsock: sends that never raise SIGPIPE and send every byte or fail
// within a bounded wait, listeners that survive TIME_WAIT, poll()-based event selection and
// outgoing connects with a time limit.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

using SocketHandle = int;
constexpr SocketHandle kInvalidSocket = -1;

// Upper bound of one SendAll when the peer stops reading.
constexpr int kDefaultSendTimeoutMs = 20000;
// Upper bound of an outgoing connect (the kernel default would be about two minutes).
constexpr int kDefaultConnectTimeoutMs = 20000;

// What a send of a whole message came to.
enum class SendResult {
    kSent,      // every byte went out
    kFailed,    // errno says why
    kNoSocket,  // there was no socket to send on (errno EBADF)
};

// Sends all `length` bytes (MSG_NOSIGNAL), waiting for room while the socket is full, at most
// `timeoutMs` in all. Returns `length`, or -1 with errno set (ETIMEDOUT when the wait ran out).
long SendAll(SocketHandle socket, const void* bytes, std::size_t length,
             int timeoutMs = kDefaultSendTimeoutMs);

// Sends what the socket takes at once of `length` bytes (MSG_NOSIGNAL), never waiting: the count
// taken (0 when the socket is full), or -1 with errno set.
long SendSome(SocketHandle socket, const void* bytes, std::size_t length);

// One receive of at most `capacity` bytes, retried on EINTR: >0 bytes, 0 peer closed, -1 error.
// `dontWait` makes an empty socket report -1 with EAGAIN instead of blocking.
long ReceiveSome(SocketHandle socket, void* destination, std::size_t capacity, bool dontWait = false);

// The listen backlog asked for: the kernel cuts it to net.core.somaxconn, so a host that takes
// reconnect storms of many thousands raises that setting, and the service follows.
constexpr int kListenBacklog = 65535;

// A TCP listener bound to `ipv4` ("0.0.0.0" for every interface) and `port` (0 picks a free one),
// with SO_REUSEADDR and the listen backlog kListenBacklog. kInvalidSocket on failure.
SocketHandle OpenListener(const char* ipv4, std::uint16_t port);

// The local port of a bound socket; 0 on failure.
std::uint16_t GetLocalPort(SocketHandle socket);

// Accepts one connection; the peer's dotted IPv4 address goes to `peerIp` when given.
SocketHandle AcceptConnection(SocketHandle listener, std::string* peerIp);

// Connects to a dotted IPv4 address within `timeoutMs`; the socket it returns is blocking.
// kInvalidSocket on a bad address, refusal or time-out. A readable `wake` descriptor (a
// PollableEvent's, platform/sync.h) ends the wait at once, as a time-out.
SocketHandle ConnectWithTimeout(const char* ipv4, std::uint16_t port,
                                int timeoutMs = kDefaultConnectTimeoutMs, int wake = -1);

bool SetNonBlocking(SocketHandle socket, bool nonBlocking);

// SO_KEEPALIVE with the first probe after `idleMs` and probes every `intervalMs`.
bool SetKeepAlive(SocketHandle socket, int idleMs, int intervalMs);

// Ends both directions, waking any thread that waits on the socket; the descriptor stays open.
void ShutdownSocket(SocketHandle socket);

// Without waiting: whether the connection can carry nothing more either way (the peer reset it,
// or both directions are shut down), whatever may still be queued to read; `error` is the
// socket's pending error (0 when none). A peer that only stopped sending is not gone.
bool ConnectionGone(SocketHandle socket, int& error);

// Closes the descriptor and sets it to kInvalidSocket.
void CloseSocket(SocketHandle& socket);

// What one wait on a socket found, in the manner of event selection.
enum class SocketEvent {
    kTimeout,  // nothing within the time-out (an invalid socket always times out)
    kAccept,   // a listener has a connection waiting
    kRead,     // data can be read
    kClose,    // the peer closed the connection or it failed; `error` holds the errno (0 for a close)
    kFailed,   // the wait itself failed
};

struct SocketEventResult {
    SocketEvent event = SocketEvent::kTimeout;
    int error = 0;
    // Asked for with `wantWrite`: the socket can take more bytes (whatever `event` says).
    bool writable = false;
    // The wait was ended by a wake or a signal: no event of the socket's.
    bool CutShort() const { return event == SocketEvent::kFailed && error == EINTR; }
};

// Waits at most `timeoutMs` (negative: without limit) for the next event on one socket; with
// `wantWrite` (connections only) also for room to send, which ends the wait without an event of
// its own but with `writable` set. A readable `wake` descriptor ends the wait at once, as a
// time-out: the caller looks at what woke it.
SocketEventResult WaitSocketEvent(SocketHandle socket, bool isListener, int timeoutMs, bool wantWrite = false,
                                  int wake = -1);

// A thread that waits on a socket can be woken by another thread without a descriptor of its own:
// the wake is a signal that the thread holds back everywhere but in WaitSocketEventOrWake, so it
// interrupts no other call, and one sent before that wait begins ends it at once.
struct WakeableThread {
    unsigned long handle = 0;
    int processId = 0;
    int kernelId = 0;
};

// Makes the calling thread wakeable and names it for WakeThread.
WakeableThread PrepareWakeableThread();
// Only for a thread that is still running: once it has ended its handle may name another.
void WakeThread(WakeableThread thread);
bool IsCurrentThread(WakeableThread thread);

// As WaitSocketEvent on a connection, for a thread made wakeable; a wake ends the wait as kFailed
// with EINTR, as a signal does.
SocketEventResult WaitSocketEventOrWake(SocketHandle socket, int timeoutMs, bool wantWrite);

// True when at least one interface other than loopback is up and running with an address.
bool IsNetworkInterfaceUp();

}  // namespace platform
