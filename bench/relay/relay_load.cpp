// Load generator and TCP targets for the relay benchmark: blocking POSIX sockets and a thread per
// connection (two for a stream that is written and read at once), so that the figures are the
// relay's and not a scripting client's. Every client mode speaks either WebSocket ("ws": the
// opening handshake, then masked binary frames; the relay's frames are taken apart and their
// payload counted) or plain bytes ("raw", for the forwarder that stands for the floor).
//   relay_load serve                     echo, sink, source and sink-count ports on 127.0.0.1;
//                                        prints "echo sink source count", runs until killed. The
//                                        source sends until its peer goes
//   relay_load rtt P PORT PATH COUNT     64-byte round trips on one connection; p50 and p99 in µs
//   relay_load rtts COUNT P PORT PATH [P PORT PATH]...
//                                        the same through several relays in turn, one connection
//                                        each; a list of their p50 and p99
//   relay_load echo P PORT PATH CONNS SIZE BYTES SECONDS
//                                        CONNS connections, each writing BYTES in SIZE messages
//                                        while reading the echo back; aggregate and slowest rate
//   relay_load messages P PORT PATH CONNS SIZE INFLIGHT SECONDS [THREADS]
//                                        CONNS connections, each keeping INFLIGHT messages of SIZE
//                                        bytes on their way: a message sent for each echo read
//                                        back, for SECONDS, driven by THREADS epoll threads (4);
//                                        aggregate and slowest rate of the echoes, and the
//                                        machine's load average at the end
//   relay_load up P PORT PATH SIZE BYTES COUNT_PORT
//                                        one connection sends BYTES in SIZE messages; timed until
//                                        the sink has counted them all
//   relay_load down P PORT PATH BYTES    one connection reads BYTES from the source
//   relay_load handshakes P PORT PATH THREADS SECONDS
//                                        each thread in turn: connect, handshake, one 64-byte echo,
//                                        close; prints how many were done
//   relay_load hold P PORT PATH CONNS    opens CONNS connections (handshake and one echo each),
//                                        prints how many are open and keeps them until standard
//                                        input ends
// P is ws or raw; PATH is the request's resource, e.g. "/agent?target=127.0.0.1:7000&encoding=binary"
// (not used by raw). Each client mode prints one JSON line.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../loopback_socket.h"

namespace {

using bench::ConnectLoopback;
using bench::SendAll;

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

int Listen(std::uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 4096) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        std::perror("listen");
        std::exit(1);
    }
    port = ntohs(a.sin_port);
    return fd;
}

// Accepts forever, one thread per connection (small stacks: a thousand idle ones are held).
template <typename Handler>
void AcceptLoop(int listenFd, Handler handler) {
    std::thread([listenFd, handler] {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, 256 << 10);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        for (;;) {
            int c = ::accept(listenFd, nullptr, nullptr);
            if (c < 0) continue;
            int on = 1;
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            struct Job {
                int fd;
                Handler handler;
            };
            auto* job = new Job{c, handler};
            pthread_t thread;
            if (pthread_create(
                    &thread, &attr,
                    [](void* arg) -> void* {
                        auto* j = static_cast<Job*>(arg);
                        j->handler(j->fd);
                        ::close(j->fd);
                        delete j;
                        return nullptr;
                    },
                    job) != 0) {
                ::close(c);
                delete job;
            }
        }
    }).detach();
}

int Serve() {
    static std::atomic<std::uint64_t> sinkBytes{0};
    std::uint16_t echo, sink, source, count;
    int echoFd = Listen(echo), sinkFd = Listen(sink), sourceFd = Listen(source), countFd = Listen(count);
    AcceptLoop(echoFd, [](int c) {
        std::vector<std::uint8_t> buf(256 * 1024);
        for (ssize_t n; (n = ::recv(c, buf.data(), buf.size(), 0)) > 0;)
            if (!SendAll(c, buf.data(), static_cast<std::size_t>(n))) break;
    });
    AcceptLoop(sinkFd, [](int c) {
        std::vector<std::uint8_t> buf(256 * 1024);
        for (ssize_t n; (n = ::recv(c, buf.data(), buf.size(), 0)) > 0;)
            sinkBytes += static_cast<std::uint64_t>(n);
    });
    AcceptLoop(sourceFd, [](int c) {
        std::vector<std::uint8_t> chunk(64 * 1024, 7);
        while (SendAll(c, chunk.data(), chunk.size())) {
        }
    });
    AcceptLoop(countFd, [](int c) {
        std::string s = std::to_string(sinkBytes.load()) + "\n";
        SendAll(c, reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    });
    std::printf("%u %u %u %u\n", echo, sink, source, count);
    std::fflush(stdout);
    for (;;) ::pause();
}

std::uint64_t SinkCount(std::uint16_t countPort) {
    int fd = ConnectLoopback(countPort);
    if (fd < 0) return 0;
    std::string text;
    char b[64];
    for (ssize_t n; (n = ::recv(fd, b, sizeof b, 0)) > 0;) text.append(b, static_cast<std::size_t>(n));
    ::close(fd);
    return std::strtoull(text.c_str(), nullptr, 10);
}

// A client connection; with WebSocket it reads the relay's (unmasked) frames and counts their payload.
struct Client {
    explicit Client(bool webSocket, std::size_t bufferBytes = 256 * 1024) : ws(webSocket), buf(bufferBytes) {}
    Client(Client&& o) noexcept
        : ws(o.ws), fd(o.fd), buf(std::move(o.buf)), have(o.have), at(o.at), skip(o.skip), closed(o.closed) {
        o.fd = -1;
    }
    bool ws;
    int fd = -1;
    std::vector<std::uint8_t> buf;
    std::size_t have = 0;    // bytes in buf
    std::size_t at = 0;      // parse position
    std::uint64_t skip = 0;  // payload bytes of the current data frame still to come
    bool closed = false;

    ~Client() {
        if (fd >= 0) ::close(fd);
    }

    // With a limit, a relay that takes the connection but never answers fails it instead of
    // holding the client for good.
    bool Open(std::uint16_t port, const std::string& path, int limitSeconds = 0) {
        fd = ConnectLoopback(port);
        if (fd < 0) return false;
        if (limitSeconds > 0) {
            timeval limit{limitSeconds, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        }
        if (!ws) return true;
        std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                          "Sec-WebSocket-Protocol: binary\r\n\r\n";
        if (!SendAll(fd, reinterpret_cast<const std::uint8_t*>(req.data()), req.size())) return false;
        for (;;) {
            ssize_t n = ::recv(fd, buf.data() + have, buf.size() - have, 0);
            if (n <= 0) return false;
            have += static_cast<std::size_t>(n);
            auto end = std::search(buf.begin(), buf.begin() + static_cast<long>(have), kEnd, kEnd + 4);
            if (end == buf.begin() + static_cast<long>(have)) continue;
            if (std::memcmp(buf.data(), "HTTP/1.1 101", 12) != 0) return false;
            at = static_cast<std::size_t>(end - buf.begin()) + 4;
            return true;
        }
    }

    // Counts payload bytes until `want` have come (0: until the stream or the WebSocket ends).
    bool Read(std::uint64_t want, std::uint64_t& got) {
        got = 0;
        if (!ws) {
            for (;;) {
                if (want != 0 && got >= want) return true;
                std::size_t room = buf.size();
                if (want != 0) room = static_cast<std::size_t>(std::min<std::uint64_t>(room, want - got));
                ssize_t n = ::recv(fd, buf.data(), room, 0);
                if (n <= 0) return want == 0;
                got += static_cast<std::uint64_t>(n);
            }
        }
        for (;;) {
            // A frame of the relay's may carry more than one message: the count stops at `want`
            // within it.
            std::uint64_t take = std::min<std::uint64_t>(skip, have - at);
            if (want != 0) take = std::min(take, want - got);
            at += static_cast<std::size_t>(take);
            skip -= take;
            got += take;
            if (want != 0 && got >= want) return true;
            if (skip == 0 && ParseHeader()) continue;
            if (closed) return want == 0;
            // Keep an incomplete header, drop what has been consumed.
            std::memmove(buf.data(), buf.data() + at, have - at);
            have -= at;
            at = 0;
            ssize_t n = ::recv(fd, buf.data() + have, buf.size() - have, 0);
            if (n <= 0) return want == 0;
            have += static_cast<std::size_t>(n);
        }
    }

    bool ParseHeader() {
        std::size_t n = have - at;
        if (n < 2) return false;
        const std::uint8_t* p = buf.data() + at;
        std::uint64_t len = p[1] & 0x7F;
        std::size_t head = 2;
        if (len == 126) head = 4;
        if (len == 127) head = 10;
        if (n < head) return false;
        if (head > 2) {
            len = 0;
            for (std::size_t i = 2; i < head; ++i) len = len << 8 | p[i];
        }
        std::uint8_t opcode = p[0] & 0x0F;
        if (opcode >= 0x8 && n - head < len) return false;  // control frames are read whole
        at += head;
        if (opcode == 0x8) closed = true;
        if (opcode >= 0x8) {  // control frames are not counted
            at += static_cast<std::size_t>(len);
            return !closed;
        }
        skip = len;
        return true;
    }

    static constexpr char kEnd[4] = {'\r', '\n', '\r', '\n'};
};

// What a client writes for one message of `size` bytes: a final binary frame, masked as a
// browser sends it, or the bytes themselves.
std::vector<std::uint8_t> Message(bool ws, std::size_t size) {
    static const std::uint8_t key[4] = {0x12, 0x34, 0x56, 0x78};
    const std::size_t header = !ws ? 0 : size <= 125 ? 6 : size <= 0xFFFF ? 8 : 14;
    std::vector<std::uint8_t> f(header + size);
    for (std::size_t i = 0; i < size; ++i)
        f[header + i] = static_cast<std::uint8_t>(('a' + i % 26) ^ (ws ? key[i % 4] : 0));
    if (!ws) return f;
    f[0] = 0x82;
    if (size <= 125) {
        f[1] = static_cast<std::uint8_t>(0x80 | size);
    } else if (size <= 0xFFFF) {
        f[1] = 0x80 | 126;
        f[2] = static_cast<std::uint8_t>(size >> 8);
        f[3] = static_cast<std::uint8_t>(size);
    } else {
        f[1] = 0x80 | 127;
        for (int i = 0; i < 8; ++i)
            f[2 + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(size) >> (8 * (7 - i)));
    }
    std::memcpy(f.data() + header - 4, key, 4);
    return f;
}

void PrintLatency(std::vector<double>& all) {
    std::sort(all.begin(), all.end());
    std::printf("{\"p50\":%.1f,\"p99\":%.1f,\"max\":%.1f}\n", all[all.size() / 2], all[all.size() * 99 / 100],
                all.back());
}

int RoundTrips(bool ws, std::uint16_t port, const std::string& path, int count) {
    Client c(ws);
    if (!c.Open(port, path)) return 1;
    const std::vector<std::uint8_t> message = Message(ws, 64);
    std::vector<double> times;
    times.reserve(static_cast<std::size_t>(count));
    for (int k = 0; k < count; ++k) {
        auto start = Clock::now();
        std::uint64_t got;
        if (!SendAll(c.fd, message.data(), message.size()) || !c.Read(64, got)) return 1;
        times.push_back(SecondsSince(start) * 1e6);
    }
    PrintLatency(times);
    return 0;
}

// 64-byte round trips through several relays in turn, one connection each, so that each relay's
// figures come from the same moments of the machine's load.
int RoundTripsInTurn(int count, char** endpoints, int nEndpoints) {
    std::vector<Client> clients;
    std::vector<std::vector<std::uint8_t>> messages;
    for (int i = 0; i < nEndpoints; ++i) {
        const bool ws = std::strcmp(endpoints[3 * i], "raw") != 0;
        clients.emplace_back(ws);
        if (!clients.back().Open(static_cast<std::uint16_t>(std::atoi(endpoints[3 * i + 1])),
                                 endpoints[3 * i + 2]))
            return 1;
        messages.push_back(Message(ws, 64));
    }
    std::vector<std::vector<double>> times(clients.size());
    for (int k = 0; k < count; ++k) {
        for (std::size_t j = 0; j < clients.size(); ++j) {
            // Each relay goes first as often as the others.
            const std::size_t i = (j + static_cast<std::size_t>(k)) % clients.size();
            auto start = Clock::now();
            std::uint64_t got;
            if (!SendAll(clients[i].fd, messages[i].data(), messages[i].size()) || !clients[i].Read(64, got))
                return 1;
            times[i].push_back(SecondsSince(start) * 1e6);
        }
    }
    std::printf("[");
    for (std::size_t i = 0; i < times.size(); ++i) {
        std::sort(times[i].begin(), times[i].end());
        std::printf("%s{\"p50\":%.1f,\"p99\":%.1f}", i ? "," : "", times[i][times[i].size() / 2],
                    times[i][times[i].size() * 99 / 100]);
    }
    std::printf("]\n");
    return 0;
}

// Streams that are written and read at once; every connection starts with the others.
int Echo(bool ws, std::uint16_t port, const std::string& path, int conns, std::size_t size,
         std::uint64_t bytes, double seconds) {
    std::vector<Client> clients;
    for (int i = 0; i < conns; ++i) {
        clients.emplace_back(ws);
        Client& c = clients.back();
        if (!c.Open(port, path)) {
            std::fprintf(stderr, "connection failed\n");
            return 1;
        }
        // A relay that stalls is given up at the deadline instead of holding a thread.
        timeval limit{static_cast<time_t>(seconds) + 1, 0};
        ::setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(c.fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    const std::vector<std::uint8_t> message = Message(ws, size);
    std::vector<std::uint64_t> got(clients.size(), 0);
    std::vector<double> took(clients.size(), 0);
    std::atomic<bool> go{false};
    auto start = Clock::now();
    auto deadline = start + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        threads.emplace_back([&, i] {
            while (!go) std::this_thread::yield();
            for (std::uint64_t sent = 0; sent < bytes && Clock::now() < deadline; sent += size)
                if (!SendAll(clients[i].fd, message.data(), message.size())) return;
        });
        threads.emplace_back([&, i] {
            while (!go) std::this_thread::yield();
            Client& c = clients[i];
            // Reads in pieces, so that a relay that falls behind is given up at the deadline (a
            // stalled read ends with the socket's time limit).
            std::uint64_t total = 0;
            while (total < bytes && Clock::now() < deadline) {
                std::uint64_t piece = 0;
                const bool whole = c.Read(std::min<std::uint64_t>(bytes - total, 1 << 20), piece);
                total += piece;
                if (!whole) break;
            }
            got[i] = total;
            took[i] = SecondsSince(start);
        });
    }
    start = Clock::now();
    deadline = start + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    go = true;
    for (auto& t : threads) t.join();
    double wall = 0, slowest = 1e300;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        total += got[i];
        wall = std::max(wall, took[i]);
        slowest = std::min(slowest, static_cast<double>(got[i]) / took[i] / 1e6);
    }
    // Shut down before closing, so that no unread byte turns the close into a reset.
    for (Client& c : clients) ::shutdown(c.fd, SHUT_WR);
    std::printf("{\"bytes\":%llu,\"seconds\":%.4f,\"slowest\":%.2f,\"complete\":%s}\n",
                static_cast<unsigned long long>(total), wall, slowest,
                total == bytes * clients.size() ? "true" : "false");
    return 0;
}

// Message traffic, as browsers make it: each connection has a few messages on their way and sends
// the next when an echo is whole. A few epoll threads drive all connections (non-blocking), so the
// clients leave the machine's other cores to the relay and the target, as browsers on other
// machines would. The rate counts the echoes that came back within the time.
struct MessageConnection {
    int fd = -1;
    std::size_t unsent = 0;     // of the message being sent
    int queued = 0;             // messages to send, the one being sent among them
    int onTheWay = 0;           // sent or queued, echo not yet whole
    std::uint64_t payload = 0;  // echo bytes counted towards the next whole message
    std::uint64_t echoes = 0;   // whole within the time
    // The relay's frame header being read (ws), and what is left of its frame.
    std::uint8_t header[14];
    std::size_t headerHave = 0;
    std::uint64_t frameLeft = 0;
    bool control = false;  // the frame under way is a control frame: not counted
    bool wantOut = false;  // EPOLLOUT asked for
    bool done = false;

    // Walks the relay's frames in `n` received bytes, handing `count` the data frames' payload
    // bytes as they come; true when a close frame came.
    template <typename Count>
    bool TakeFrames(const std::uint8_t* data, std::size_t n, Count count) {
        bool closed = false;
        for (std::size_t at = 0; at < n;) {
            if (frameLeft > 0) {
                const std::uint64_t take = std::min<std::uint64_t>(frameLeft, n - at);
                at += static_cast<std::size_t>(take);
                frameLeft -= take;
                if (!control) count(take);
                continue;
            }
            header[headerHave++] = data[at++];
            if (headerHave < 2) continue;
            const std::uint8_t len7 = header[1] & 0x7F;
            const std::size_t need = len7 == 127 ? 10 : len7 == 126 ? 4 : 2;
            if (headerHave < need) continue;
            std::uint64_t length = len7;
            if (need > 2) {
                length = 0;
                for (std::size_t i = 2; i < need; ++i) length = length << 8 | header[i];
            }
            control = (header[0] & 0x08) != 0;
            if ((header[0] & 0x0F) == 0x8) closed = true;
            frameLeft = length;
            headerHave = 0;
        }
        return closed;
    }
};

int Messages(bool ws, std::uint16_t port, const std::string& path, int conns, std::size_t size, int inFlight,
             double seconds, int threadCount) {
    std::vector<MessageConnection> all(static_cast<std::size_t>(conns));
    for (int i = 0; i < conns; ++i) {
        Client c(ws, 4096);
        if (!c.Open(port, path, 10)) {
            std::fprintf(stderr, "connection %d failed: %s\n", i, std::strerror(errno));
            return 1;
        }
        if (c.have > c.at) {
            std::fprintf(stderr, "connection %d: bytes before the first message\n", i);
            return 1;
        }
        all[static_cast<std::size_t>(i)].fd = c.fd;
        c.fd = -1;
    }
    const std::vector<std::uint8_t> message = Message(ws, size);
    std::atomic<int> failed{0};
    std::atomic<bool> go{false};
    Clock::time_point deadline;
    std::vector<std::thread> threads;
    threadCount = std::max(1, std::min(threadCount, conns));
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&, t] {
            const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
            std::vector<MessageConnection*> mine;
            for (std::size_t i = static_cast<std::size_t>(t); i < all.size();
                 i += static_cast<std::size_t>(threadCount)) {
                MessageConnection& m = all[i];
                const int flags = ::fcntl(m.fd, F_GETFL);
                ::fcntl(m.fd, F_SETFL, flags | O_NONBLOCK);
                m.queued = m.onTheWay = inFlight;
                m.unsent = message.size();
                m.wantOut = true;
                epoll_event e{};
                e.events = EPOLLIN | EPOLLOUT;
                e.data.ptr = &m;
                ::epoll_ctl(epoll, EPOLL_CTL_ADD, m.fd, &e);
                mine.push_back(&m);
            }
            std::vector<std::uint8_t> buffer(256 * 1024);
            std::size_t open = mine.size();
            while (!go) std::this_thread::yield();
            const auto hardEnd = deadline + std::chrono::seconds(10);
            auto fail = [&](MessageConnection& m) {
                ++failed;
                m.done = true;
                ::epoll_ctl(epoll, EPOLL_CTL_DEL, m.fd, nullptr);
                --open;
            };
            // Whole echoes: each frees a place on the way, and within the time takes it again.
            auto counted = [&](MessageConnection& m, std::uint64_t bytes) {
                m.payload += bytes;
                while (m.payload >= size) {
                    m.payload -= size;
                    --m.onTheWay;
                    if (Clock::now() < deadline) {
                        ++m.echoes;
                        ++m.queued;
                        ++m.onTheWay;
                    }
                }
            };
            epoll_event events[64];
            while (open > 0) {
                if (Clock::now() > hardEnd) {
                    for (MessageConnection* m : mine)
                        if (!m->done) fail(*m);
                    break;
                }
                const int n = ::epoll_wait(epoll, events, 64, 100);
                for (int k = 0; k < n; ++k) {
                    MessageConnection& m = *static_cast<MessageConnection*>(events[k].data.ptr);
                    if (m.done) continue;
                    if (events[k].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) {
                        bool broken = false;
                        for (;;) {
                            const ssize_t got = ::recv(m.fd, buffer.data(), buffer.size(), 0);
                            if (got == 0 ||
                                (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                                broken = true;
                                break;
                            }
                            if (got < 0) break;
                            if (!ws) {
                                counted(m, static_cast<std::uint64_t>(got));
                                continue;
                            }
                            broken = m.TakeFrames(buffer.data(), static_cast<std::size_t>(got),
                                                  [&](std::uint64_t bytes) { counted(m, bytes); });
                            if (broken) break;
                        }
                        if (broken && m.onTheWay > 0) {
                            fail(m);
                            continue;
                        }
                    }
                    bool sendBroken = false;
                    while (m.queued > 0) {
                        const ssize_t sent = ::send(m.fd, message.data() + (message.size() - m.unsent),
                                                    m.unsent, MSG_NOSIGNAL | MSG_DONTWAIT);
                        if (sent > 0) {
                            m.unsent -= static_cast<std::size_t>(sent);
                            if (m.unsent == 0) {
                                --m.queued;
                                m.unsent = message.size();
                            }
                            continue;
                        }
                        // Full for now: the next EPOLLOUT goes on.
                        sendBroken =
                            !(sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
                        break;
                    }
                    if (sendBroken) {
                        fail(m);
                        continue;
                    }
                    if (m.onTheWay == 0 && Clock::now() >= deadline) {
                        m.done = true;
                        ::epoll_ctl(epoll, EPOLL_CTL_DEL, m.fd, nullptr);
                        --open;
                        continue;
                    }
                    const bool wantOut = m.queued > 0;
                    if (wantOut != m.wantOut) {
                        epoll_event e{};
                        e.events = wantOut ? EPOLLIN | EPOLLOUT : EPOLLIN;
                        e.data.ptr = &m;
                        ::epoll_ctl(epoll, EPOLL_CTL_MOD, m.fd, &e);
                        m.wantOut = wantOut;
                    }
                }
            }
            ::close(epoll);
        });
    }
    deadline = Clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    go = true;
    for (auto& t : threads) t.join();
    std::uint64_t total = 0, fewest = ~std::uint64_t{0};
    for (MessageConnection& m : all) {
        total += m.echoes;
        fewest = std::min(fewest, m.echoes);
        ::shutdown(m.fd, SHUT_WR);
        ::close(m.fd);
    }
    double load = 0;
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1) load = 0;
        std::fclose(f);
    }
    std::printf("{\"bytes\":%llu,\"seconds\":%.4f,\"slowest\":%.2f,\"failed\":%d,\"load\":%.2f}\n",
                static_cast<unsigned long long>(total * size), seconds,
                static_cast<double>(fewest * size) / seconds / 1e6, failed.load(), load);
    return failed.load() == 0 ? 0 : 1;
}

int Upload(bool ws, std::uint16_t port, const std::string& path, std::size_t size, std::uint64_t bytes,
           std::uint16_t countPort) {
    Client c(ws);
    if (!c.Open(port, path)) return 1;
    const std::vector<std::uint8_t> message = Message(ws, size);
    const std::uint64_t before = SinkCount(countPort);
    auto start = Clock::now();
    for (std::uint64_t sent = 0; sent < bytes; sent += size)
        if (!SendAll(c.fd, message.data(), message.size())) return 1;
    std::uint64_t counted = 0;
    while ((counted = SinkCount(countPort) - before) < bytes && SecondsSince(start) < 60)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    std::printf("{\"bytes\":%llu,\"seconds\":%.4f}\n", static_cast<unsigned long long>(counted),
                SecondsSince(start));
    return 0;
}

int Download(bool ws, std::uint16_t port, const std::string& path, std::uint64_t bytes) {
    Client c(ws);
    if (!c.Open(port, path)) return 1;
    auto start = Clock::now();
    std::uint64_t got = 0;
    bool done = c.Read(bytes, got);
    std::printf("{\"bytes\":%llu,\"seconds\":%.4f}\n", static_cast<unsigned long long>(got),
                SecondsSince(start));
    return done ? 0 : 1;
}

// One connection's life: connect, handshake, one 64-byte echo, each step within a limit.
bool OpenAndEcho(Client& c, std::uint16_t port, const std::string& path, const std::vector<std::uint8_t>& m) {
    constexpr int kLimitSeconds = 10;
    std::uint64_t got;
    return c.Open(port, path, kLimitSeconds) && SendAll(c.fd, m.data(), m.size()) && c.Read(64, got);
}

int Handshakes(bool ws, std::uint16_t port, const std::string& path, int threads, double seconds) {
    const std::vector<std::uint8_t> message = Message(ws, 64);
    std::atomic<std::uint64_t> done{0}, failed{0};
    auto start = Clock::now();
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i)
        workers.emplace_back([&] {
            while (SecondsSince(start) < seconds) {
                Client c(ws, 4096);
                if (OpenAndEcho(c, port, path, message))
                    ++done;
                else
                    ++failed;
            }
        });
    for (auto& w : workers) w.join();
    std::printf("{\"count\":%llu,\"failed\":%llu,\"seconds\":%.4f}\n",
                static_cast<unsigned long long>(done.load()), static_cast<unsigned long long>(failed.load()),
                SecondsSince(start));
    return 0;
}

int Hold(bool ws, std::uint16_t port, const std::string& path, int conns) {
    const std::vector<std::uint8_t> message = Message(ws, 64);
    std::vector<Client> clients;
    clients.reserve(static_cast<std::size_t>(conns));
    std::string firstError;
    for (int i = 0; i < conns; ++i) {
        clients.emplace_back(ws, 4096);
        if (!OpenAndEcho(clients.back(), port, path, message)) {
            // A relay that cannot hold them all is measured with those it holds; the rest would
            // each wait for the time limit.
            firstError = std::strerror(errno);
            clients.pop_back();
            break;
        }
    }
    std::printf("{\"open\":%zu,\"failed\":%d,\"error\":\"%s\"}\n", clients.size(),
                conns - static_cast<int>(clients.size()), firstError.c_str());
    std::fflush(stdout);
    char b[64];
    while (::read(0, b, sizeof b) > 0) {
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "serve") return Serve();
    if (mode == "rtts" && argc >= 6 && (argc - 3) % 3 == 0)
        return RoundTripsInTurn(std::atoi(argv[2]), argv + 3, (argc - 3) / 3);
    if (argc >= 5) {
        const bool ws = std::strcmp(argv[2], "raw") != 0;
        const auto port = static_cast<std::uint16_t>(std::atoi(argv[3]));
        const std::string path = argv[4];
        auto arg = [&](int i) { return std::strtoull(argv[i], nullptr, 10); };
        if (mode == "rtt" && argc > 5) return RoundTrips(ws, port, path, static_cast<int>(arg(5)));
        if (mode == "echo" && argc > 8)
            return Echo(ws, port, path, static_cast<int>(arg(5)), arg(6), arg(7), std::atof(argv[8]));
        if (mode == "messages" && argc > 8)
            return Messages(ws, port, path, static_cast<int>(arg(5)), arg(6), static_cast<int>(arg(7)),
                            std::atof(argv[8]), argc > 9 ? static_cast<int>(arg(9)) : 4);
        if (mode == "up" && argc > 7)
            return Upload(ws, port, path, arg(5), arg(6), static_cast<std::uint16_t>(arg(7)));
        if (mode == "down" && argc > 5) return Download(ws, port, path, arg(5));
        if (mode == "handshakes" && argc > 6)
            return Handshakes(ws, port, path, static_cast<int>(arg(5)), std::atof(argv[6]));
        if (mode == "hold" && argc > 5) return Hold(ws, port, path, static_cast<int>(arg(5)));
    }
    std::fprintf(
        stderr,
        "usage: relay_load serve | rtt P PORT PATH COUNT | echo P PORT PATH CONNS SIZE BYTES SECONDS |\n"
        "       messages P PORT PATH CONNS SIZE INFLIGHT SECONDS [THREADS] |\n"
        "       up P PORT PATH SIZE BYTES COUNT_PORT | down P PORT PATH BYTES |\n"
        "       handshakes P PORT PATH THREADS SECONDS | hold P PORT PATH CONNS   (P: ws or raw)\n");
    return 2;
}
