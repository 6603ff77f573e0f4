// Load generator and TCP targets for the relay benchmark: one thread per connection, blocking
// POSIX sockets, so that the figures are the relay's and not a scripting client's.
//   relay_load serve                      echo, sink, source, sink-count and forwarder ports on
//                                         127.0.0.1; prints "echo sink source count forward", runs
//                                         until killed. The forwarder relays raw bytes to the echo
//                                         (two blocking threads per connection): the floor of any
//                                         relay's round trip on this machine
//   relay_load rtt PORT PATH CONNS COUNT  64-byte round trips; prints p50 and p99 in µs
//   relay_load up PORT PATH CONNS SIZE TOTAL   sends TOTAL bytes per connection in SIZE messages,
//                                         then holds the connections until the relay closes them
//   relay_load down PORT PATH CONNS       reads until the relay closes; prints bytes and seconds
//   relay_load tcprtt PORT [COUNT]        64-byte round trips straight to a TCP echo: the floor
//                                         that loopback and this machine's scheduler set
//   relay_load tcpup PORT CONNS SIZE TOTAL   raw bytes straight to a TCP sink, TOTAL per connection
//                                         in SIZE writes: the floor of the upload figures
// PATH is the request's resource, e.g. "/agent?target=127.0.0.1:7000&encoding=binary".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 1024) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        std::perror("listen");
        std::exit(1);
    }
    port = ntohs(a.sin_port);
    return fd;
}

// Accepts forever, one thread per connection.
template <typename Handler>
void AcceptLoop(int listenFd, Handler handler) {
    std::thread([listenFd, handler] {
        for (;;) {
            int c = ::accept(listenFd, nullptr, nullptr);
            if (c < 0) continue;
            int on = 1;
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            std::thread([c, handler] {
                handler(c);
                ::close(c);
            }).detach();
        }
    }).detach();
}

// Copies bytes one way until the source ends, then ends the other side's receiving.
void Pump(int from, int to) {
    std::vector<std::uint8_t> buf(256 * 1024);
    for (ssize_t n; (n = ::recv(from, buf.data(), buf.size(), 0)) > 0;)
        if (!SendAll(to, buf.data(), static_cast<std::size_t>(n))) break;
    ::shutdown(to, SHUT_WR);
}

int Serve() {
    static std::atomic<std::uint64_t> sinkBytes{0};
    std::uint16_t echo, sink, source, count, forward;
    int echoFd = Listen(echo), sinkFd = Listen(sink), sourceFd = Listen(source), countFd = Listen(count),
        forwardFd = Listen(forward);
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
    // 64 MiB, then the target closes.
    AcceptLoop(sourceFd, [](int c) {
        std::vector<std::uint8_t> chunk(64 * 1024, 7);
        for (int i = 0; i < 1024; ++i)
            if (!SendAll(c, chunk.data(), chunk.size())) break;
        ::shutdown(c, SHUT_WR);
        std::uint8_t b[4096];
        while (::recv(c, b, sizeof b, 0) > 0) {
        }
    });
    AcceptLoop(countFd, [](int c) {
        std::string s = std::to_string(sinkBytes.load()) + "\n";
        SendAll(c, reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    });
    AcceptLoop(forwardFd, [echo](int c) {
        int t = ConnectLoopback(echo);
        if (t < 0) return;
        std::thread back([c, t] { Pump(t, c); });
        Pump(c, t);
        back.join();
        ::close(t);
    });
    std::printf("%u %u %u %u %u\n", echo, sink, source, count, forward);
    std::fflush(stdout);
    for (;;) ::pause();
}

// A client connection after its opening handshake; reads the relay's (unmasked) frames.
struct Client {
    int fd = -1;
    std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(256 * 1024);
    std::size_t have = 0;    // bytes in buf
    std::size_t at = 0;      // parse position
    std::uint64_t skip = 0;  // payload bytes of the current data frame still to come
    bool closed = false;

    bool Open(std::uint16_t port, const std::string& path) {
        fd = ConnectLoopback(port);
        if (fd < 0) return false;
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

    // Counts payload bytes of data frames until `want` have come (0: until the close).
    bool Read(std::uint64_t want, std::uint64_t& got) {
        got = 0;
        for (;;) {
            std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(skip, have - at));
            at += take;
            skip -= take;
            got += take;
            if (skip == 0 && want != 0 && got >= want) return true;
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
        at += head;
        if (opcode == 0x8) closed = true;
        if (opcode >= 0x8) {                    // control frames are not counted
            if (have - at < len) return false;  // short control frames only; rare
            at += static_cast<std::size_t>(len);
            return !closed;
        }
        skip = len;
        return true;
    }

    static constexpr char kEnd[4] = {'\r', '\n', '\r', '\n'};
};

// A final binary frame, masked as a browser sends it.
std::vector<std::uint8_t> MaskedBinaryFrame(std::size_t size) {
    static const std::uint8_t key[4] = {0x12, 0x34, 0x56, 0x78};
    std::vector<std::uint8_t> f{0x82};
    if (size <= 125) {
        f.push_back(static_cast<std::uint8_t>(0x80 | size));
    } else if (size <= 0xFFFF) {
        f.push_back(0x80 | 126);
        f.push_back(static_cast<std::uint8_t>(size >> 8));
        f.push_back(static_cast<std::uint8_t>(size));
    } else {
        f.push_back(0x80 | 127);
        for (int i = 7; i >= 0; --i)
            f.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(size) >> (8 * i)));
    }
    f.insert(f.end(), key, key + 4);
    for (std::size_t i = 0; i < size; ++i)
        f.push_back(static_cast<std::uint8_t>(('a' + i % 26) ^ key[i % 4]));
    return f;
}

// Opens `conns` clients, then runs `work` on each in its own thread, started together.
template <typename Work>
bool RunClients(std::uint16_t port, const std::string& path, int conns, Work work) {
    std::vector<Client> clients(static_cast<std::size_t>(conns));
    for (Client& c : clients)
        if (!c.Open(port, path)) {
            std::fprintf(stderr, "handshake failed\n");
            return false;
        }
    std::atomic<bool> ok{true};
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < clients.size(); ++i)
        threads.emplace_back([&, i] {
            if (!work(clients[i], i)) ok = false;
        });
    for (auto& t : threads) t.join();
    for (Client& c : clients) ::close(c.fd);
    return ok;
}

void PrintLatency(std::vector<double>& all) {
    std::sort(all.begin(), all.end());
    std::printf("{\"p50\":%.1f,\"p99\":%.1f,\"max\":%.1f}\n", all[all.size() / 2], all[all.size() * 99 / 100],
                all.back());
}

int RoundTrips(std::uint16_t port, const std::string& path, int conns, int count) {
    const std::vector<std::uint8_t> frame = MaskedBinaryFrame(64);
    std::vector<std::vector<double>> times(static_cast<std::size_t>(conns));
    bool ok = RunClients(port, path, conns, [&](Client& c, std::size_t i) {
        times[i].reserve(static_cast<std::size_t>(count));
        for (int k = 0; k < count; ++k) {
            auto start = Clock::now();
            std::uint64_t got;
            if (!SendAll(c.fd, frame.data(), frame.size()) || !c.Read(64, got)) return false;
            times[i].push_back(SecondsSince(start) * 1e6);
        }
        return true;
    });
    if (!ok) return 1;
    std::vector<double> all;
    for (auto& t : times) all.insert(all.end(), t.begin(), t.end());
    PrintLatency(all);
    return 0;
}

int TcpRoundTrips(std::uint16_t port, int count) {
    int fd = ConnectLoopback(port);
    if (fd < 0) return 1;
    std::uint8_t msg[64] = {}, back[64];
    std::vector<double> all;
    for (int k = 0; k < count; ++k) {
        auto start = Clock::now();
        if (!SendAll(fd, msg, sizeof msg)) return 1;
        for (std::size_t got = 0; got < sizeof back;) {
            ssize_t n = ::recv(fd, back, sizeof back - got, 0);
            if (n <= 0) return 1;
            got += static_cast<std::size_t>(n);
        }
        all.push_back(SecondsSince(start) * 1e6);
    }
    ::close(fd);
    PrintLatency(all);
    return 0;
}

int Upload(std::uint16_t port, const std::string& path, int conns, std::size_t size, std::uint64_t total) {
    const std::vector<std::uint8_t> frame = MaskedBinaryFrame(size);
    auto start = Clock::now();
    bool ok = RunClients(port, path, conns, [&](Client& c, std::size_t) {
        for (std::uint64_t sent = 0; sent < total; sent += size)
            if (!SendAll(c.fd, frame.data(), frame.size())) return false;
        // Some relays drop what they still hold for the target when the browser goes: stay
        // until the relay closes or the caller, having counted at the sink, ends this process.
        std::uint64_t ignored;
        c.Read(0, ignored);
        return true;
    });
    std::printf("{\"bytes\":%llu,\"seconds\":%.4f}\n", static_cast<unsigned long long>(total) * conns,
                SecondsSince(start));
    return ok ? 0 : 1;
}

int TcpUpload(std::uint16_t port, int conns, std::size_t size, std::uint64_t total) {
    const std::vector<std::uint8_t> chunk(size, 'a');
    std::vector<std::thread> threads;
    std::atomic<bool> ok{true};
    for (int i = 0; i < conns; ++i)
        threads.emplace_back([&] {
            int fd = ConnectLoopback(port);
            if (fd < 0) {
                ok = false;
                return;
            }
            for (std::uint64_t sent = 0; sent < total; sent += size)
                if (!SendAll(fd, chunk.data(), chunk.size())) ok = false;
            ::close(fd);
        });
    for (auto& t : threads) t.join();
    return ok ? 0 : 1;
}

int Download(std::uint16_t port, const std::string& path, int conns) {
    std::atomic<std::uint64_t> bytes{0};
    auto start = Clock::now();
    bool ok = RunClients(port, path, conns, [&](Client& c, std::size_t) {
        std::uint64_t got;
        bool done = c.Read(0, got);
        bytes += got;
        return done;
    });
    std::printf("{\"bytes\":%llu,\"seconds\":%.4f}\n", static_cast<unsigned long long>(bytes.load()),
                SecondsSince(start));
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "serve") return Serve();
    if (mode == "tcprtt" && argc > 2)
        return TcpRoundTrips(static_cast<std::uint16_t>(std::atoi(argv[2])),
                             argc > 3 ? std::atoi(argv[3]) : 10000);
    if (mode == "tcpup" && argc > 5)
        return TcpUpload(static_cast<std::uint16_t>(std::atoi(argv[2])), std::max(1, std::atoi(argv[3])),
                         std::strtoull(argv[4], nullptr, 10), std::strtoull(argv[5], nullptr, 10));
    if (argc >= 4) {
        auto port = static_cast<std::uint16_t>(std::atoi(argv[2]));
        std::string path = argv[3];
        int conns = argc > 4 ? std::max(1, std::atoi(argv[4])) : 1;
        if (mode == "rtt") return RoundTrips(port, path, conns, argc > 5 ? std::atoi(argv[5]) : 10000);
        if (mode == "up" && argc > 6)
            return Upload(port, path, conns, std::strtoull(argv[5], nullptr, 10),
                          std::strtoull(argv[6], nullptr, 10));
        if (mode == "down") return Download(port, path, conns);
    }
    std::fprintf(stderr,
                 "usage: relay_load serve | rtt PORT PATH [CONNS [COUNT]] | up PORT PATH CONNS SIZE TOTAL | "
                 "down PORT PATH [CONNS] | tcprtt PORT [COUNT] | tcpup PORT CONNS SIZE TOTAL\n");
    return 2;
}
