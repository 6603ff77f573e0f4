// Floods beside held set-top boxes, and Web clients that trickle:
//
//   flood_load devices --stb P --kt310 P --pid PID [--boxes N] [--addresses A] [--flood F]
//                      [--flood-addresses B] [--seconds S] [--inflight I] [--stall-seconds S]
//       N boxes from A addresses (127.0.0.2 and up) register and stay (serials 41xxxxxx00000311);
//       then F silent connections on each device port (the KT310 port and the box port) from B
//       addresses (127.1.0.2 and up), each opened again at once when the service closes it. For
//       S seconds meanwhile, from 127.0.0.1, a new KT310 (classification and registration) and a
//       new box register over and over, each connecting again when it is closed, each with 10 s
//       to be registered; and every 100 ms a random held box sends a command. One JSON line:
//       the registration times (p50/p99/max, failures), the held boxes' answers, the floods'
//       size and the connections the service closed, the service's threads and memory.
//   flood_load web --web P --pid PID [--clients N] [--addresses A] [--seconds S] [--idle-limit L]
//       N Web clients from A addresses (127.2.0.2 and up) each send one byte every 5 s and never
//       a line end (one closed by the service is not opened again; one refused tries again);
//       every 5 s a front-end from 127.0.0.1 connects and sends "ZOLWeb:DEVice:SELect
//       999999999999", with 10 s to get its answer line. One JSON line: each probe's time after
//       the clients were all connected and its answer time, and those after the idle limit L.
// The load stops opening connections when the machine's free process ids or memory run short.
#include <poll.h>

#include <atomic>
#include <csignal>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "../loopback_socket.h"
#include "workers.h"

namespace {

using fleet::Clock;

using fleet::Number;
using fleet::Options;

// Reads up to a line end within the time left until `deadline`; false on a close or time-out.
bool ReadLine(int fd, Clock::time_point deadline, std::string& line) {
    line.clear();
    while (line.size() < 2 || line.compare(line.size() - 2, 2, "\r\n") != 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buffer[64];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        line.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

// One device's registration from 127.0.0.1 with `seconds` for all of it: it connects again
// whenever the service closes it first. The seconds it took, or -1.
double Register(std::uint16_t port, const std::vector<std::string>& lines, double seconds) {
    const auto start = Clock::now();
    const auto deadline =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < deadline) {
        const int fd = bench::ConnectLoopback(port);
        if (fd < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        bool ok = true;
        std::string answer;
        for (const std::string& line : lines) {
            ok = bench::SendAll(fd, line + "\r\n") && ReadLine(fd, deadline, answer) && answer == "#111\r\n";
            if (!ok) break;
        }
        ::close(fd);
        if (ok) return fleet::SecondsSince(start);
    }
    return -1;
}

struct Victim {
    std::vector<double> ms;
    long failed = 0;
};

// Registers a new device every 200 ms until `stop`.
void RunVictim(std::atomic<bool>& stop, Victim& v, std::uint16_t port, bool box) {
    for (int n = 0; !stop.load(); ++n) {
        const auto begin = Clock::now();
        char serial[32];
        std::snprintf(serial, sizeof serial, box ? "42%06d00000311" : "51%06d00000310", n);
        const std::vector<std::string> lines =
            box ? std::vector<std::string>{std::string("ZOLI:REG Pelmora,stb,") + serial + ",STB-1.0"}
                : std::vector<std::string>{"ZOLI:CLAS 310,Cable analyzer,slm",
                                           std::string("ZOLI:REG Pelmora,slm,") + serial + ",V1.2"};
        const double seconds = Register(port, lines, 10);
        if (seconds < 0) {
            ++v.failed;
        } else {
            v.ms.push_back(seconds * 1000);
        }
        std::this_thread::sleep_until(begin + std::chrono::milliseconds(200));
    }
}

int Devices(int argc, char** argv) {
    const auto o = Options(argc, argv);
    const auto stb = static_cast<std::uint16_t>(Number(o, "--stb", 0));
    const auto kt310 = static_cast<std::uint16_t>(Number(o, "--kt310", 0));
    const int pid = static_cast<int>(Number(o, "--pid", 0));
    const long boxes = static_cast<long>(Number(o, "--boxes", 100000));
    const long flood = static_cast<long>(Number(o, "--flood", 50000));
    const double seconds = Number(o, "--seconds", 60);
    if (stb == 0 || kt310 == 0 || pid == 0) return 2;
    fleet::RaiseOwnFileLimit();

    fleet::WorkerSpec spec;
    spec.inflight = static_cast<int>(Number(o, "--inflight", 1000));
    spec.stallSeconds = Number(o, "--stall-seconds", 20);
    fleet::Workers held, floods;
    spec.port = stb;
    spec.sources = fleet::Sources(fleet::kBoxSources, static_cast<int>(Number(o, "--addresses", 100)));
    spec.count = static_cast<std::size_t>(boxes);
    held.Spawn(spec, fleet::PerProcess());
    spec.role = fleet::Role::kSilent;
    spec.sources =
        fleet::Sources(fleet::kFloodSources, static_cast<int>(Number(o, "--flood-addresses", 250)));
    spec.count = static_cast<std::size_t>(flood);
    spec.port = kt310;
    floods.Spawn(spec, fleet::PerProcess());
    const std::size_t kt310Workers = floods.size();
    spec.port = stb;
    floods.Spawn(spec, fleet::PerProcess());

    const auto start = Clock::now();
    std::vector<std::string> answers;
    for (std::size_t k = 0; k < held.size(); ++k)
        held.Send(k, "grow " + std::to_string(held.CountOf(k)) + " 100000");
    for (std::size_t k = 0; k < held.size(); ++k) answers.push_back(held.Receive(k));
    const fleet::Grown heldGrown = fleet::AddGrown(answers);
    const double heldSeconds = fleet::SecondsSince(start);
    std::fprintf(stderr, "flood_load: %ld boxes held in %.1f s%s%s\n", heldGrown.held, heldSeconds,
                 heldGrown.stopped.empty() ? "" : ", stopped: ", heldGrown.stopped.c_str());

    // The floods build up for at most 60 s.
    long long threadsPeak = 0, rssPeakKb = 0;
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
        while (sampling.load()) {
            const fleet::ProcessFigures p = fleet::Process(pid, false);
            threadsPeak = std::max(threadsPeak, p.threads);
            rssPeakKb = std::max(rssPeakKb, p.rssKb);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    const auto floodStart = Clock::now();
    for (std::size_t k = 0; k < floods.size(); ++k)
        floods.Send(k, "grow " + std::to_string(floods.CountOf(k)) + " 60");
    answers.clear();
    for (std::size_t k = 0; k < kt310Workers; ++k) answers.push_back(floods.Receive(k));
    const fleet::Grown floodKt310 = fleet::AddGrown(answers);
    answers.clear();
    for (std::size_t k = kt310Workers; k < floods.size(); ++k) answers.push_back(floods.Receive(k));
    const fleet::Grown floodStb = fleet::AddGrown(answers);
    const double floodSeconds = fleet::SecondsSince(floodStart);
    std::fprintf(stderr, "flood_load: floods at %ld and %ld after %.1f s\n", floodKt310.held, floodStb.held,
                 floodSeconds);

    // Victims and probes of the held boxes (ten a second in all) meanwhile.
    std::atomic<bool> stop{false};
    Victim kt310Victim, boxVictim;
    std::thread kt310Thread(RunVictim, std::ref(stop), std::ref(kt310Victim), kt310, false);
    std::thread boxThread(RunVictim, std::ref(stop), std::ref(boxVictim), stb, true);
    char probe[64];
    std::snprintf(probe, sizeof probe, "probe %.1f %.0f", seconds, 100.0 * static_cast<double>(held.size()));
    const fleet::Answers heldAnswers = fleet::AddAnswers(held.All(probe));
    stop.store(true);
    kt310Thread.join();
    boxThread.join();
    const fleet::Grown floodKt310End = fleet::AddGrown([&] {
        std::vector<std::string> a;
        for (std::size_t k = 0; k < kt310Workers; ++k) {
            floods.Send(k, "grow 0 0");
            a.push_back(floods.Receive(k));
        }
        return a;
    }());
    const fleet::Grown floodStbEnd = fleet::AddGrown([&] {
        std::vector<std::string> a;
        for (std::size_t k = kt310Workers; k < floods.size(); ++k) {
            floods.Send(k, "grow 0 0");
            a.push_back(floods.Receive(k));
        }
        return a;
    }());
    sampling.store(false);
    sampler.join();
    const fleet::ProcessFigures p = fleet::Process(pid, false);
    const long long loadRssKb =
        fleet::KeyedValue("/proc/self/status", "VmRSS") + held.RssKb() + floods.RssKb();
    held.All("quit");
    floods.All("quit");
    std::printf(
        "{\"boxes\":%ld,\"held\":%ld,\"held_seconds\":%.1f,\"held_stopped\":\"%s\",\"flood\":%ld,"
        "\"flood_kt310\":%ld,\"flood_stb\":%ld,\"flood_kt310_end\":%ld,\"flood_stb_end\":%ld,\"flood_"
        "seconds\":%.1f,"
        "\"flood_stopped\":\"%s\",\"closed_kt310\":%ld,\"closed_stb\":%ld,\"seconds\":%.1f,%s,\"kt310_"
        "failed\":%ld,"
        "%s,\"box_failed\":%ld,\"held_answered\":%ld,\"held_refused\":%ld,\"held_unanswered\":%ld,"
        "\"held_closed\":%ld,%s,\"threads_peak\":%lld,\"rss_peak_kb\":%lld,\"threads_end\":%lld,"
        "\"rss_end_kb\":%lld,\"load_rss_kb\":%lld}\n",
        boxes, heldGrown.held, heldSeconds, heldGrown.stopped.c_str(), flood, floodKt310.held, floodStb.held,
        floodKt310End.held, floodStbEnd.held, floodSeconds,
        !floodKt310.stopped.empty() ? floodKt310.stopped.c_str() : floodStb.stopped.c_str(),
        floodKt310End.closed - floodKt310.closed, floodStbEnd.closed - floodStb.closed, seconds,
        fleet::LatencyJson("kt310_registration", kt310Victim.ms).c_str(), kt310Victim.failed,
        fleet::LatencyJson("box_registration", boxVictim.ms).c_str(), boxVictim.failed, heldAnswers.answered,
        heldAnswers.refused, heldAnswers.unanswered, heldAnswers.closed,
        fleet::LatencyJson("held_command", heldAnswers.ms[1]).c_str(), threadsPeak, rssPeakKb, p.threads,
        p.rssKb, loadRssKb);
    return 0;
}

int Web(int argc, char** argv) {
    const auto o = Options(argc, argv);
    const auto port = static_cast<std::uint16_t>(Number(o, "--web", 0));
    const int pid = static_cast<int>(Number(o, "--pid", 0));
    const int clients = static_cast<int>(Number(o, "--clients", 2100));
    const double seconds = Number(o, "--seconds", 100);
    const double idleLimit = Number(o, "--idle-limit", 60);
    if (port == 0 || pid == 0) return 2;
    fleet::RaiseOwnFileLimit();
    fleet::Guard guard;
    fleet::Loop loop(&guard);
    fleet::Fleet trickle(fleet::Role::kTrickle, port,
                         fleet::Sources(fleet::kWebSources, static_cast<int>(Number(o, "--addresses", 21))),
                         clients);
    trickle.Inflight(500);
    loop.Add(trickle);
    trickle.Want(static_cast<std::size_t>(clients));
    // Connected once no more get in for a second (the table holds fewer than come).
    long last = -1;
    auto steady = Clock::now();
    while (fleet::SecondsSince(steady) < 1 && trickle.held < clients) {
        loop.Poll(10);
        if (trickle.held != last) {
            last = trickle.held;
            steady = Clock::now();
        }
    }
    const auto full = Clock::now();
    const long connected = trickle.held;
    const long long threadsFull = fleet::Process(pid, false).threads;

    struct Probe {
        double at, ms;
        bool answered;
    };
    std::vector<Probe> probes;
    std::mutex lock;
    std::atomic<bool> stop{false};
    std::thread prober([&] {
        for (auto next = Clock::now(); !stop.load(); next += std::chrono::seconds(5)) {
            std::this_thread::sleep_until(next);
            const auto begin = Clock::now();
            const auto deadline = begin + std::chrono::seconds(10);
            bool answered = false;
            std::string answer;
            while (!answered && Clock::now() < deadline && !stop.load()) {
                const int fd = bench::ConnectLoopback(port);
                if (fd < 0) continue;
                answered = bench::SendAll(fd, "ZOLWeb:DEVice:SELect 999999999999\r\n") &&
                           ReadLine(fd, deadline, answer);
                ::close(fd);
            }
            if (stop.load() && !answered) break;  // cut short by the end, not by the service
            std::lock_guard<std::mutex> hold(lock);
            probes.push_back({std::chrono::duration<double>(begin - full).count(),
                              std::chrono::duration<double, std::milli>(Clock::now() - begin).count(),
                              answered});
        }
    });
    loop.RunUntil([] { return false; }, seconds);
    stop.store(true);
    prober.join();
    std::vector<double> after;
    long afterFailed = 0;
    std::string list;
    for (const Probe& p : probes) {
        char text[96];
        std::snprintf(text, sizeof text, "%s[%.1f,%.1f,%d]", list.empty() ? "" : ",", p.at, p.ms,
                      p.answered ? 1 : 0);
        list += text;
        if (p.at < idleLimit) continue;
        if (p.answered) {
            after.push_back(p.ms);
        } else {
            ++afterFailed;
        }
    }
    std::printf(
        "{\"clients\":%d,\"connected\":%ld,\"threads_full\":%lld,\"refused_attempts\":%ld,\"closed_by_"
        "service\":%ld,"
        "\"idle_limit\":%.0f,\"seconds\":%.0f,\"probes\":[%s],%s,\"after_limit_failed\":%ld}\n",
        clients, connected, threadsFull, trickle.failed, trickle.closed, idleLimit, seconds, list.c_str(),
        fleet::LatencyJson("after_limit", after).c_str(), afterFailed);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    const std::string mode = argc > 1 ? argv[1] : "";
    const int result = mode == "devices" ? Devices(argc, argv) : mode == "web" ? Web(argc, argv) : 2;
    if (result == 2) std::fprintf(stderr, "usage: see the head of flood_load.cpp\n");
    return result;
}
