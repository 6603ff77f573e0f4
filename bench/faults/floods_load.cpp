// Floods of connections that never register, and a victim device that registers meanwhile:
//
//   floods_load SCENARIO KT310PORT STBPORT PID SECONDS [COUNT]
//
//   blocks  COUNT (50) connections to the KT310 port each announce the largest block
//           ("#867108864", 64 MiB) and send 1 KiB of it every 5 ms; each is opened again when
//           the service closes it.
//   kt310   COUNT (1000) silent connections to the KT310 port from 127.0.0.2, each opened again
//           at once when the service closes it.
//   stb     COUNT (16000) silent connections to the set-top-box port from 127.0.0.2 to
//           127.0.0.17, each opened again at once when the service closes it.
//
// For SECONDS a victim KT310 from 127.0.0.1 classifies itself, registers and disconnects every
// 200 ms (card type 310, serial numbers 30xxxxxx00000310). Prints one JSON line: the victim's
// registrations, their answer times, the service's (PID) resident memory before the flood, at its
// peak and 5 s after the flood ended, and its threads at the peak.
#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>

#include "../load_support.h"
#include "../loopback_socket.h"

namespace {

using bench_load::Clock;

long long ResidentKb(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long long value = 0;
    while (status >> key) {
        if (key == "VmRSS:") {
            status >> value;
            return value;
        }
        status.ignore(1 << 20, '\n');
    }
    return 0;
}

int Threads(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        if (key == "Threads:") {
            int value = 0;
            status >> value;
            return value;
        }
        status.ignore(1 << 20, '\n');
    }
    return 0;
}

// The flood: its connections, each opened again when the service closes it; with `block`, each
// announces the largest block and trickles it.
class Flood {
public:
    Flood(std::vector<std::string> sources, int port, int count, bool block)
        : sources_(std::move(sources)), port_(port), count_(count), block_(block), thread_([this] {
              Run();
          }) {}
    ~Flood() { Stop(); }
    void Stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    long opened() const { return opened_.load(); }
    long closed() const { return closed_.load(); }

private:
    int Open(std::size_t source) {
        const int fd = bench::ConnectLoopback(static_cast<std::uint16_t>(port_), 0, sources_[source].c_str());
        if (fd < 0) return -1;
        opened_.fetch_add(1);
        if (block_ && ::send(fd, "#867108864", 10, MSG_NOSIGNAL | MSG_DONTWAIT) != 10) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    void Run() {
        std::vector<pollfd> fds;
        std::vector<std::size_t> sourceOf;
        for (int i = 0; i < count_ && !stop_.load(); ++i) {
            const std::size_t s = static_cast<std::size_t>(i) % sources_.size();
            fds.push_back(pollfd{Open(s), POLLIN, 0});
            sourceOf.push_back(s);
        }
        const std::string kib(1024, 'a');
        auto nextTrickle = Clock::now();
        while (!stop_.load()) {
            if (::poll(fds.data(), fds.size(), 5) < 0 && errno != EINTR) break;
            const bool trickle = block_ && Clock::now() >= nextTrickle;
            if (trickle) nextTrickle = Clock::now() + std::chrono::milliseconds(5);
            for (std::size_t i = 0; i < fds.size() && !stop_.load(); ++i) {
                pollfd& p = fds[i];
                bool gone = p.fd < 0;
                if (!gone && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                    char buffer[64];
                    const ssize_t got = ::recv(p.fd, buffer, sizeof buffer, MSG_DONTWAIT);
                    gone = got == 0 || (got < 0 && errno != EAGAIN);
                }
                if (!gone && trickle)
                    gone = ::send(p.fd, kib.data(), kib.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
                           errno != EAGAIN;
                if (!gone) continue;
                if (p.fd >= 0) {
                    ::close(p.fd);
                    closed_.fetch_add(1);
                }
                p.fd = Open(sourceOf[i]);
                p.revents = 0;
            }
        }
        for (const pollfd& p : fds) {
            if (p.fd >= 0) ::close(p.fd);
        }
    }

    std::vector<std::string> sources_;
    int port_;
    int count_;
    bool block_;
    std::atomic<bool> stop_{false};
    std::atomic<long> opened_{0};
    std::atomic<long> closed_{0};
    std::thread thread_;
};

std::string VictimSerial(int i) {
    char text[32];
    std::snprintf(text, sizeof text, "30%06d00000310", i);
    return text;
}

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: floods_load blocks|kt310|stb KT310PORT STBPORT PID SECONDS [COUNT]\n");
        return 2;
    }
    const std::string scenario = argv[1];
    const int kt310 = std::atoi(argv[2]);
    const int stb = std::atoi(argv[3]);
    const int pid = std::atoi(argv[4]);
    const double seconds = std::atof(argv[5]);
    int count = argc > 6               ? std::atoi(argv[6])
                : scenario == "blocks" ? 50
                : scenario == "kt310"  ? 1000
                                       : 16000;
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    if (static_cast<rlim_t>(count) + 200 > files.rlim_cur) count = static_cast<int>(files.rlim_cur) - 200;

    const long long before = ResidentKb(pid);
    const int threadsBefore = Threads(pid);
    std::vector<std::string> sources;
    int port = kt310;
    if (scenario == "blocks") {
        sources = {"127.0.0.1"};
    } else if (scenario == "kt310") {
        sources = {"127.0.0.2"};
    } else {
        for (int a = 2; a <= 17; ++a) sources.push_back("127.0.0." + std::to_string(a));
        port = stb;
    }
    long long peak = before;
    int threadsPeak = threadsBefore;
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
        while (sampling.load()) {
            peak = std::max(peak, ResidentKb(pid));
            threadsPeak = std::max(threadsPeak, Threads(pid));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    std::vector<double> answers;
    int failed = 0;
    long opened = 0, closed = 0;
    {
        Flood flood(sources, port, count, scenario == "blocks");
        const auto end = Clock::now() + std::chrono::duration<double>(seconds);
        for (int i = 0; Clock::now() < end; ++i) {
            const auto start = Clock::now();
            bench_load::Device victim;
            const bool ok =
                victim.Connect(kt310) && victim.Confirmed("ZOLInstrument:CLASs 310,Cable analyzer,slm") &&
                victim.Confirmed("ZOLInstrument:REGister Pelmora,slm," + VictimSerial(i) + ",V1.2");
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            if (ok) {
                answers.push_back(ms);
            } else {
                ++failed;
            }
            std::this_thread::sleep_until(start + std::chrono::milliseconds(200));
        }
        opened = flood.opened();
        closed = flood.closed();
    }
    // The flood's connections are closed: what stays resident a while later.
    const auto settle = Clock::now() + std::chrono::seconds(30);
    while (Threads(pid) > threadsBefore + 5 && Clock::now() < settle)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::this_thread::sleep_for(std::chrono::seconds(5));
    sampling.store(false);
    sampler.join();
    const long long after = ResidentKb(pid);
    std::printf(
        "{\"scenario\":\"%s\",\"flood\":%d,\"opened\":%ld,\"closed_by_service\":%ld,\"victim_ok\":%zu,"
        "\"victim_failed\":%d,\"answer_p50_ms\":%.1f,\"answer_p99_ms\":%.1f,\"answer_max_ms\":%.1f,"
        "\"rss_before_mb\":%.1f,\"rss_peak_mb\":%.1f,\"rss_after_mb\":%.1f,\"threads_before\":%d,"
        "\"threads_peak\":%d}\n",
        scenario.c_str(), count, opened, closed, answers.size(), failed, Percentile(answers, 0.5),
        Percentile(answers, 0.99), answers.empty() ? 0.0 : *std::max_element(answers.begin(), answers.end()),
        before / 1024.0, peak / 1024.0, after / 1024.0, threadsBefore, threadsPeak);
    return 0;
}
