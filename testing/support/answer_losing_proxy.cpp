/*
 * Relays TCP connections through one background thread: Run accepts each client on loopback, opens
 * a matching upstream connection, and moves bytes between the two in a single poll loop. Arm
 * leaves a text and a kind of loss under lock_; the loop takes them once, when a client's bytes
 * contain the text, and applies the loss to that connection alone. The thread starts only after
 * both the listener and the eventfd exist. The destructor writes the eventfd to end the loop,
 * joins the thread, and only then closes the descriptors that the loop polls.
 */
#include "answer_losing_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace testing_support {

namespace {

// How long the server may take to begin the answer of the statement whose answer is lost.
constexpr int kAnswerWaitMs = 10000;

int ConnectTo(const std::string& host, unsigned port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    // inet_pton reads numeric addresses only and looks up no names, so "localhost" is mapped by
    // hand and another host name ends in -1.
    const std::string ip = host == "localhost" ? "127.0.0.1" : host;
    if (inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1) return -1;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool SendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed peer into an error instead of a SIGPIPE that would end the test process.
        const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

struct Relay {
    int client = -1;
    int server = -1;
    std::string tail;       // the last client bytes, for a text split over two reads
    bool withheld = false;  // the server's bytes are read and dropped
    bool silent = false;    // the client's bytes too, and its side outlives the server's
};

// Sets both ends to -1, which is the mark by which Run drops a finished relay and which makes a
// second call harmless.
void CloseRelay(Relay& r) {
    if (r.client >= 0) close(r.client);
    if (r.server >= 0) close(r.server);
    r.client = r.server = -1;
}

}  // namespace

AnswerLosingProxy::AnswerLosingProxy(const std::string& upstreamHost, unsigned upstreamPort)
    : upstreamHost_(upstreamHost), upstreamPort_(upstreamPort) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays 0, so the system picks a free one and getsockname reads it back for port().
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (listener_ >= 0) close(listener_);
        listener_ = -1;
        return;
    }
    port_ = ntohs(address.sin_port);
    wake_ = eventfd(0, EFD_CLOEXEC);
    if (wake_ < 0) return;
    thread_ = std::thread([this] { Run(); });
}

AnswerLosingProxy::~AnswerLosingProxy() {
    if (thread_.joinable()) {
        // A nonzero eventfd counter makes wake_ readable, which gets Run out of a poll that has no
        // timeout.
        const std::uint64_t one = 1;
        (void)!write(wake_, &one, sizeof one);
        thread_.join();
    }
    if (wake_ >= 0) close(wake_);
    if (listener_ >= 0) close(listener_);
}

void AnswerLosingProxy::Arm(const std::string& text, Loss loss) {
    std::lock_guard<std::mutex> hold(lock_);
    armed_ = text;
    loss_ = loss;
}

bool AnswerLosingProxy::TakeArmedIf(const std::string& seen, Loss& loss) {
    std::lock_guard<std::mutex> hold(lock_);
    // An empty armed_ means nothing is armed. It is tested first because find would match an empty
    // text in whatever bytes arrive.
    if (armed_.empty() || seen.find(armed_) == std::string::npos) return false;
    armed_.clear();
    loss = loss_;
    return true;
}

void AnswerLosingProxy::Run() {
    std::vector<Relay> relays;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        // Rebuilt each round: entry 0 is the wake-up, 1 the listener, and relay i has 2 + 2i for
        // its client and 3 + 2i for its server. poll skips a descriptor of -1, so a half-closed
        // silent relay keeps its two places.
        std::vector<pollfd> fds{{wake_, POLLIN, 0}, {listener_, POLLIN, 0}};
        for (const Relay& r : relays) {
            fds.push_back({r.client, POLLIN, 0});
            fds.push_back({r.server, POLLIN, 0});
        }
        if (poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds[0].revents != 0) break;
        if (fds[1].revents & POLLIN) {
            Relay r;
            r.client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (r.client >= 0) {
                r.server = ConnectTo(upstreamHost_, upstreamPort_);
                if (r.server < 0) {
                    CloseRelay(r);
                } else {
                    relays.push_back(r);
                }
            }
        }
        // A relay accepted in this round has no poll entries yet. With one older relay fds holds 4
        // entries, so i = 1 would need index 5 and waits for the next round.
        for (std::size_t i = 0; i < relays.size() && 2 + 2 * i + 1 < fds.size(); ++i) {
            Relay& r = relays[i];
            const pollfd& fromClient = fds[2 + 2 * i];
            const pollfd& fromServer = fds[2 + 2 * i + 1];
            if (fromClient.revents != 0) {
                const ssize_t got = recv(r.client, buffer.data(), buffer.size(), 0);
                if (got <= 0 && r.silent) {
                    // Its end does not reach the server either.
                    close(r.client);
                    r.client = -1;
                    continue;
                }
                if (got <= 0) {
                    CloseRelay(r);
                    continue;
                }
                // Joined with the tail, a text that arrives as "COM" and then "MIT" is still found
                // as "COMMIT".
                const std::string seen = r.tail + std::string(buffer.data(), static_cast<std::size_t>(got));
                Loss loss = Loss::kClose;
                // A silent relay does not look at the armed text, so that text stays armed for
                // another connection.
                const bool armed = !r.silent && TakeArmedIf(seen, loss);
                if (armed && loss == Loss::kSilence) {
                    ++lost_;
                    r.silent = true;
                }
                if (r.silent) continue;
                if (!SendAll(r.server, buffer.data(), static_cast<std::size_t>(got))) {
                    CloseRelay(r);
                    continue;
                }
                if (armed) {
                    // The statement is with the server: wait for its answer to begin, then lose it.
                    pollfd answer{r.server, POLLIN, 0};
                    (void)poll(&answer, 1, kAnswerWaitMs);
                    // Only the first sign of an answer was polled for, with nothing read. The
                    // result of that wait is ignored, so after 10 seconds without an answer the
                    // loss is carried out and counted all the same.
                    ++lost_;
                    if (loss == Loss::kClose) {
                        CloseRelay(r);
                        continue;
                    }
                    // From here on the client's bytes still reach the server, but what the server
                    // sends back is read and dropped.
                    r.withheld = true;
                }
                // Keeps at most 256 bytes: of 300 seen, the substring starts at 44.
                r.tail = seen.substr(seen.size() > 256 ? seen.size() - 256 : 0);
            }
            if (fromServer.revents != 0) {
                const ssize_t got = recv(r.server, buffer.data(), buffer.size(), 0);
                if (got <= 0 && r.silent) {
                    close(r.server);
                    r.server = -1;
                } else if (got <= 0 || (!r.withheld && !r.silent &&
                                        !SendAll(r.client, buffer.data(), static_cast<std::size_t>(got)))) {
                    CloseRelay(r);
                }
            }
        }
        // Done after the loop, since erasing inside it would shift the relays away from their poll
        // entries.
        std::erase_if(relays, [](const Relay& r) { return r.client < 0 && r.server < 0; });
    }
    for (Relay& r : relays) CloseRelay(r);
}

}  // namespace testing_support
