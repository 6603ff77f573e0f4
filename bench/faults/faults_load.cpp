// Fake KT310 devices against a running ZolServer while its database fails, and one peer that stops
// reading its answers:
//
//   faults_load PORT SECONDS CLIENTS OUT
//
// CLIENTS devices, each with a serial number of its own, connect, classify themselves, register,
// send four system MAC addresses (each a new value, so that each is database work) and disconnect,
// over and over, for SECONDS. A request counts as acknowledged when its answer is "#111"; an
// answer that does not come within a minute counts as unanswered and the device connects again.
// One more peer registers and then sends MAC addresses without ever reading an answer, with the
// smallest receive buffer, until the end.
//
// Prints one JSON line: registrations per second of the run (one count per second), refusals,
// unanswered requests and what the stalled peer sent. Writes OUT: per device its serial number,
// whether a registration was acknowledged, and the counter of the last acknowledged MAC address
// (-1 for none), for the run script to compare with the database.
#include <arpa/inet.h>
#include <fcntl.h>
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
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../loopback_socket.h"

namespace {

using bench::ConnectLoopback;
using bench::SendAll;

using Clock = std::chrono::steady_clock;

constexpr int kReplyTimeoutMs = 60000;
constexpr const char* kClassify = "ZOLI:CLAS 310,Cable analyzer,slm\r\n";

std::string Serial(int device) {
    char text[32];
    std::snprintf(text, sizeof text, "20%06d00000310", device);
    return text;
}

// The MAC address that carries `counter` in its last three bytes.
std::string Mac(int device, long counter) {
    char text[32];
    std::snprintf(text, sizeof text, "02:%02X:%02X:%02X:%02X:%02X", device / 256 % 256, device % 256,
                  static_cast<unsigned>(counter >> 16) & 0xFF, static_cast<unsigned>(counter >> 8) & 0xFF,
                  static_cast<unsigned>(counter) & 0xFF);
    return text;
}

enum class Answer { kOne, kZero, kClosed, kNone };

// One reply word, waited for at most the reply time-out (kNone when it does not come, kClosed when
// the service closes the connection first).
Answer ReadAnswer(int fd) {
    char reply[6];
    std::size_t have = 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kReplyTimeoutMs);
    while (have < sizeof reply) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return Answer::kNone;
        const ssize_t n = ::recv(fd, reply + have, sizeof reply - have, 0);
        if (n <= 0) return Answer::kClosed;
        have += static_cast<std::size_t>(n);
    }
    if (std::memcmp(reply, "#111\r\n", 6) == 0) return Answer::kOne;
    return std::memcmp(reply, "#110\r\n", 6) == 0 ? Answer::kZero : Answer::kNone;
}

Answer Ask(int fd, const std::string& line) { return SendAll(fd, line) ? ReadAnswer(fd) : Answer::kClosed; }

struct DeviceRecord {
    bool registered = false;
    long lastMac = -1;
};

struct Totals {
    std::mutex lock;
    std::vector<long> perSecond;
    long refused = 0;
    long closed = 0;
    long unanswered = 0;
};

void RunDevice(std::uint16_t port, int device, Clock::time_point start, Clock::time_point end,
               DeviceRecord& record, Totals& totals) {
    const std::string serial = Serial(device);
    long counter = 0;
    long refused = 0;
    long closed = 0;
    long unanswered = 0;
    auto count = [&](Answer a) {
        if (a == Answer::kZero) ++refused;
        if (a == Answer::kClosed) ++closed;
        if (a == Answer::kNone) ++unanswered;
        return a == Answer::kOne;
    };
    while (Clock::now() < end) {
        const int fd = ConnectLoopback(port);
        if (fd < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        // A refused registration (the connection of the device's last round may still hold its
        // serial) starts the round again.
        if (!count(Ask(fd, kClassify)) || !count(Ask(fd, "ZOLI:REG Pelmora,slm," + serial + ",V1.2\r\n"))) {
            ::close(fd);
            continue;
        }
        record.registered = true;
        {
            const long second =
                std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
            std::lock_guard<std::mutex> hold(totals.lock);
            if (second >= 0 && static_cast<std::size_t>(second) < totals.perSecond.size())
                ++totals.perSecond[static_cast<std::size_t>(second)];
        }
        for (int k = 0; k < 4 && Clock::now() < end; ++k) {
            ++counter;
            const Answer a = Ask(fd, "ZOLI:MAC:DEV " + Mac(device, counter) + "\r\n");
            if (count(a)) record.lastMac = counter;
            if (a == Answer::kNone || a == Answer::kClosed) break;
        }
        ::close(fd);
    }
    std::lock_guard<std::mutex> hold(totals.lock);
    totals.refused += refused;
    totals.closed += closed;
    totals.unanswered += unanswered;
}

// Registers, then sends MAC addresses and reads nothing.
long RunStalledPeer(std::uint16_t port, int device, Clock::time_point end) {
    const int fd = ConnectLoopback(port, 1);
    if (fd < 0) return 0;
    long sent = 0;
    if (Ask(fd, kClassify) == Answer::kOne &&
        Ask(fd, "ZOLI:REG Pelmora,slm," + Serial(device) + ",V1.2\r\n") == Answer::kOne) {
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
        for (long counter = 1; Clock::now() < end; ++counter) {
            const std::string line = "ZOLI:MAC:DEV " + Mac(device, counter) + "\r\n";
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
                break;
            ++sent;
        }
    }
    ::close(fd);
    return sent;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s PORT SECONDS CLIENTS OUT\n", argv[0]);
        return 2;
    }
    const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    const int seconds = std::atoi(argv[2]);
    const int clients = std::atoi(argv[3]);
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + std::chrono::seconds(seconds);
    Totals totals;
    totals.perSecond.assign(static_cast<std::size_t>(seconds) + 1, 0);
    std::vector<DeviceRecord> records(static_cast<std::size_t>(clients));
    std::vector<std::thread> threads;
    for (int d = 0; d < clients; ++d) {
        threads.emplace_back(
            [&, d] { RunDevice(port, d, start, end, records[static_cast<std::size_t>(d)], totals); });
    }
    long stalledSent = 0;
    std::thread stalled([&] { stalledSent = RunStalledPeer(port, clients, end); });
    for (std::thread& t : threads) t.join();
    stalled.join();

    std::printf("{\"per_second\":[");
    for (std::size_t i = 0; i < totals.perSecond.size(); ++i)
        std::printf("%s%ld", i == 0 ? "" : ",", totals.perSecond[i]);
    std::printf(
        "],\"refused\":%ld,\"closed\":%ld,\"unanswered\":%ld,\"stalled_sent\":%ld,\"stalled_serial\":\"%s\"}"
        "\n",
        totals.refused, totals.closed, totals.unanswered, stalledSent, Serial(clients).c_str());
    FILE* out = std::fopen(argv[4], "w");
    if (out == nullptr) return 1;
    for (int d = 0; d < clients; ++d) {
        const DeviceRecord& r = records[static_cast<std::size_t>(d)];
        std::fprintf(out, "%s %d %ld\n", Serial(d).c_str(), r.registered ? 1 : 0, r.lastMac);
    }
    std::fclose(out);
    return 0;
}
