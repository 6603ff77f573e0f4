/*
 * Pings a requested host on a background thread and, when it answers, asks the device there for
 * its identity. RequestPing stores the host and requester in globals and wakes the thread, which
 * copies them, runs PingAndIdentify and posts the result to the main thread. The echo is built and
 * matched by hand, with one 16-bit counter tying a reply to its request.
 */
#include "connections/ping_thread.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "connections/kt150_control_client.h"
#include "core/main_thread.h"
#include "core/request_codes_and_replies.h"
#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/thread_queue.h"

// Guards the two globals below, so that a host is read together with its own requester.
std::mutex g_pingRequestLock;
std::u16string g_pingHost;
std::int32_t g_pingRequester = 0;

namespace {

constexpr int kAnswerWindowMs = 1000;
constexpr std::size_t kHostLimit = 29;
constexpr std::size_t kResultLimit = 197;

// Shared by all callers of NextIcmpCounter, so pings running side by side get different numbers.
std::atomic<std::uint32_t> g_icmpCounter{1};

class PingThread {
public:
    PingThread() : thread_([this] { Run(); }) {}
    ~PingThread() {
        {
            // Setting the flag under the mutex keeps the wake-up from falling between the thread's
            // check of its condition and its sleep.
            std::lock_guard<std::mutex> hold(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    // Triggers do not queue up: several during one ping lead to a single further round, which
    // reads the newest request.
    void Trigger() {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            triggered_ = true;
        }
        changed_.notify_all();
    }

private:
    void Run() {
        for (;;) {
            {
                std::unique_lock<std::mutex> hold(mutex_);
                changed_.wait(hold, [this] { return stop_ || triggered_; });
                if (stop_) return;
                // Cleared before the request is copied, so a request stored after the copy still
                // brings another round.
                triggered_ = false;
            }
            std::u16string host;
            std::int32_t requester;
            {
                std::lock_guard<std::mutex> hold(g_pingRequestLock);
                host = g_pingHost;
                requester = g_pingRequester;
            }
            if (requester <= 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            std::string result;
            const std::string narrow(platform::CutGbk(platform::Utf16ToGbkLossy(host), kHostLimit));
            // On false no message is posted, so the requester hears nothing of this round.
            if (!PingAndIdentify(narrow, result)) continue;
            platform::PostThreadMessage(g_mainThreadId.load(), WM_ZOL_PING_RESULT, 0,
                                        static_cast<std::uint64_t>(requester), std::move(result));
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool stop_ = false;
    bool triggered_ = false;
    // Declared last because members are built in order: Run uses the mutex, the condition and both
    // flags as soon as the thread starts.
    std::thread thread_;
};

PingThread& ThePingThread() {
    // The thread starts at the first trigger and is stopped and joined when the process's static
    // objects are destroyed.
    static PingThread thread;
    return thread;
}

// An ICMP socket and whether the kernel hands it whole IP datagrams (raw) or ICMP messages only.
struct IcmpSocket {
    int fd = -1;
    bool raw = false;
    ~IcmpSocket() {
        if (fd >= 0) ::close(fd);
    }
};

// Tries the datagram kind first and falls back to a raw socket, which usually needs higher rights.
// The caller's IcmpSocket closes the descriptor on every path.
bool OpenIcmpSocket(IcmpSocket& s, std::uint16_t identifier) {
    s.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (s.fd >= 0) {
        // The kernel puts the bound "port" into the identifier field as it lies in memory.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        // Low byte first, as BuildIcmpEcho writes it: 0x1234 becomes the bytes 34 12 on any host.
        const std::uint8_t le[2] = {static_cast<std::uint8_t>(identifier),
                                    static_cast<std::uint8_t>(identifier >> 8)};
        std::memcpy(&local.sin_port, le, 2);
        // A taken identifier leaves the kernel's own choice; the kernel matches replies either way.
        ::bind(s.fd, reinterpret_cast<const sockaddr*>(&local), sizeof local);
        return true;
    }
    s.fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    s.raw = true;
    return s.fd >= 0;
}

bool Resolve(const std::string& host, sockaddr_in& address) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
    // The hints ask for AF_INET, so the first result is a sockaddr_in and fits.
    std::memcpy(&address, found->ai_addr, sizeof address);
    ::freeaddrinfo(found);
    return true;
}

}  // namespace

bool IsEchoReplyFor(const std::uint8_t* bytes, std::size_t length, bool raw, std::uint16_t counter) {
    std::size_t at = 0;
    if (raw) {
        if (length < 20) return false;
        // The low half of the first byte is the IP header's length in 4-byte words: 0x45 gives 5 *
        // 4 = 20, where the ICMP message begins.
        at = static_cast<std::size_t>(bytes[0] & 0x0F) * 4;
    }
    // The ICMP header takes 8 bytes, and the fields read below lie within it.
    if (length < at + 8) return false;
    const std::uint8_t* icmp = bytes + at;
    const std::uint16_t identifier = static_cast<std::uint16_t>(icmp[4] | (icmp[5] << 8));
    const std::uint16_t sequence = static_cast<std::uint16_t>(icmp[6] | (icmp[7] << 8));
    // A datagram socket's identifier is the kernel's, and the kernel matched it already.
    return icmp[0] == 0 && icmp[1] == 0 && sequence == counter && (!raw || identifier == counter);
}

namespace {

enum class Answer { kReply, kNone, kFailed };

// Reads past everything but our reply from the target, until the window ends.
Answer AwaitReply(const IcmpSocket& s, const sockaddr_in& target, std::uint16_t counter) {
    // One deadline covers all rounds, so foreign packets cannot stretch the wait: after a stray
    // one at 300 ms, the next poll waits at most 700 ms.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerWindowMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return Answer::kNone;
        pollfd p{s.fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return Answer::kFailed;
        }
        if (ready == 0) return Answer::kNone;
        std::uint8_t buffer[1500];
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n =
            ::recvfrom(s.fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return Answer::kFailed;
        }
        // A raw socket also receives other hosts' ICMP traffic, so both the sender and the message
        // must match.
        if (from.sin_addr.s_addr == target.sin_addr.s_addr &&
            IsEchoReplyFor(buffer, static_cast<std::size_t>(n), s.raw, counter))
            return Answer::kReply;
    }
}

}  // namespace

// The low 16 bits of the counter go into both identifier and sequence, low byte first, which is
// how IsEchoReplyFor reads them back. The tick follows from byte 9, then 32 filler bytes from 0x20
// to 0x3F.
std::array<std::uint8_t, kIcmpEchoLength> BuildIcmpEcho(std::uint32_t counter, std::uint32_t tick) {
    std::array<std::uint8_t, kIcmpEchoLength> e{};
    e[0] = 8;
    e[4] = static_cast<std::uint8_t>(counter), e[5] = static_cast<std::uint8_t>(counter >> 8);
    e[6] = e[4], e[7] = e[5];
    for (int i = 0; i < 4; ++i) e[9 + i] = static_cast<std::uint8_t>(tick >> (8 * i));
    for (int i = 0; i < 32; ++i) e[13 + i] = static_cast<std::uint8_t>(0x20 + i);
    std::uint32_t sum = 0;
    // Sums while the checksum bytes are still zero. The words are read and the result is stored
    // low byte first, which gives the right bytes on any host.
    for (std::size_t i = 0; i + 1 < kIcmpEchoLength; i += 2) sum += e[i] | (e[i + 1] << 8);
    // Relies on an odd kIcmpEchoLength: the pairs leave the last byte over, and it counts as if a
    // zero followed.
    sum += e[kIcmpEchoLength - 1];
    // Folds the carries back in. The second fold is for a carry made by the first: 0x1FFFF becomes
    // 0x10000, then 1.
    sum = (sum >> 16) + (sum & 0xFFFF);
    sum = (sum >> 16) + (sum & 0xFFFF);
    const std::uint16_t checksum = static_cast<std::uint16_t>(~sum);
    e[2] = static_cast<std::uint8_t>(checksum), e[3] = static_cast<std::uint8_t>(checksum >> 8);
    return e;
}

std::uint32_t NextIcmpCounter() { return g_icmpCounter.fetch_add(1); }

// False means that no verdict was reached, for want of a socket, an address or a working receive.
// A silent host is a verdict: true, with kReplyErr4 as the result.
bool PingAndIdentify(const std::string& host, std::string& result) {
    // The cast wraps, so counter 65537 is sent as 1.
    const std::uint16_t counter = static_cast<std::uint16_t>(NextIcmpCounter());
    IcmpSocket s;
    if (!OpenIcmpSocket(s, counter)) return false;
    sockaddr_in target{};
    if (!Resolve(host, target)) return false;
    const auto echo = BuildIcmpEcho(counter, platform::GetTickCount());
    const Answer answer =
        ::sendto(s.fd, echo.data(), echo.size(), 0, reinterpret_cast<const sockaddr*>(&target),
                 sizeof target) == static_cast<ssize_t>(echo.size())
            ? AwaitReply(s, target, counter)
            : Answer::kNone;
    if (answer == Answer::kFailed) return false;
    if (answer == Answer::kNone) {
        result = kReplyErr4;
        return true;
    }
    // Remains the result when the host answers the ping but SetDeviceEcho fails.
    std::string identity = "0";
    if (SetDeviceEcho(host, false)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        identity = QueryDeviceIdentity(host);
    }
    // The cut comes before the line end is added, so the line end is always kept.
    result = std::string(platform::CutGbk(identity, kResultLimit)) + "\r\n";
    return true;
}

void TriggerPing() { ThePingThread().Trigger(); }

void RequestPing(const std::u16string& host, std::int32_t requester) {
    {
        // The request must be in place before the trigger, and the lock is released first so that
        // the woken thread can take it. There is room for one request: a newer one replaces one
        // not yet copied.
        std::lock_guard<std::mutex> hold(g_pingRequestLock);
        g_pingHost = host;
        g_pingRequester = requester;
    }
    TriggerPing();
}
