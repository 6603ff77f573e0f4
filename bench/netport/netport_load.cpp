// Web commands and screenshot-sized blocks relayed to remote network devices: fake devices listen
// on the loopback addresses 127.0.0.1 to 127.0.0.D (all on lo) at one port, Web clients select
// device k by its device-list row k (the first client of a device connects it, the others attach)
// and ask in a loop; either through ZolServer or through a minimal relay that
// does the same exchange (one command at a time per device) with nothing else in the way.
//
//   netport_load service WEBPORT DEVICEPORT SECONDS CLIENTS DEVICES BLOCKBYTES
//   netport_load floor   DEVICEPORT SECONDS CLIENTS DEVICES BLOCKBYTES
//   netport_load idle    NETDEVICEPORT DEVICES READYFILE
//
// Prints one JSON line per phase: commands (a short reply), blocks (BLOCKBYTES of payload) and
// screenshots (one client asks for the 600-packet screen of a GW520 again and again: the model
// query, the packet count, 601 packet requests, each sent when the reply before it is whole).
// `idle` connects DEVICES platform devices from 127.0.x.y, answers their two queries, writes
// READYFILE and then stays silent until it is killed.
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
    std::string block = "#";
    block.append(std::to_string(length.size())).append(length).append(payload).append("\r\n");
    return block;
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

// Device k (0-based) is the device-list row k + 1: 127.0.0.1 to 127.0.0.250, then 127.0.1.1 on.
std::string DeviceIp(int k) { return "127.0." + std::to_string(k / 250) + "." + std::to_string(k % 250 + 1); }

const std::string kCommand = "MEASure:LEVel?\r\n";
const std::string kBlockCommand = "TRACe:DATA?\r\n";

// The screenshot exchange: the Web client's command, what the service asks the device, and the
// device's replies (a GW520 screen of 600 packets of 1024 bytes).
const std::string kScreenCommand = "SERVer:REMOte:PRINtscreen?\r\n";
const std::string kModelQuery = "0290RMODelname?\r\n";
const std::string kModelReply = "0290RMODelname.GW520";
const std::string kCountRequest = std::string("1010SCREen:IMAGe:BMP:PACKsum?\0", 30);
const std::string kCountReply = "1010SCREen:IMAGe:BMP:PACKsum.258";
constexpr int kScreenPackets = 600;
const std::string kSaved = "#111\r\n";

std::string PacketRequest(int p) {
    char text[64];
    std::snprintf(text, sizeof text, "1020SCREen:IMAGe:BMP:DATAs?%04x", p);
    return std::string(text) + '\0';
}

std::string PacketReply(int p) {
    const int length = p < kScreenPackets ? 1024 : 0;
    char text[64];
    std::snprintf(text, sizeof text, "1020SCREen:IMAGe:BMP:DATAs.%04x%04x", p & 0xFFFF, length);
    return text + std::string(static_cast<std::size_t>(length), static_cast<char>(p));
}

// One request: a line (ended by LF) or a screenshot request (ended by NUL).
bool ReadRequest(int fd, std::string& request) {
    request.clear();
    char c;
    while (::recv(fd, &c, 1, 0) == 1) {
        request += c;
        if (c == '\n' || c == '\0') return true;
    }
    return false;
}

// A fake device: answers each command line on each accepted connection with its reply.
void RunDevice(int listener, const std::string* shortReply, const std::string* longReply) {
    for (;;) {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) return;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread([fd, shortReply, longReply] {
            std::string request;
            while (ReadRequest(fd, request)) {
                bool sent;
                if (request == kModelQuery) {
                    sent = WriteAll(fd, kModelReply);
                } else if (request == kCountRequest) {
                    sent = WriteAll(fd, kCountReply);
                } else if (request.rfind("1020SCREen:IMAGe:BMP:DATAs?", 0) == 0) {
                    sent = WriteAll(
                        fd, PacketReply(static_cast<int>(std::strtol(request.c_str() + 27, nullptr, 16))));
                } else {
                    sent = WriteAll(fd, request == kBlockCommand ? *longReply : *shortReply);
                }
                if (!sent) break;
            }
            ::close(fd);
        }).detach();
    }
}

// One packet reply whole, by its length.
bool ReadPacketReply(int fd, std::string& reply) {
    reply.resize(35);
    if (!ReadExactly(fd, reply.data(), 35)) return false;
    const std::size_t length = std::strtoul(reply.substr(31, 4).c_str(), nullptr, 16);
    reply.resize(35 + length);
    return ReadExactly(fd, reply.data() + 35, length);
}

// Reads what one receive gives (a model or count reply has no end mark of its own).
bool ReadSome(int fd, std::string& reply) {
    char buffer[256];
    const ssize_t r = ::recv(fd, buffer, sizeof buffer, 0);
    if (r <= 0) return false;
    reply.assign(buffer, static_cast<std::size_t>(r));
    return true;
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

// The floor's screenshot: the same requests and replies, the pixels kept and written to a file.
bool FloorScreenshot(FloorDevice& device, std::vector<char>& pixels) {
    std::string reply;
    if (!WriteAll(device.fd, kModelQuery) || !ReadSome(device.fd, reply) || reply != kModelReply)
        return false;
    if (!WriteAll(device.fd, kCountRequest) || !ReadSome(device.fd, reply) || reply != kCountReply)
        return false;
    for (int p = 0; p <= kScreenPackets; ++p) {
        if (!WriteAll(device.fd, PacketRequest(p)) || !ReadPacketReply(device.fd, reply)) return false;
        if (p < kScreenPackets) std::memcpy(pixels.data() + p * 1024, reply.data() + 35, 1024);
    }
    FILE* file = std::fopen("/tmp/netport_floor_screen.raw", "wb");
    if (file == nullptr) return false;
    const bool written = std::fwrite(pixels.data(), 1, pixels.size(), file) == pixels.size();
    return std::fclose(file) == 0 && written;
}

void RunFloorClient(int client, FloorDevice& device) {
    std::string line, block;
    std::vector<char> pixels(kScreenPackets * 1024);
    while (ReadLine(client, line)) {
        std::lock_guard<std::mutex> hold(device.exchange);
        if (line == kScreenCommand) {
            if (!WriteAll(client, FloorScreenshot(device, pixels) ? kSaved : "#110\r\n")) break;
            continue;
        }
        if (!WriteAll(device.fd, line) || !ReadBlock(device.fd, block) || !WriteAll(client, block)) break;
    }
    ::close(client);
}

// Platform devices that register and then stay silent.
int RunIdle(int port, int devices, const char* readyFile) {
    const std::string typeQuery("COMMon:DEVice:TYPe?\r\n\0", 22);
    const std::string identityQuery("*IDN?\r\n\0", 8);
    std::atomic<int> ready{0}, failed{0};
    std::vector<std::thread> threads;
    std::vector<int> fds(static_cast<std::size_t>(devices), -1);
    for (int k = 0; k < devices; ++k) {
        threads.emplace_back([&, k] {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in local{};
            local.sin_family = AF_INET;
            // Addresses of their own (127.1.x.y), apart from the remote devices' rows.
            ::inet_pton(AF_INET, ("127.1." + DeviceIp(k).substr(6)).c_str(), &local.sin_addr);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<std::uint16_t>(port));
            ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
            char serial[32];
            std::snprintf(serial, sizeof serial, "9%07d00000640", k + 1);
            std::string got(22, '\0');
            if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
                ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
                !ReadExactly(fd, got.data(), 22) || got != typeQuery ||
                !WriteAll(fd, Block("640,GW640 family,gw640")) || !ReadExactly(fd, got.data(), 8) ||
                got.substr(0, 8) != identityQuery ||
                !WriteAll(fd, Block(std::string("ZOL,GW640,") + serial + ",V1.0"))) {
                failed++;
                ::close(fd);
                return;
            }
            fds[static_cast<std::size_t>(k)] = fd;
            ready++;
        });
        // A few at a time: the service registers them one after the other.
        if (k % 50 == 49) {
            for (auto& t : threads) t.join();
            threads.clear();
        }
    }
    for (auto& t : threads) t.join();
    std::printf("{\"client\":\"idle\",\"devices\":%d,\"failed\":%d}\n", ready.load(), failed.load());
    std::fflush(stdout);
    if (FILE* f = std::fopen(readyFile, "w")) std::fclose(f);
    // Silent from here: the service's side of each connection has nothing to do.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string mode = argv[1];
    if (mode == "idle" && argc == 5) return RunIdle(std::atoi(argv[2]), std::atoi(argv[3]), argv[4]);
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
    // One device more, the OTDR whose screen is fetched (row DEVICES + 1).
    for (int k = 0; k <= devices; ++k) {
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
        for (int k = 0; k <= devices; ++k) {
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
    for (int i = 0; i <= clients; ++i) {
        const int fd = Connect("127.0.0.1", relayPort);
        char answer[10];
        const int row = i < clients ? i % devices + 1 : devices + 1;
        if (fd < 0 || !WriteAll(fd, "ZOLWeb:DEVice:SELect " + std::to_string(row) + "\r\n") ||
            !ReadExactly(fd, answer, sizeof answer) || std::memcmp(answer, "#15err:0\r\n", 10) != 0) {
            std::fprintf(stderr, "client %d was not attached\n", i);
            return 1;
        }
        fds.push_back(fd);
    }
    const int screenClient = fds.back();
    fds.pop_back();
    // Screenshots first (a remote device silent for 20 s is let go): one client, one after the
    // other, each through the service's save (or the floor's file write).
    {
        const int fd = screenClient;
        const char* path = "ZOLWeb:FILE:PATH D\\shots\\bench.bmp\r\n";
        char answer[10];
        if (service && (!WriteAll(fd, path) || !ReadExactly(fd, answer, sizeof answer) ||
                        std::memcmp(answer, "#15err:0\r\n", 10) != 0)) {
            std::fprintf(stderr, "the save path was refused\n");
            return 1;
        }
        long done = 0, failed = 0;
        const auto start = Clock::now();
        const auto end = start + std::chrono::seconds(seconds);
        while (Clock::now() < end) {
            char saved[6];
            if (!WriteAll(fd, kScreenCommand) || !ReadExactly(fd, saved, 6) ||
                std::memcmp(saved, "#111\r\n", 6) != 0) {
                failed++;
                break;
            }
            done++;
        }
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        std::printf(
            "{\"client\":\"%s\",\"phase\":\"screenshots\",\"per_second\":%.2f,\"ms_each\":%.2f,"
            "\"mb_per_second\":0,\"failed\":%ld}\n",
            mode.c_str(), done / elapsed, done > 0 ? elapsed * 1000 / done : 0.0, failed);
        std::fflush(stdout);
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
