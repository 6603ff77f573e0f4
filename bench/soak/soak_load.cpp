// The mixed traffic of bench/soak/run against a running ZolServer, on loopback, for a given time:
//
//   soak_load --web P --net P --kt310 P --stb P --pid PID --seconds N --acked FILE [options]
//
// - registrars: KT310s that connect, classify, register and leave, over and over (each cycles
//   through 25 serials of its own);
// - uploaders: KT310s signed in as user<i> that upload CSV histories of work order 1, project 1,
//   each with a test time of its own; every "#111" is counted in FILE (serial, uploads acknowledged)
//   for the loss check that follows the run;
// - boxes: set-top boxes that register and send alarm blocks, and register again now and then;
// - devices: platform devices at 127.0.0.11 on, each answering the type and identity queries and
//   then every command with a block that echoes the command's token (at once, or after a slow
//   command's wait); each drops its connection at times and connects again at once;
// - clients: Web clients that attach to a device by its address and send commands; some leave
//   in the middle of an exchange (before or after the device read the command).
//
// Prints JSON lines: {"sample":..} with the service's VmRSS and thread count every --sample s,
// {"interval":..} with the counts of the last --interval s, and {"total":..} at the end.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../csv_history_file.h"
#include "../loopback_socket.h"

namespace {

using Clock = std::chrono::steady_clock;

// What the load counts, by name; printed in this order.
enum Count {
    kRegOk,
    kRegRefused,
    kRegUnanswered,
    kUploadAcked,
    kUploadRefused,
    kUploadUnanswered,
    kStbRegOk,
    kStbRegRefused,
    kStbRegUnanswered,
    kAlarmOk,
    kAlarmRefused,
    kAlarmUnanswered,
    kDevConnects,
    kDevQueriesAnswered,
    kDevCommands,
    kDevClosedBeforeServing,
    kDevDropped,
    kDevReconnects,
    kAttaches,
    kAttachOk,
    kAttachRefused,
    kAttachUnanswered,
    kCommands,
    kRight,
    kWrong,
    kErr1,
    kErr2,
    kErr3,
    kErr4,
    kCommandClosed,
    kCommandUnanswered,
    kLeft,
    kCountKinds
};

const char* const kNames[kCountKinds] = {
    "kt310_registered",
    "kt310_refused",
    "kt310_unanswered",
    "uploads_acked",
    "uploads_refused",
    "uploads_unanswered",
    "stb_registered",
    "stb_refused",
    "stb_unanswered",
    "alarms_stored",
    "alarms_refused",
    "alarms_unanswered",
    "device_connects",
    "device_queries_answered",
    "device_commands",
    "device_closed_before_serving",
    "device_dropped",
    "device_reconnects",
    "attaches",
    "attach_ok",
    "attach_refused",
    "attach_unanswered",
    "commands",
    "right",
    "wrong",
    "err1",
    "err2",
    "err3",
    "err4",
    "command_closed",
    "command_unanswered",
    "left_mid_exchange",
};

std::atomic<long> g_counts[kCountKinds];
void Add(Count c) { g_counts[c].fetch_add(1, std::memory_order_relaxed); }

// Each kind stops when told: the clients first, so that the devices answer their last commands.
std::atomic<bool> g_stopClients{false};
std::atomic<bool> g_stopDevices{false};

constexpr int kAnswerMs = 30000;

struct Options {
    int web = 0, net = 0, kt310 = 0, stb = 0, pid = 0;
    double seconds = 600;
    std::string acked;
    double interval = 10, sample = 5;
    int registrars = 4, uploaders = 4, rows = 300, boxes = 20, devices = 8, clients = 16;
    int leavePercent = 5;
    double reconnectSeconds = 45;
    unsigned seed = 1;
};

enum class Got { kOk, kClosed, kTimeout };

// Exactly `count` bytes within `ms`.
Got ReadExactly(int fd, std::size_t count, std::string& out, int ms) {
    out.clear();
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (out.size() < count) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return Got::kTimeout;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buffer[65536];
        const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, count - out.size()), 0);
        if (n <= 0) return Got::kClosed;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return Got::kOk;
}

// One line up to its CR LF (kept out of `line`).
Got ReadLine(int fd, std::string& line, int ms) {
    line.clear();
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (line.size() < 2 || line.compare(line.size() - 2, 2, "\r\n") != 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return Got::kTimeout;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char c;
        if (::recv(fd, &c, 1, 0) != 1) return Got::kClosed;
        line += c;
    }
    line.resize(line.size() - 2);
    return Got::kOk;
}

// A definite-length block's payload; the service's error words are blocks too ("#16err:-1").
Got ReadBlock(int fd, std::string& payload, int ms) {
    std::string head, digits;
    Got got = ReadExactly(fd, 2, head, ms);
    if (got != Got::kOk) return got;
    if (head[0] != '#' || head[1] < '1' || head[1] > '9') return Got::kClosed;
    if ((got = ReadExactly(fd, static_cast<std::size_t>(head[1] - '0'), digits, ms)) != Got::kOk) return got;
    if ((got = ReadExactly(fd, std::strtoul(digits.c_str(), nullptr, 10) + 2, payload, ms)) != Got::kOk)
        return got;
    payload.resize(payload.size() - 2);
    return Got::kOk;
}

std::string Block(const std::string& payload) {
    const std::string length = std::to_string(payload.size());
    return "#" + std::to_string(length.size()) + length + payload + "\r\n";
}

// "#111", "#110" or nothing to a command line.
Got Ask(int fd, const std::string& line, std::string& answer) {
    if (!bench::SendAll(fd, line + "\r\n")) return Got::kClosed;
    return ReadLine(fd, answer, kAnswerMs);
}

// Sleeps `ms`, or less when the kind is told to stop.
void Pause(const std::atomic<bool>& stop, int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!stop.load() && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 20)));
}

std::string Digits(long value, int width) {
    char text[32];
    std::snprintf(text, sizeof text, "%0*ld", width, value);
    return text;
}

// The three answers of a KT310's sign-in; the first that is not "#111" says why it failed.
Count SignIn(int fd, const std::string& serial, const std::string& user) {
    for (const std::string& line :
         {std::string("ZOLInstrument:CLASs 310,Cable analyzer,slm"),
          "ZOLInstrument:REGister Pelmora,slm," + serial + ",V1.2",
          user.empty() ? std::string() : "ZOLInstrument:SYNC:USER " + user + ",pw"}) {
        if (line.empty()) break;
        std::string answer;
        const Got got = Ask(fd, line, answer);
        if (got != Got::kOk) return kRegUnanswered;
        if (answer != "#111") return kRegRefused;
    }
    return kRegOk;
}

struct Uploads {
    std::mutex lock;
    std::map<std::string, long> acked;  // serial -> uploads answered "#111"
};

class Soak {
public:
    explicit Soak(const Options& o) : o_(o) {}
    int Run();

private:
    void Registrar(int r);
    void Uploader(int u);
    void Box(int b);
    void Device(int d);
    void Client(int c);
    void Sampler(const Clock::time_point start, const Clock::time_point end);

    const Options& o_;
    Uploads uploads_;
    long rowsPerUpload_ = 0;
};

void Soak::Registrar(int r) {
    for (long k = 0; !g_stopClients.load(); ++k) {
        const int fd = bench::ConnectLoopback(static_cast<std::uint16_t>(o_.kt310));
        if (fd < 0) {
            Add(kRegUnanswered);
            Pause(g_stopClients, 100);
            continue;
        }
        Add(SignIn(fd, "31" + Digits(r * 100 + k % 25, 6) + "00000310", std::string()));
        ::close(fd);
        Pause(g_stopClients, 100);
    }
}

void Soak::Uploader(int u) {
    const std::string serial = "20" + Digits(u, 6) + "00000310";
    const std::string user = "user" + std::to_string(u);
    long stamp = 1000000L * (u + 1);
    while (!g_stopClients.load()) {
        const int fd = bench::ConnectLoopback(static_cast<std::uint16_t>(o_.kt310));
        if (fd < 0 || SignIn(fd, serial, user) != kRegOk) {
            if (fd >= 0) ::close(fd);
            Add(kUploadUnanswered);
            Pause(g_stopClients, 500);
            continue;
        }
        while (!g_stopClients.load()) {
            long rows = 0;
            const std::string file = Block(bench_load::CsvFile(o_.rows, stamp++, rows));
            std::string answer;
            Got got = Ask(fd, "ZOLInstrument:PUSH:MEASurement " + user + ",1,1", answer);
            if (got == Got::kOk && answer == "#111") {
                got = bench::SendAll(fd, file) ? ReadLine(fd, answer, 120000) : Got::kClosed;
            }
            if (got != Got::kOk) {
                Add(kUploadUnanswered);
                break;
            }
            if (answer == "#111") {
                Add(kUploadAcked);
                std::lock_guard<std::mutex> hold(uploads_.lock);
                ++uploads_.acked[serial];
            } else {
                Add(kUploadRefused);
            }
            Pause(g_stopClients, 500);
        }
        ::close(fd);
    }
}

// An alarm block of `channels` channels, its values varied by `round`.
std::string AlarmBlock(const std::string& serial, int channels, int round) {
    std::string p(static_cast<std::size_t>(28 + 18 * channels), '\0');
    p[0] = 4;
    std::memcpy(&p[4], serial.data(), std::min<std::size_t>(serial.size(), 20));
    const std::int32_t count = channels;
    std::memcpy(&p[24], &count, 4);
    for (int c = 0; c < channels; ++c) {
        char* at = &p[static_cast<std::size_t>(28 + 18 * c)];
        const auto channel = static_cast<std::int16_t>(c + 1);
        std::memcpy(at, &channel, 2);
        for (int v = 0; v < 6; ++v) at[2 + v] = static_cast<char>((c + v + round) & 0xff);
    }
    return Block(p);
}

void Soak::Box(int b) {
    const std::string serial = "53" + Digits(b, 6) + "00007001";
    std::mt19937 random(o_.seed * 7919u + static_cast<unsigned>(b));
    while (!g_stopClients.load()) {
        const int fd = bench::ConnectLoopback(static_cast<std::uint16_t>(o_.stb));
        std::string answer;
        const Got got =
            fd < 0 ? Got::kClosed : Ask(fd, "ZOLI:REG Pelmora,stb," + serial + ",STB-1.0", answer);
        if (got != Got::kOk || answer != "#111") {
            Add(got != Got::kOk ? kStbRegUnanswered : kStbRegRefused);
            if (fd >= 0) ::close(fd);
            Pause(g_stopClients, 500);
            continue;
        }
        Add(kStbRegOk);
        // A box stays for a minute or so, sending a block a second, and registers again.
        const int blocks = 40 + static_cast<int>(random() % 40);
        for (int i = 0; i < blocks && !g_stopClients.load(); ++i) {
            if (!bench::SendAll(fd, AlarmBlock(serial, 64, i))) {
                Add(kAlarmUnanswered);
                break;
            }
            const Got stored = ReadLine(fd, answer, kAnswerMs);
            if (stored != Got::kOk) {
                Add(kAlarmUnanswered);
                break;
            }
            Add(answer == "#111" ? kAlarmOk : kAlarmRefused);
            Pause(g_stopClients, 1000);
        }
        ::close(fd);
    }
}

std::string DeviceAddress(int d) { return "127.0.0." + std::to_string(11 + d); }

void Soak::Device(int d) {
    const std::string address = DeviceAddress(d);
    const std::string serial = "99" + Digits(d, 6) + "00000640";
    std::mt19937 random(o_.seed * 104729u + static_cast<unsigned>(d));
    const auto reconnectAfter = [&] {
        const double s = o_.reconnectSeconds * (0.5 + (random() % 1000) / 1000.0);
        return Clock::now() + std::chrono::milliseconds(static_cast<long>(s * 1000));
    };
    while (!g_stopDevices.load()) {
        const int fd = bench::ConnectLoopback(static_cast<std::uint16_t>(o_.net), 0, address.c_str());
        if (fd < 0) {
            Pause(g_stopDevices, 200);
            continue;
        }
        Add(kDevConnects);
        std::string got;
        const bool answered = ReadExactly(fd, 22, got, kAnswerMs) == Got::kOk &&
                              got.compare(0, 19, "COMMon:DEVice:TYPe?") == 0 &&
                              bench::SendAll(fd, Block("640,GW640 family,gw640")) &&
                              ReadExactly(fd, 8, got, kAnswerMs) == Got::kOk &&
                              got.compare(0, 5, "*IDN?") == 0 &&
                              bench::SendAll(fd, Block("ZOL,GW640," + serial + ",V2.1"));
        if (!answered) {
            Add(kDevClosedBeforeServing);
            ::close(fd);
            Pause(g_stopDevices, 200);
            continue;
        }
        Add(kDevQueriesAnswered);
        // Serves commands until it drops the connection itself (and connects again at once), or the
        // service closes it (then it connects again after a moment).
        const auto drop = reconnectAfter();
        long served = 0;
        bool closedByService = false;
        while (!g_stopDevices.load() && Clock::now() < drop) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            std::string line;
            if (ReadLine(fd, line, kAnswerMs) != Got::kOk) {
                closedByService = true;
                break;
            }
            Add(kDevCommands);
            ++served;
            const std::size_t space = line.rfind(' ');
            const std::string token = space == std::string::npos ? line : line.substr(space + 1);
            // Most commands are answered at once; some are slow, a few very slow.
            const unsigned kind = random() % 100;
            const int wait = kind < 70   ? 0
                             : kind < 95 ? 100 + static_cast<int>(random() % 400)
                                         : 1000 + static_cast<int>(random() % 1000);
            if (wait > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait));
            if (!bench::SendAll(fd, Block(token))) {
                closedByService = true;
                break;
            }
        }
        ::close(fd);
        if (closedByService) {
            Add(served > 0 ? kDevDropped : kDevClosedBeforeServing);
            Pause(g_stopDevices, 200);
        } else if (!g_stopDevices.load()) {
            Add(kDevReconnects);
        }
    }
}

void Soak::Client(int c) {
    std::mt19937 random(o_.seed * 15485863u + static_cast<unsigned>(c));
    long token = static_cast<long>(c) * 100000000L;
    while (!g_stopClients.load()) {
        const int fd = bench::ConnectLoopback(static_cast<std::uint16_t>(o_.web));
        if (fd < 0) {
            Pause(g_stopClients, 200);
            continue;
        }
        Add(kAttaches);
        std::string answer;
        const Got attached = Ask(
            fd, "ZOLWeb:DEVice:ADDRess " + DeviceAddress(static_cast<int>(random() % o_.devices)), answer);
        if (attached != Got::kOk || answer != "#15err:0") {
            Add(attached == Got::kOk ? kAttachRefused : kAttachUnanswered);
            ::close(fd);
            Pause(g_stopClients, 200);
            continue;
        }
        Add(kAttachOk);
        const int commands = 1 + static_cast<int>(random() % 20);
        for (int i = 0; i < commands && !g_stopClients.load(); ++i) {
            const std::string mine = std::to_string(++token);
            Add(kCommands);
            if (!bench::SendAll(fd, "SOAK:ECHO? " + mine + "\r\n")) {
                Add(kCommandClosed);
                break;
            }
            if (static_cast<int>(random() % 100) < o_.leavePercent) {
                // Gone before the reply: at once (the device may not have read the command yet) or
                // a little later (it has, and may be answering).
                std::this_thread::sleep_for(
                    std::chrono::milliseconds(random() % 2 == 0 ? 0 : random() % 300));
                Add(kLeft);
                break;
            }
            std::string payload;
            const Got got = ReadBlock(fd, payload, kAnswerMs);
            if (got != Got::kOk) {
                Add(got == Got::kClosed ? kCommandClosed : kCommandUnanswered);
                break;
            }
            if (payload == mine) {
                Add(kRight);
            } else if (payload.compare(0, 6, "err:-1") == 0) {
                Add(kErr1);
            } else if (payload.compare(0, 6, "err:-2") == 0) {
                Add(kErr2);
            } else if (payload.compare(0, 6, "err:-3") == 0) {
                Add(kErr3);
            } else if (payload.compare(0, 6, "err:-4") == 0) {
                Add(kErr4);
            } else {
                Add(kWrong);
            }
        }
        ::close(fd);
        Pause(g_stopClients, 50);
    }
}

// The service's resident memory (kB) and threads, from /proc; false once it has gone.
bool ServiceSample(int pid, long& rssKb, long& threads) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    rssKb = threads = -1;
    while (status >> key) {
        if (key == "VmRSS:") status >> rssKb;
        if (key == "Threads:") status >> threads;
    }
    return rssKb >= 0 && threads >= 0;
}

void PrintCounts(const char* label, double t, const long (&counts)[kCountKinds]) {
    std::string line = "{\"" + std::string(label) + "\": " + std::to_string(t);
    for (int k = 0; k < kCountKinds; ++k)
        line += ", \"" + std::string(kNames[k]) + "\": " + std::to_string(counts[k]);
    std::printf("%s}\n", line.c_str());
    std::fflush(stdout);
}

void Soak::Sampler(const Clock::time_point start, const Clock::time_point end) {
    long last[kCountKinds] = {};
    auto nextSample = start;
    auto nextInterval = start + std::chrono::milliseconds(static_cast<long>(o_.interval * 1000));
    while (Clock::now() < end) {
        const auto now = Clock::now();
        const double t = std::chrono::duration<double>(now - start).count();
        if (now >= nextSample) {
            long rss = 0, threads = 0;
            if (ServiceSample(o_.pid, rss, threads)) {
                std::printf("{\"sample\": %.1f, \"rss_kb\": %ld, \"threads\": %ld}\n", t, rss, threads);
                std::fflush(stdout);
            }
            nextSample += std::chrono::milliseconds(static_cast<long>(o_.sample * 1000));
        }
        if (now >= nextInterval) {
            long delta[kCountKinds];
            for (int k = 0; k < kCountKinds; ++k) {
                const long v = g_counts[k].load();
                delta[k] = v - last[k];
                last[k] = v;
            }
            PrintCounts("interval", t, delta);
            nextInterval += std::chrono::milliseconds(static_cast<long>(o_.interval * 1000));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

int Soak::Run() {
    const auto start = Clock::now();
    const auto end = start + std::chrono::milliseconds(static_cast<long>(o_.seconds * 1000));
    std::vector<std::thread> devices, clients;
    for (int d = 0; d < o_.devices; ++d) devices.emplace_back([this, d] { Device(d); });
    for (int r = 0; r < o_.registrars; ++r) clients.emplace_back([this, r] { Registrar(r); });
    for (int u = 0; u < o_.uploaders; ++u) clients.emplace_back([this, u] { Uploader(u); });
    for (int b = 0; b < o_.boxes; ++b) clients.emplace_back([this, b] { Box(b); });
    for (int c = 0; c < o_.clients; ++c) clients.emplace_back([this, c] { Client(c); });
    Sampler(start, end);
    g_stopClients.store(true);
    for (std::thread& t : clients) t.join();
    g_stopDevices.store(true);
    for (std::thread& t : devices) t.join();
    long totals[kCountKinds];
    for (int k = 0; k < kCountKinds; ++k) totals[k] = g_counts[k].load();
    PrintCounts("total", std::chrono::duration<double>(Clock::now() - start).count(), totals);
    long rows = 0;
    bench_load::CsvFile(o_.rows, 0, rows);
    std::ofstream acked(o_.acked);
    acked << "rows " << rows << "\n";
    for (const auto& [serial, count] : uploads_.acked) acked << serial << " " << count << "\n";
    return acked.good() ? 0 : 1;
}

bool Parse(int argc, char** argv, Options& o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const char* value = argv[i + 1];
        const std::map<std::string, int*> ints = {
            {"--web", &o.web},
            {"--net", &o.net},
            {"--kt310", &o.kt310},
            {"--stb", &o.stb},
            {"--pid", &o.pid},
            {"--registrars", &o.registrars},
            {"--uploaders", &o.uploaders},
            {"--rows", &o.rows},
            {"--boxes", &o.boxes},
            {"--devices", &o.devices},
            {"--clients", &o.clients},
            {"--leave-percent", &o.leavePercent},
        };
        if (const auto found = ints.find(key); found != ints.end()) {
            *found->second = std::atoi(value);
        } else if (key == "--seconds") {
            o.seconds = std::atof(value);
        } else if (key == "--interval") {
            o.interval = std::atof(value);
        } else if (key == "--sample") {
            o.sample = std::atof(value);
        } else if (key == "--reconnect-s") {
            o.reconnectSeconds = std::atof(value);
        } else if (key == "--seed") {
            o.seed = static_cast<unsigned>(std::atol(value));
        } else if (key == "--acked") {
            o.acked = value;
        } else {
            return false;
        }
    }
    return o.web > 0 && o.net > 0 && o.kt310 > 0 && o.stb > 0 && o.pid > 0 && !o.acked.empty() &&
           o.devices > 0 && o.devices <= 240;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!Parse(argc, argv, options)) {
        std::fprintf(stderr, "usage: see the head of soak_load.cpp\n");
        return 2;
    }
    return Soak(options).Run();
}
