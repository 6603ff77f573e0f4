// Fake set-top boxes and KT310 devices for bench/stb_alarms/run and bench/faults/alarm_flood:
//
//   stb_alarm_load store STB_PORT BOXES BLOCKS FIRST
//       BOXES boxes (serials from FIRST on) register, then each sends BLOCKS of the largest alarm
//       blocks (2274 channels), one at a time, each after the answer to the one before. Prints
//       {"blocks":..,"seconds":..,"refused":..} for the blocks (registration not counted).
//   stb_alarm_load flood STB_PORT KT310_PORT SECONDS BOXES
//       BOXES boxes register and send the largest blocks as fast as TCP takes them, reading no
//       answer; meanwhile a KT310 registers again and again (a new serial each time). Prints the
//       victim's registrations and their answer times.
//   stb_alarm_load idle KT310_PORT STB_PORT DEVICES SECONDS
//       DEVICES devices (half KT310s, half boxes) register and then stay silent for SECONDS.
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../loopback_socket.h"
#include "../stb_alarm_block.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string Digits(long value, int width) {
    char text[32];
    std::snprintf(text, sizeof text, "%0*ld", width, value);
    return text;
}

std::string BoxSerial(long n) { return "53" + Digits(n, 6) + "00007001"; }
std::string DeviceSerial(long n) { return "20" + Digits(n, 6) + "00000310"; }

// Reads one answer line ("...\r\n") within `ms`; empty on a close or time-out.
std::string ReadLine(int fd, int ms) {
    std::string line;
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (line.size() < 2 || line.compare(line.size() - 2, 2, "\r\n") != 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return std::string();
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char c;
        if (::recv(fd, &c, 1, 0) != 1) return std::string();
        line += c;
    }
    return line;
}

std::string Ask(int fd, const std::string& line, int ms) {
    if (!bench::SendAll(fd, line + "\r\n")) return std::string();
    return ReadLine(fd, ms);
}

bool RegisterBox(int fd, const std::string& serial) {
    return Ask(fd, "ZOLI:REG Pelmora,stb," + serial + ",STB-1.0", 60000) == "#111\r\n";
}

bool RegisterDevice(int fd, const std::string& serial, int ms) {
    return Ask(fd, "ZOLI:CLAS 310,Cable analyzer,slm", ms) == "#111\r\n" &&
           Ask(fd, "ZOLI:REG Pelmora,slm," + serial + ",V1.2", ms) == "#111\r\n";
}

int Store(int argc, char** argv) {
    if (argc != 6) return 2;
    const auto port = static_cast<std::uint16_t>(std::atoi(argv[2]));
    const int boxes = std::atoi(argv[3]);
    const int blocks = std::atoi(argv[4]);
    const long first = std::atol(argv[5]);
    std::vector<int> fds(static_cast<std::size_t>(boxes), -1);
    for (int b = 0; b < boxes; ++b) {
        fds[b] = bench::ConnectLoopback(port);
        if (fds[b] < 0 || !RegisterBox(fds[b], BoxSerial(first + b))) {
            std::fprintf(stderr, "box %d did not register\n", b);
            return 1;
        }
    }
    std::atomic<long> stored{0}, refused{0};
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int b = 0; b < boxes; ++b) {
        threads.emplace_back([&, b] {
            const std::string serial = BoxSerial(first + b);
            std::vector<std::string> made;
            for (int i = 0; i < 4; ++i) made.push_back(bench::AlarmBlock(serial, i));
            ++ready;
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < blocks; ++i) {
                if (!bench::SendAll(fds[b], made[static_cast<std::size_t>(i % 4)])) return;
                const std::string answer = ReadLine(fds[b], 120000);
                if (answer == "#111\r\n") {
                    ++stored;
                } else {
                    ++refused;
                    if (answer.empty()) return;
                }
            }
        });
    }
    while (ready.load() < boxes) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto start = Clock::now();
    go = true;
    for (std::thread& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (int fd : fds) ::close(fd);
    std::printf("{\"blocks\":%ld,\"refused\":%ld,\"seconds\":%.3f}\n", stored.load(), refused.load(),
                seconds);
    return 0;
}

int Flood(int argc, char** argv) {
    if (argc != 6) return 2;
    const auto stbPort = static_cast<std::uint16_t>(std::atoi(argv[2]));
    const auto kt310Port = static_cast<std::uint16_t>(std::atoi(argv[3]));
    const int seconds = std::atoi(argv[4]);
    const int boxes = std::atoi(argv[5]);
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    std::atomic<long long> floodBytes{0};
    std::vector<std::thread> flooders;
    for (int b = 0; b < boxes; ++b) {
        flooders.emplace_back([&, b] {
            const std::string serial = BoxSerial(900000 + b);
            const int fd = bench::ConnectLoopback(stbPort);
            if (fd < 0 || !RegisterBox(fd, serial)) {
                std::fprintf(stderr, "flooding box %d did not register\n", b);
                return;
            }
            const std::string block = bench::AlarmBlock(serial, b);
            // Never reads: what the service answers waits, and TCP holds back what it does not take.
            const timeval tick{0, 200000};
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tick, sizeof tick);
            std::size_t at = 0;
            while (Clock::now() < end) {
                const ssize_t n = ::send(fd, block.data() + at, block.size() - at, MSG_NOSIGNAL);
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
                if (n <= 0) break;
                floodBytes += n;
                at = (at + static_cast<std::size_t>(n)) % block.size();
            }
            ::close(fd);
        });
    }
    // The flood gets going before the victim starts.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::vector<double> times;
    long failed = 0;
    for (long n = 0; Clock::now() < end; ++n) {
        const auto start = Clock::now();
        const int fd = bench::ConnectLoopback(kt310Port);
        const bool ok = fd >= 0 && RegisterDevice(fd, DeviceSerial(500000 + n), 10000);
        if (fd >= 0) ::close(fd);
        if (ok) {
            times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        } else {
            ++failed;
        }
    }
    for (std::thread& t : flooders) t.join();
    std::sort(times.begin(), times.end());
    const auto at = [&](double q) {
        return times.empty() ? -1.0
                             : times[std::min(times.size() - 1, static_cast<std::size_t>(q * times.size()))];
    };
    std::printf(
        "{\"victim_registrations\":%zu,\"victim_failed\":%ld,\"median_s\":%.4f,\"p99_s\":%.4f,\"max_s\":%.4f,"
        "\"flood_bytes\":%lld}\n",
        times.size(), failed, at(0.5), at(0.99), times.empty() ? -1.0 : times.back(), floodBytes.load());
    return 0;
}

int Idle(int argc, char** argv) {
    if (argc != 6) return 2;
    const auto kt310Port = static_cast<std::uint16_t>(std::atoi(argv[2]));
    const auto stbPort = static_cast<std::uint16_t>(std::atoi(argv[3]));
    const int devices = std::atoi(argv[4]);
    const int seconds = std::atoi(argv[5]);
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    std::vector<int> fds;
    for (int d = 0; d < devices; ++d) {
        const bool box = d % 2 == 1;
        const int fd = bench::ConnectLoopback(box ? stbPort : kt310Port);
        const bool ok = fd >= 0 && (box ? RegisterBox(fd, BoxSerial(700000 + d))
                                        : RegisterDevice(fd, DeviceSerial(700000 + d), 60000));
        if (!ok) {
            std::fprintf(stderr, "device %d did not register\n", d);
            return 1;
        }
        fds.push_back(fd);
    }
    std::printf("{\"registered\":%zu}\n", fds.size());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    for (int fd : fds) ::close(fd);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    const int result = mode == "store"   ? Store(argc, argv)
                       : mode == "flood" ? Flood(argc, argv)
                       : mode == "idle"  ? Idle(argc, argv)
                                         : 2;
    if (result == 2) std::fprintf(stderr, "usage: see the head of stb_alarm_load.cpp\n");
    return result;
}
