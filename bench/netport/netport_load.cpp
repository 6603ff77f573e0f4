// Web commands and screenshot-sized blocks relayed to remote network devices: fake devices listen
// on the loopback addresses 127.0.0.1 to 127.0.0.D (all on lo) at one port, Web clients select
// device k by its device-list row k (the first client of a device connects it, the others attach)
// and ask in a loop; either through ZolServer or through a minimal relay that
// does the same exchange (one command at a time per device) with nothing else in the way.
//
//   netport_load service WEBPORT DEVICEPORT SECONDS CLIENTS DEVICES BLOCKBYTES
//   netport_load floor   DEVICEPORT SECONDS CLIENTS DEVICES BLOCKBYTES
//
// Prints one JSON line per phase: commands (a short reply) and blocks (BLOCKBYTES of payload).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "../loopback_socket.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string Block(const std::string& payload) {
    const std::string length = std::to_string(payload.size());
    return "#" + std::to_string(length.size()) + length + payload + "\r\n";
}

bool WriteAll(int fd, const std::string& s) { return bench::SendAll(fd, s); }

bool ReadExactly(int fd, char* into, std::size_t n) {
    while (n > 0) {
        const ssize_t r = ::recv(fd, into, n, 0);
        if (r <= 0) return false;
        into += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// One line ended by LF.
bool ReadLine(int fd, std::string& line) {
    line.clear();
    char c;
    while (::recv(fd, &c, 1, 0) == 1) {
        line += c;
        if (c == '\n') return true;
    }
    return false;
}

// One definite-length block, whole, into `block`.
bool ReadBlock(int fd, std::string& block) {
    char head[2];
    if (!ReadExactly(fd, head, 2) || head[0] != '#' || head[1] < '1' || head[1] > '9') return false;
    const int digits = head[1] - '0';
    char length[10] = {};
    if (!ReadExactly(fd, length, static_cast<std::size_t>(digits))) return false;
    const std::size_t payload = std::strtoul(length, nullptr, 10);
    block.assign(head, 2);
    block.append(length, static_cast<std::size_t>(digits));
    const std::size_t at = block.size();
    block.resize(at + payload + 2);
    return ReadExactly(fd, block.data() + at, payload + 2);
}

int Connect(const std::string& ip, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A relay that stops answering ends the run instead of holding it.
    timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

int Listen(const std::string& ip, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) {
        std::perror(("listen " + ip).c_str());
        std::exit(1);
    }
    return fd;
}

std::string DeviceIp(int k) { return "127.0.0." + std::to_string(k + 1); }

const std::string kCommand = "MEASure:LEVel?\r\n";
const std::string kBlockCommand = "TRACe:DATA?\r\n";

// A fake device: answers each command line on each accepted connection with its reply.
void RunDevice(int listener, const std::string* shortReply, const std::string* longReply) {
    for (;;) {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) return;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread([fd, shortReply, longReply] {
            std::string line;
            while (ReadLine(fd, line)) {
                const std::string& reply = line == kBlockCommand ? *longReply : *shortReply;
                if (!WriteAll(fd, reply)) break;
            }
            ::close(fd);
        }).detach();
    }
}

struct Totals {
    std::atomic<long> done{0};
    std::atomic<long> failed{0};
    std::atomic<long long> bytes{0};
};

// Asks `command` on `fd` until `end`, counting replies that are whole.
void Ask(int fd, const std::string& command, const std::string& expected, Clock::time_point end, Totals& t) {
    std::string block;
    while (Clock::now() < end) {
        if (!WriteAll(fd, command) || !ReadBlock(fd, block)) {
            t.failed++;
            return;
        }
        if (block != expected) {
            t.failed++;
            return;
        }
        t.done++;
        t.bytes += static_cast<long long>(block.size());
    }
}

// The floor: one connection per device, one exchange at a time on it, like a NETPORT's rings.
struct FloorDevice {
    int fd = -1;
    std::mutex exchange;
};

void RunFloorClient(int client, FloorDevice& device) {
    std::string line, block;
    while (ReadLine(client, line)) {
        std::lock_guard<std::mutex> hold(device.exchange);
        if (!WriteAll(device.fd, line) || !ReadBlock(device.fd, block) || !WriteAll(client, block)) break;
    }
    ::close(client);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string mode = argv[1];
    const bool service = mode == "service";
    if ((service && argc != 8) || (!service && argc != 7)) {
        std::fprintf(stderr,
                     "usage: netport_load service WEBPORT DEVICEPORT SECONDS CLIENTS DEVICES BLOCKBYTES\n"
                     "       netport_load floor DEVICEPORT SECONDS CLIENTS DEVICES BLOCKBYTES\n");
        return 2;
    }
    int a = 2;
    const int webPort = service ? std::atoi(argv[a++]) : 0;
    const int devicePort = std::atoi(argv[a++]);
    const int seconds = std::atoi(argv[a++]);
    const int clients = std::atoi(argv[a++]);
    const int devices = std::atoi(argv[a++]);
    const int blockBytes = std::atoi(argv[a++]);

    static const std::string shortReply = Block("-12.5 dBmV");
    static const std::string longReply = Block(std::string(static_cast<std::size_t>(blockBytes), 'p'));
    for (int k = 0; k < devices; ++k) {
        std::thread(RunDevice, Listen(DeviceIp(k), devicePort), &shortReply, &longReply).detach();
    }

    // The floor relay listens where the service would and connects to each device once.
    int relayPort = webPort;
    std::vector<std::unique_ptr<FloorDevice>> floor;
    if (!service) {
        const int relay = Listen("127.0.0.1", 0);
        sockaddr_in bound{};
        socklen_t size = sizeof bound;
        ::getsockname(relay, reinterpret_cast<sockaddr*>(&bound), &size);
        relayPort = ntohs(bound.sin_port);
        for (int k = 0; k < devices; ++k) {
            floor.push_back(std::make_unique<FloorDevice>());
            floor.back()->fd = Connect(DeviceIp(k), devicePort);
        }
        std::thread([relay, &floor] {
            for (;;) {
                const int c = ::accept(relay, nullptr, nullptr);
                if (c < 0) return;
                // The selection line names the device; the relay answers it as the service does.
                std::string line;
                if (!ReadLine(c, line)) {
                    ::close(c);
                    continue;
                }
                const int k = std::atoi(line.c_str() + line.rfind(' ') + 1) - 1;
                WriteAll(c, "#15err:0\r\n");
                std::thread(RunFloorClient, c, std::ref(*floor[static_cast<std::size_t>(k)])).detach();
            }
        }).detach();
    }

    std::vector<int> fds;
    for (int i = 0; i < clients; ++i) {
        const int fd = Connect("127.0.0.1", relayPort);
        char answer[10];
        if (fd < 0 || !WriteAll(fd, "ZOLWeb:DEVice:SELect " + std::to_string(i % devices + 1) + "\r\n") ||
            !ReadExactly(fd, answer, sizeof answer) || std::memcmp(answer, "#15err:0\r\n", 10) != 0) {
            std::fprintf(stderr, "client %d was not attached\n", i);
            return 1;
        }
        fds.push_back(fd);
    }
    for (const auto& [name, command, expected] :
         {std::tuple{"commands", &kCommand, &shortReply}, std::tuple{"blocks", &kBlockCommand, &longReply}}) {
        Totals totals;
        const auto start = Clock::now();
        const auto end = start + std::chrono::seconds(seconds);
        std::vector<std::thread> threads;
        for (int fd : fds) threads.emplace_back([&, fd] { Ask(fd, *command, *expected, end, totals); });
        for (auto& t : threads) t.join();
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        std::printf(
            "{\"client\":\"%s\",\"phase\":\"%s\",\"per_second\":%.1f,\"mb_per_second\":%.2f,\"failed\":%ld}"
            "\n",
            mode.c_str(), name, totals.done.load() / elapsed, totals.bytes.load() / elapsed / 1e6,
            totals.failed.load());
        std::fflush(stdout);
        if (totals.failed.load() > 0) break;
    }
    for (int fd : fds) ::close(fd);
    return 0;
}
