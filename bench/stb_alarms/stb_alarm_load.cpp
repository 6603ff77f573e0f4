// Fake set-top boxes and KT310 devices for bench/stb_alarms/run and bench/faults/alarm_flood:
//
//   stb_alarm_load store STB_PORT BOXES BLOCKS FIRST [CHANNELS]
//       BOXES boxes (serials from FIRST on) register, then each sends BLOCKS alarm blocks of
//       CHANNELS channels (default the largest, 2274), one at a time, each after the answer to the
//       one before. Prints {"blocks":..,"seconds":..,"refused":..} for the blocks (registration
//       not counted).
//   stb_alarm_load fleet STB_PORT BOXES CHANNELS SECONDS ADDRESSES FIRST
//       BOXES boxes, spread over ADDRESSES source addresses (127.0.0.2 and up), from one epoll
//       thread: each registers (again at once when refused or closed), sends one block that
//       makes its rows, and once every box has, each sends its next block after the answer to
//       the one before, for SECONDS. Prints the blocks answered "#111" and "#110" a second and
//       the time from a block's send to its answer (p50, p99, max).
//   stb_alarm_load floor ENV STATEMENTS COUNT
//       the statements of one block (STATEMENTS, one a line) sent COUNT times in series on one
//       connection to the stb database, every result read whole. Prints the blocks a second.
//   stb_alarm_load flood STB_PORT KT310_PORT SECONDS BOXES
//       BOXES boxes register and send the largest blocks as fast as TCP takes them, reading no
//       answer; meanwhile a KT310 registers again and again (a new serial each time). Prints the
//       victim's registrations and their answer times.
//   stb_alarm_load idle KT310_PORT STB_PORT DEVICES SECONDS
//       DEVICES devices (half KT310s, half boxes) register and then stay silent for SECONDS.
#include <mysql.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../fleet.h"
#include "../load_support.h"
#include "../loopback_socket.h"
#include "../stb_alarm_block.h"

namespace {

using Clock = std::chrono::steady_clock;

// A value with more digits than `width` keeps them all, so the result can be longer than asked:
// Digits(42, 6) is "000042", Digits(1234567, 6) is "1234567".
std::string Digits(long value, int width) {
    char text[32];
    std::snprintf(text, sizeof text, "%0*ld", width, value);
    return text;
}

// 16 characters for n up to 999999, such as "5300001200007001" for 12, which fits the 20 bytes
// that an alarm block copies for the serial. Flood takes its numbers from 900000 on and Idle from
// 700000 on, so a FIRST below those keeps the runs' boxes apart.
std::string BoxSerial(long n) { return "53" + Digits(n, 6) + "00007001"; }
std::string DeviceSerial(long n) { return "20" + Digits(n, 6) + "00000310"; }

// Reads one answer line ("...\r\n") within `ms`; empty on a close or time-out.
std::string ReadLine(int fd, int ms) {
    std::string line;
    // One deadline covers the whole line, so bytes that trickle in do not extend the wait.
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (line.size() < 2 || line.compare(line.size() - 2, 2, "\r\n") != 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return std::string();
        pollfd p{fd, POLLIN, 0};
        // A time-out or an interrupted poll goes back to the deadline check instead of failing the
        // read.
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char c;
        // Reading a byte at a time takes nothing beyond this line's CR LF, so an answer already
        // queued behind it stays in the socket for the next call.
        if (::recv(fd, &c, 1, 0) != 1) return std::string();
        line += c;
    }
    // The CR LF stays in the result. Callers compare with "#111\r\n", and an empty string can only
    // mean that no whole line came.
    return line;
}

// A failed send, a close and a time-out all come back as an empty string, so callers cannot tell
// them apart.
std::string Ask(int fd, const std::string& line, int ms) {
    if (!bench::SendAll(fd, line + "\r\n")) return std::string();
    return ReadLine(fd, ms);
}

bool RegisterBox(int fd, const std::string& serial) {
    return Ask(fd, "ZOLI:REG Pelmora,stb," + serial + ",STB-1.0", 60000) == "#111\r\n";
}

// The registration is sent only after the class line was accepted. Each of the two answers has its
// own `ms`, so a call can wait twice that long for answers.
bool RegisterDevice(int fd, const std::string& serial, int ms) {
    return Ask(fd, "ZOLI:CLAS 310,Cable analyzer,slm", ms) == "#111\r\n" &&
           Ask(fd, "ZOLI:REG Pelmora,slm," + serial + ",V1.2", ms) == "#111\r\n";
}

// Registers all boxes one after another on this thread, then gives each its own thread and
// releases them together, so that only the block exchange is timed. Returns 2 for a wrong argument
// count, which makes main print the usage, and 1 when a box cannot register.
int Store(int argc, char** argv) {
    if (argc != 6 && argc != 7) return 2;
    const auto port = static_cast<std::uint16_t>(std::atoi(argv[2]));
    const int boxes = std::atoi(argv[3]);
    const int blocks = std::atoi(argv[4]);
    const long first = std::atol(argv[5]);
    const int channels = argc == 7 ? std::atoi(argv[6]) : bench::kAlarmChannels;
    // Each thread uses only its own box's slot and the vector is not resized, so the descriptors
    // need no lock.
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
            // The blocks are built before the clock starts, so building them costs no measured
            // time. Four variants are sent in turn: block 4 is made[0] again, and neighbouring
            // blocks differ in their values.
            for (int i = 0; i < 4; ++i) made.push_back(bench::AlarmBlock(serial, i, channels));
            ++ready;
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < blocks; ++i) {
                // A box whose send fails stops without counting that block, so the two counters
                // can add up to less than BOXES times BLOCKS.
                if (!bench::SendAll(fds[b], made[static_cast<std::size_t>(i % 4)])) return;
                const std::string answer = ReadLine(fds[b], 120000);
                if (answer == "#111\r\n") {
                    ++stored;
                } else {
                    // Any answer but "#111" counts here, a missing one too. After a refusal the
                    // box goes on; after no answer it stops, as its connection is no longer usable
                    // in step.
                    ++refused;
                    if (answer.empty()) return;
                }
            }
        });
    }
    while (ready.load() < boxes) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Taken once every thread has its blocks ready and just before the release, so thread start-up
    // is left out.
    const auto start = Clock::now();
    go = true;
    for (std::thread& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Closed only after the join, since the threads use these descriptors until they end.
    for (int fd : fds) ::close(fd);
    std::printf("{\"blocks\":%ld,\"refused\":%ld,\"seconds\":%.3f}\n", stored.load(), refused.load(),
                seconds);
    return 0;
}

// Runs the flooding boxes on threads of their own and the KT310 on this one, so the registration
// times show what the device sees while the service is loaded.
int Flood(int argc, char** argv) {
    if (argc != 6) return 2;
    const auto stbPort = static_cast<std::uint16_t>(std::atoi(argv[2]));
    const auto kt310Port = static_cast<std::uint16_t>(std::atoi(argv[3]));
    const int seconds = std::atoi(argv[4]);
    const int boxes = std::atoi(argv[5]);
    // Flooders and victim share this end, and it is set before the flooders register. With SECONDS
    // 10 and the two-second head start, the victim gets about 8 seconds.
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
            // Offset of the next byte to send within the block, which is repeated without end.
            std::size_t at = 0;
            while (Clock::now() < end) {
                // Sends only the rest of the current block. With MSG_NOSIGNAL a closed connection
                // gives an error here instead of a SIGPIPE that would end the whole process.
                const ssize_t n = ::send(fd, block.data() + at, block.size() - at, MSG_NOSIGNAL);
                // The send timeout of 200 ms lands here when TCP takes nothing, so the loop gets
                // back to checking `end` even while it is held back.
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
                if (n <= 0) break;
                floodBytes += n;
                // A partial send goes on where it stopped, which keeps the block boundaries right
                // in the stream. A full block is 40969 bytes (a payload of 40960, 7 bytes of head,
                // CR LF): at 40000 with 969 more sent, the offset returns to 0.
                at = (at + static_cast<std::size_t>(n)) % block.size();
            }
            ::close(fd);
        });
    }
    // The flood gets going before the victim starts.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::vector<double> times;
    long failed = 0;
    // `n` also advances after a failed attempt, so no serial is tried twice. An attempt begun
    // before `end` is finished even if it runs past it.
    for (long n = 0; Clock::now() < end; ++n) {
        const auto start = Clock::now();
        const int fd = bench::ConnectLoopback(kt310Port);
        const bool ok = fd >= 0 && RegisterDevice(fd, DeviceSerial(500000 + n), 10000);
        if (fd >= 0) ::close(fd);
        if (ok) {
            // Covers the connect, both answers and the close. Failed attempts add no time and show
            // only in `failed`.
            times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        } else {
            ++failed;
        }
    }
    for (std::thread& t : flooders) t.join();
    std::sort(times.begin(), times.end());
    // Needs `times` sorted. Takes the element at q times the size, rounded down and capped at the
    // last one: of 50 times, the median is index 25 and p99 index 49. Without a single success it
    // gives -1.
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
    // Each device holds a socket for the whole run, so the soft limit is raised to the hard one,
    // which needs no privilege.
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    std::vector<int> fds;
    for (int d = 0; d < devices; ++d) {
        // Even numbers are KT310s and odd ones boxes. Both kinds number from the same `d`, and
        // their serials differ in prefix and suffix as well.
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
    // Flushed before the silence, so that a reader behind a pipe learns at once that all devices
    // are registered.
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    for (int fd : fds) ::close(fd);
    return 0;
}

// One box of the fleet.
struct FleetBox {
    // -1 while the box has no connection; events for such a box are skipped.
    int fd = -1;
    // A box moves through these in order up to kFirstBlock, then rests in kAnswered until every
    // box is there. When the measuring starts, all go to kWaiting and stay in it. A lost
    // connection during set-up begins again at kConnecting.
    enum Step { kConnecting, kRegistering, kFirstBlock, kWaiting, kAnswered } step = kConnecting;
    // Bytes received that do not yet make a whole answer.
    std::string got;
    int round = 0;
    Clock::time_point sent{};
};

// Drives all boxes from one epoll loop in two phases. During set-up, lost or refused boxes are
// opened again until all have had their first block answered; while measuring, a lost box stays
// out and the rest go on.
int Fleet(int argc, char** argv) {
    if (argc != 8) return 2;
    const auto port = static_cast<std::uint16_t>(std::atoi(argv[2]));
    const int boxes = std::atoi(argv[3]);
    const int channels = std::atoi(argv[4]);
    const double seconds = std::atof(argv[5]);
    const int addresses = std::max(1, std::atoi(argv[6]));
    const long first = std::atol(argv[7]);
    fleet::RaiseOwnFileLimit();
    const std::vector<std::uint32_t> sources = fleet::Sources(fleet::kBoxSources, addresses);
    std::vector<FleetBox> fleetBoxes(static_cast<std::size_t>(boxes));
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    std::vector<std::size_t> retry;
    long failedAttempts = 0;
    // Used for the first attempt and for the retries. The index `i` goes into the epoll
    // registration and comes back as the event's data.u64, so the position of a box in
    // `fleetBoxes` must not change.
    const auto open = [&](std::size_t i) {
        FleetBox& b = fleetBoxes[i];
        b.fd = fleet::OpenFrom(sources[i % sources.size()], port);
        b.step = FleetBox::kConnecting;
        b.got.clear();
        if (b.fd < 0) return false;
        fleet::WatchConnect(epoll, b.fd, i);
        return true;
    };
    // A send that takes only part of the bytes counts as a failure, as nothing keeps the rest for
    // later. The time is taken before the call, so a wait includes the sending.
    const auto send = [](FleetBox& b, const std::string& bytes) {
        b.sent = Clock::now();
        return ::send(b.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    };
    // Building a block advances the box's round: the set-up block has the values of round 0, the
    // first measured one those of round 1.
    const auto block = [&](std::size_t i) {
        FleetBox& b = fleetBoxes[i];
        return bench::AlarmBlock(BoxSerial(first + static_cast<long>(i)), b.round++ % 4, channels);
    };
    for (std::size_t i = 0; i < fleetBoxes.size(); ++i) {
        if (!open(i)) retry.push_back(i);
    }
    // Boxes whose first block was answered; then the measured part runs until `end`.
    int ready = 0;
    bool measuring = false;
    Clock::time_point start{}, end{};
    long stored = 0, refused = 0;
    std::vector<double> waits;
    const auto setUpBy = Clock::now() + std::chrono::seconds(600);
    std::vector<epoll_event> events(1024);
    for (;;) {
        const auto now = Clock::now();
        // `end` has no meaning until the measuring starts, so set-up is limited by its own 600
        // seconds.
        if (measuring ? now >= end : now >= setUpBy) break;
        if (!measuring && ready == boxes) {
            // Every box's rows exist: each sends its next block, and the clock runs.
            measuring = true;
            start = Clock::now();
            end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
            for (std::size_t i = 0; i < fleetBoxes.size(); ++i) {
                FleetBox& b = fleetBoxes[i];
                b.step = FleetBox::kWaiting;
                if (!send(b, block(i))) std::fprintf(stderr, "box %zu: send failed\n", i);
            }
        }
        fleet::OpenAgain(retry, open);
        // The 10 ms limit brings the loop back to the clock and the retry list even when no box
        // has an event.
        const int n = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 10);
        for (int k = 0; k < n; ++k) {
            const std::size_t i = events[k].data.u64;
            FleetBox& b = fleetBoxes[i];
            if (b.fd < 0) continue;
            bool fail = (events[k].events & (EPOLLERR | EPOLLHUP)) != 0;
            if (!fail && b.step == FleetBox::kConnecting && (events[k].events & EPOLLOUT) != 0) {
                fleet::WatchAnswers(epoll, b.fd, i);
                b.step = FleetBox::kRegistering;
                fail = !send(
                    b, "ZOLI:REG Pelmora,stb," + BoxSerial(first + static_cast<long>(i)) + ",STB-1.0\r\n");
            }
            // A peer's close is read through recv too, so answers that arrived before it can still
            // be taken; recv then reports the close with 0.
            if (!fail && (events[k].events & (EPOLLIN | EPOLLRDHUP)) != 0) {
                char buffer[256];
                const ssize_t got = ::recv(b.fd, buffer, sizeof buffer, 0);
                if (got <= 0) {
                    fail = got == 0 || errno != EAGAIN;
                } else {
                    b.got.append(buffer, static_cast<std::size_t>(got));
                }
                // Both valid answers are 6 bytes long, so the stream is cut at fixed lengths. Of 8
                // bytes received, one answer is handled and 2 bytes wait for the rest.
                while (!fail && b.got.size() >= 6) {
                    const bool yes = b.got.compare(0, 6, "#111\r\n") == 0;
                    const bool no = b.got.compare(0, 6, "#110\r\n") == 0;
                    b.got.erase(0, 6);
                    if (!yes && !no) {
                        fail = true;
                        break;
                    }
                    switch (b.step) {
                        case FleetBox::kRegistering:
                            if (!yes) {
                                fail = true;
                                break;
                            }
                            b.step = FleetBox::kFirstBlock;
                            fail = !send(b, block(i));
                            break;
                        // Either answer makes the box ready; it then sends nothing until the
                        // measuring starts.
                        case FleetBox::kFirstBlock:
                            b.step = FleetBox::kAnswered;
                            ++ready;
                            break;
                        case FleetBox::kWaiting:
                            // An answer after the end is not counted, and the box sends no further
                            // block.
                            if (Clock::now() > end) break;
                            ++(yes ? stored : refused);
                            waits.push_back(
                                std::chrono::duration<double, std::milli>(Clock::now() - b.sent).count());
                            fail = !send(b, block(i));
                            break;
                        // In the other steps no request is open, so an answer there means the box
                        // and the service are out of step.
                        default:
                            fail = true;
                    }
                }
            }
            if (fail) {
                if (measuring) {
                    std::fprintf(stderr, "box %zu lost its connection while measured\n", i);
                    ::epoll_ctl(epoll, EPOLL_CTL_DEL, b.fd, nullptr);
                    ::close(b.fd);
                    b.fd = -1;
                    continue;
                }
                ++failedAttempts;
                // Only boxes in kAnswered were added to `ready`. Taking this one back keeps the
                // measuring from starting while a box is missing.
                if (b.step == FleetBox::kAnswered) --ready;
                ::epoll_ctl(epoll, EPOLL_CTL_DEL, b.fd, nullptr);
                ::close(b.fd);
                b.fd = -1;
                b.round = 0;
                retry.push_back(i);
            }
        }
    }
    const double took = measuring ? std::chrono::duration<double>(Clock::now() - start).count() : 0;
    // The kernel's memory with every box still connected.
    const fleet::KernelFigures kernel = fleet::Kernel();
    for (FleetBox& b : fleetBoxes) {
        if (b.fd >= 0) ::close(b.fd);
    }
    ::close(epoll);
    // Without a measured part there are no figures to print, and `took` would be 0 in the division
    // below.
    if (!measuring) {
        std::fprintf(stderr, "only %d of %d boxes were ready\n", ready, boxes);
        return 1;
    }
    std::printf(
        "{\"boxes\":%d,\"channels\":%d,\"blocks\":%ld,\"refused\":%ld,\"seconds\":%.3f,\"per_second\":%.1f,"
        "\"failed_attempts\":%ld,\"kernel_slab_kb\":%lld,\"tcp_mem_pages\":%lld,%s}\n",
        boxes, channels, stored, refused, took, static_cast<double>(stored) / took, failedAttempts,
        kernel.slabKb, kernel.tcpMemPages, fleet::LatencyJson("wait", waits).c_str());
    return 0;
}

// Sends the statements straight to the database, so the rate shows what the SQL alone costs
// without the service. A failed statement is counted and the run goes on; any error makes the exit
// code 1.
int Floor(int argc, char** argv) {
    if (argc != 5) return 2;
    const auto env = bench_load::ReadEnv(argv[2]);
    const long count = std::atol(argv[4]);
    std::vector<std::string> statements;
    std::ifstream in(argv[3]);
    for (std::string line; std::getline(in, line);) {
        // Each line is sent as a statement of its own, so one must not span lines.
        if (!line.empty()) statements.push_back(line);
    }
    if (statements.empty()) return 2;
    MYSQL* c = bench_load::ConnectDirect(env, "stb");
    if (c == nullptr) return 1;
    long errors = 0;
    const auto start = Clock::now();
    for (long n = 0; n < count; ++n) {
        for (const std::string& sql : statements) errors += bench_load::QueryAll(c, sql) ? 0 : 1;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    mysql_close(c);
    // The rate counts rounds of the whole list, not single statements: 200 rounds of 5 statements
    // in 2 seconds print 100.0.
    std::printf(
        "{\"blocks\":%ld,\"statements_per_block\":%zu,\"errors\":%ld,\"seconds\":%.3f,\"per_second\":%.1f}\n",
        count, statements.size(), errors, seconds, static_cast<double>(count) / seconds);
    return errors == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    // A missing or unknown mode gives 2, the same as a wrong argument count within a mode, so both
    // end in the usage line.
    const int result = mode == "store"   ? Store(argc, argv)
                       : mode == "flood" ? Flood(argc, argv)
                       : mode == "idle"  ? Idle(argc, argv)
                       : mode == "fleet" ? Fleet(argc, argv)
                       : mode == "floor" ? Floor(argc, argv)
                                         : 2;
    if (result == 2) std::fprintf(stderr, "usage: see the head of stb_alarm_load.cpp\n");
    return result;
}
