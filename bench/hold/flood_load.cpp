// Floods beside held set-top boxes, the device ports at capacity, devices that come back at once,
// late registrations, and Web clients that trickle:
//
//   flood_load devices --stb P --kt310 P --pid PID [--boxes N] [--addresses A] [--flood F]
//                      [--flood-addresses B] [--seconds S] [--victims V] [--log FILE]
//                      [--inflight I] [--stall-seconds S]
//       N boxes from A addresses (127.0.0.2 and up) register and stay (serials 41xxxxxx00000311);
//       then F silent connections on each device port (the KT310 port and the box port) from B
//       addresses (127.1.0.2 and up), each opened again at once when the service closes it. For
//       S seconds meanwhile, from 127.0.0.1, V new KT310s (classification and registration in one
//       write) and V new boxes register, spread over the S seconds (all V are tried, past the S
//       seconds when registrations are slow), each connecting again when it is closed, each with
//       10 s to be registered (the aim is 2 s); and every 100 ms a random held box sends a
//       command. One JSON line: the registration times (p50/p99/max, within 2 s, failures), the
//       held boxes' answers, the floods' size and the connections the service closed, the
//       service's log's growth meanwhile, the service's threads and memory.
//   flood_load capacity --stb P --kt310 P --web P --pid PID [--boxes N] [--storm M] [--addresses A]
//                       [--tries T]
//       N boxes from A addresses register and stay; then T fresh KT310s (one write each) and T
//       fresh Web clients are timed. The boxes go; then M boxes register at once, each once: how
//       many are answered "#111" and how many refused, how many of those answered are closed
//       by the service in the 15 s after, and T fresh KT310s again.
//   flood_load reconnect --kt310 P --stb P [--devices D] [--boxes X]
//       D KT310s register, stop reading their answers and send commands until TCP holds the rest
//       back, close, connect again at once and register (asking again while the answer is "#110"),
//       all at the same time: the time from each close to its "#111". Once with the classification
//       answered before the registration is sent, once with both in one write; then X boxes
//       register, close and register again at once.
//   flood_load late --kt310 P --stb P --pid PID --lock COMMAND [--rounds R] [--flood F]
//                   [--flood-addresses B]
//       F silent connections on the box port as above; then R rounds of: COMMAND (which holds the
//       device rows and prints "locked" once it does, then lets them go), and a KT310 that sends
//       its classification and registration in one write, waits for its "#111" and asks the date:
//       how many are served after their "#111".
//   flood_load web --web P --pid PID [--clients N] [--addresses A] [--seconds S] [--idle-limit L]
//       N Web clients from A addresses (127.2.0.2 and up) each send one byte every 5 s and never
//       a line end (one closed by the service is not opened again; one refused tries again);
//       every 5 s a front-end from 127.0.0.1 connects and sends "ZOLWeb:DEVice:SELect
//       999999999999", with 10 s to get its answer line. One JSON line: each probe's time after
//       the clients were all connected and its answer time, and those after the idle limit L.
// The load stops opening connections when the machine's free process ids or memory run short.
#include <dirent.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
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

Clock::time_point After(double seconds) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Sends `lines` in one write and reads an answer for each; true when all were "#111".
bool AskAll(int fd, const std::vector<std::string>& lines, Clock::time_point deadline) {
    std::string bytes;
    for (const std::string& line : lines) bytes += line + "\r\n";
    if (!bench::SendAll(fd, bytes)) return false;
    std::string answer;
    for (std::size_t k = 0; k < lines.size(); ++k) {
        // Answers are six bytes; two may come in one read.
        if (answer.size() < 6 && !ReadLine(fd, deadline, answer)) return false;
        if (answer.compare(0, 6, "#111\r\n") != 0) return false;
        answer.erase(0, 6);
    }
    return true;
}

// One device's registration from 127.0.0.1 with `seconds` for all of it: its lines go in one
// write, and it connects again whenever the service closes it first. The seconds it took, or -1.
// `keep`, when given, gets the registered connection; otherwise it is closed.
double Register(std::uint16_t port, const std::vector<std::string>& lines, double seconds,
                int* keep = nullptr) {
    const auto start = Clock::now();
    const auto deadline = After(seconds);
    while (Clock::now() < deadline) {
        const int fd = bench::ConnectLoopback(port);
        if (fd < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        const bool ok = AskAll(fd, lines, deadline);
        if (ok && keep != nullptr) {
            *keep = fd;
        } else {
            ::close(fd);
        }
        if (ok) return fleet::SecondsSince(start);
    }
    return -1;
}

std::vector<std::string> Kt310Lines(const char* prefix, int n) {
    char serial[32];
    std::snprintf(serial, sizeof serial, "%s%06d00000310", prefix, n);
    return {"ZOLI:CLAS 310,Cable analyzer,slm", std::string("ZOLI:REG Pelmora,slm,") + serial + ",V1.2"};
}

// A fresh Web client's command and its answer line within 10 s: the milliseconds, or -1.
double WebAnswer(std::uint16_t port) {
    const auto begin = Clock::now();
    const auto deadline = After(10);
    std::string answer;
    while (Clock::now() < deadline) {
        const int fd = bench::ConnectLoopback(port);
        if (fd < 0) continue;
        const bool answered =
            bench::SendAll(fd, "ZOLWeb:DEVice:SELect 999999999999\r\n") && ReadLine(fd, deadline, answer);
        ::close(fd);
        if (answered) return std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
    }
    return -1;
}

// The descriptors process `pid` has open.
long OpenDescriptors(int pid) {
    DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr) return -1;
    long count = 0;
    while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
    ::closedir(dir);
    return count;
}

long FileBytes(const std::string& path) {
    struct stat st {};
    return path.empty() || ::stat(path.c_str(), &st) != 0 ? -1 : static_cast<long>(st.st_size);
}

// Registration times: all, how many within `aimMs`, and the failures.
struct Timed {
    std::vector<double> ms;
    long failed = 0;
    long Within(double aimMs) const {
        return static_cast<long>(std::count_if(ms.begin(), ms.end(), [&](double v) { return v <= aimMs; }));
    }
    void Add(double seconds) {
        if (seconds < 0) {
            ++failed;
        } else {
            ms.push_back(seconds * 1000);
        }
    }
    std::string Json(const char* name) const {
        char tail[96];
        std::snprintf(tail, sizeof tail, ",\"%s_within_2s\":%ld,\"%s_failed\":%ld", name, Within(2000), name,
                      failed);
        return fleet::LatencyJson(name, ms) + tail;
    }
};

// Registers `count` new devices, one every `seconds` / `count` (or after the one before, when
// that took longer): every one is tried, the last ones past `seconds` when registrations are slow.
void RunVictim(Timed& v, std::uint16_t port, bool box, int count, double seconds) {
    const auto every = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(seconds / std::max(1, count)));
    auto next = Clock::now();
    for (int n = 0; n < count; ++n, next += every) {
        std::this_thread::sleep_until(next);
        char serial[32];
        std::snprintf(serial, sizeof serial, "42%06d00000311", n);
        const std::vector<std::string> lines =
            box ? std::vector<std::string>{std::string("ZOLI:REG Pelmora,stb,") + serial + ",STB-1.0"}
                : Kt310Lines("51", n);
        v.Add(Register(port, lines, 10));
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
    const int victims = static_cast<int>(Number(o, "--victims", 20));
    const std::string log = o.count("--log") != 0 ? o.at("--log") : std::string();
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
    Timed kt310Victim, boxVictim;
    const long logBefore = FileBytes(log);
    const auto victimsStart = Clock::now();
    std::thread kt310Thread(RunVictim, std::ref(kt310Victim), kt310, false, victims, seconds);
    std::thread boxThread(RunVictim, std::ref(boxVictim), stb, true, victims, seconds);
    char probe[64];
    std::snprintf(probe, sizeof probe, "probe %.1f %.0f", seconds, 100.0 * static_cast<double>(held.size()));
    const fleet::Answers heldAnswers = fleet::AddAnswers(held.All(probe));
    kt310Thread.join();
    boxThread.join();
    const double logMinutes = fleet::SecondsSince(victimsStart) / 60;
    const long logGrowth = FileBytes(log) - logBefore;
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
        "\"flood_stopped\":\"%s\",\"closed_kt310\":%ld,\"closed_stb\":%ld,\"seconds\":%.1f,%s,"
        "%s,\"held_answered\":%ld,\"held_refused\":%ld,\"held_unanswered\":%ld,"
        "\"held_closed\":%ld,%s,\"log_bytes_per_minute\":%.0f,\"threads_peak\":%lld,\"rss_peak_kb\":%lld,"
        "\"threads_end\":%lld,\"rss_end_kb\":%lld,\"load_rss_kb\":%lld}\n",
        boxes, heldGrown.held, heldSeconds, heldGrown.stopped.c_str(), flood, floodKt310.held, floodStb.held,
        floodKt310End.held, floodStbEnd.held, floodSeconds,
        !floodKt310.stopped.empty() ? floodKt310.stopped.c_str() : floodStb.stopped.c_str(),
        floodKt310End.closed - floodKt310.closed, floodStbEnd.closed - floodStb.closed, seconds,
        kt310Victim.Json("kt310_registration").c_str(), boxVictim.Json("box_registration").c_str(),
        heldAnswers.answered, heldAnswers.refused, heldAnswers.unanswered, heldAnswers.closed,
        fleet::LatencyJson("held_command", heldAnswers.ms[1]).c_str(),
        logBefore < 0 ? -1.0 : static_cast<double>(logGrowth) / logMinutes, threadsPeak, rssPeakKb, p.threads,
        p.rssKb, loadRssKb);
    return 0;
}

int Capacity(int argc, char** argv) {
    const auto o = Options(argc, argv);
    const auto stb = static_cast<std::uint16_t>(Number(o, "--stb", 0));
    const auto kt310 = static_cast<std::uint16_t>(Number(o, "--kt310", 0));
    const auto web = static_cast<std::uint16_t>(Number(o, "--web", 0));
    const int pid = static_cast<int>(Number(o, "--pid", 0));
    const long boxes = static_cast<long>(Number(o, "--boxes", 15000));
    const long storm = static_cast<long>(Number(o, "--storm", 17500));
    const int tries = static_cast<int>(Number(o, "--tries", 5));
    if (stb == 0 || kt310 == 0 || web == 0 || pid == 0) return 2;
    fleet::RaiseOwnFileLimit();
    fleet::WorkerSpec spec;
    spec.port = stb;
    spec.sources = fleet::Sources(fleet::kBoxSources, static_cast<int>(Number(o, "--addresses", 100)));
    spec.stallSeconds = 20;

    // The boxes held, and fresh instruments and Web clients beside them.
    auto start = Clock::now();
    fleet::Workers held;
    spec.count = static_cast<std::size_t>(boxes);
    held.Spawn(spec, fleet::PerProcess());
    std::vector<std::string> answers;
    for (std::size_t k = 0; k < held.size(); ++k)
        held.Send(k, "grow " + std::to_string(held.CountOf(k)) + " 300");
    for (std::size_t k = 0; k < held.size(); ++k) answers.push_back(held.Receive(k));
    const fleet::Grown grown = fleet::AddGrown(answers);
    const double heldSeconds = fleet::SecondsSince(start);
    std::fprintf(stderr, "flood_load: %ld boxes held in %.1f s%s%s\n", grown.held, heldSeconds,
                 grown.stopped.empty() ? "" : ", stopped: ", grown.stopped.c_str());
    Timed kt310Held, webHeld;
    for (int t = 0; t < tries; ++t) {
        kt310Held.Add(Register(kt310, Kt310Lines("52", t), 10));
        const double ms = WebAnswer(web);
        webHeld.Add(ms < 0 ? -1 : ms / 1000);
    }
    const long descriptorsHeld = OpenDescriptors(pid);
    held.All("quit");
    // The boxes' connections are gone from the service before the storm.
    start = Clock::now();
    while (OpenDescriptors(pid) > 1000 && fleet::SecondsSince(start) < 120)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));

    // A storm of boxes, each registering once, larger than the boxes' room.
    fleet::Workers storms;
    spec.count = static_cast<std::size_t>(storm);
    spec.first = static_cast<std::size_t>(boxes);
    spec.inflight = static_cast<int>(storm);
    storms.Spawn(spec, fleet::PerProcess());
    start = Clock::now();
    answers.clear();
    for (std::size_t k = 0; k < storms.size(); ++k)
        storms.Send(k, "once " + std::to_string(storms.CountOf(k)) + " 120");
    for (std::size_t k = 0; k < storms.size(); ++k) answers.push_back(storms.Receive(k));
    const fleet::Grown stormed = fleet::AddGrown(answers);
    const double stormSeconds = fleet::SecondsSince(start);
    std::fprintf(stderr, "flood_load: storm of %ld: %ld registered, %ld refused in %.1f s%s%s\n", storm,
                 stormed.held, stormed.failed, stormSeconds, stormed.stopped.empty() ? "" : ", ",
                 stormed.stopped.c_str());
    // Those registered stay: 15 s of commands from them, and the closes meanwhile.
    char probe[64];
    std::snprintf(probe, sizeof probe, "probe 15 %.0f", 100.0 * static_cast<double>(storms.size()));
    const fleet::Answers after = fleet::AddAnswers(storms.All(probe));
    Timed kt310Storm;
    for (int t = 0; t < tries; ++t) kt310Storm.Add(Register(kt310, Kt310Lines("53", t), 10));
    storms.All("quit");
    std::printf(
        "{\"boxes\":%ld,\"held\":%ld,\"held_seconds\":%.1f,\"held_stopped\":\"%s\",\"descriptors_held\":%ld,%"
        "s,%s,"
        "\"storm\":%ld,\"storm_registered\":%ld,\"storm_refused\":%ld,\"storm_seconds\":%.1f,"
        "\"storm_closed_after\":%ld,\"storm_answered_after\":%ld,\"storm_unanswered_after\":%ld,%s}\n",
        boxes, grown.held, heldSeconds, grown.stopped.c_str(), descriptorsHeld,
        kt310Held.Json("kt310_beside_held").c_str(), webHeld.Json("web_beside_held").c_str(), storm,
        stormed.held, stormed.failed, stormSeconds, after.closed, after.answered, after.unanswered,
        kt310Storm.Json("kt310_after_storm").c_str());
    return 0;
}

// How a device of `reconnect` comes back.
enum class Way {
    kInTurn,    // a KT310 with a backlog: its classification answered, then its registration
    kOneWrite,  // a KT310 with a backlog: classification and registration in one write
    kBox,       // a box without a backlog: its registration
};

// One device of `reconnect`: the seconds from its close to its "#111" on its new connection, or
// -1; `refusals` counts the "#110" answers meanwhile, `why` what went wrong.
double CloseAndComeBack(std::uint16_t port, const std::vector<std::string>& lines, Way way, long& refusals,
                        std::string& why) {
    // A small receive buffer: the device's unread answers fill it soon.
    const int fd = bench::ConnectLoopback(port, 16 * 1024);
    if (fd < 0 || !AskAll(fd, lines, After(10))) {
        why = "not registered at first";
        if (fd >= 0) ::close(fd);
        return -1;
    }
    // It stops reading and sends on until TCP holds the rest back (nothing taken for 300 ms).
    std::string backlog;
    for (int i = 0; i < 200; ++i) backlog += "ZOLI:DATE?\r\n";
    std::size_t written = 0;
    auto stuckSince = Clock::now();
    for (int round = 0; way != Way::kBox && written < (8u << 20);) {
        if (backlog.empty()) backlog = "ZOLI:VERS:FIRM V" + std::to_string(round++ % 1000) + "\r\n";
        const ssize_t sent = ::send(fd, backlog.data(), backlog.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            written += static_cast<std::size_t>(sent);
            backlog.erase(0, static_cast<std::size_t>(sent));
            stuckSince = Clock::now();
            continue;
        }
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
        if (fleet::SecondsSince(stuckSince) > 0.3) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::close(fd);
    const auto closed = Clock::now();
    const auto deadline = After(10);
    const int back = bench::ConnectLoopback(port);
    if (back < 0) {
        why = "no connection";
        return -1;
    }
    // What goes in the first write; the registration is asked again alone.
    std::vector<std::string> first = lines;
    if (way == Way::kInTurn) {
        if (!AskAll(back, {lines[0]}, deadline)) {
            why = "classification not answered";
            ::close(back);
            return -1;
        }
        first = {lines.back()};
    }
    std::string answer;
    std::string bytes;
    for (const std::string& line : first) bytes += line + "\r\n";
    for (;;) {
        if (!bench::SendAll(back, bytes)) {
            why = "closed";
            break;
        }
        // The answers of this write: all "#111", or "#111" ... and "#110" for the registration.
        const std::size_t count = static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
        std::string last;
        bool failed = false;
        for (std::size_t k = 0; k < count && !failed; ++k) {
            if (answer.size() < 6 && !ReadLine(back, deadline, answer)) {
                why = refusals > 0 ? "closed after #110" : "no answer";
                failed = true;
                break;
            }
            last = answer.substr(0, 6);
            answer.erase(0, 6);
            if (last != "#111\r\n" && !(last == "#110\r\n" && k + 1 == count)) {
                why = "answered otherwise";
                failed = true;
            }
        }
        if (failed) break;
        if (last == "#111\r\n") {
            ::close(back);
            return fleet::SecondsSince(closed);
        }
        ++refusals;
        bytes = lines.back() + "\r\n";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::close(back);
    return -1;
}

int Reconnect(int argc, char** argv) {
    const auto o = Options(argc, argv);
    const auto kt310 = static_cast<std::uint16_t>(Number(o, "--kt310", 0));
    const auto stb = static_cast<std::uint16_t>(Number(o, "--stb", 0));
    const int devices = static_cast<int>(Number(o, "--devices", 60));
    const int boxes = static_cast<int>(Number(o, "--boxes", 40));
    if (kt310 == 0 || stb == 0) return 2;
    std::string json;
    for (const auto& [way, name] : {std::pair{Way::kInTurn, "in_turn"},
                                    std::pair{Way::kOneWrite, "one_write"}, std::pair{Way::kBox, "box"}}) {
        std::mutex lock;
        Timed timed;
        long refusals = 0;
        std::map<std::string, long> failures;
        std::vector<std::thread> threads;
        const int count = way == Way::kBox ? boxes : devices;
        for (int n = 0; n < count; ++n) {
            threads.emplace_back([&, n, way = way] {
                long refused = 0;
                std::string why;
                char serial[32];
                std::snprintf(serial, sizeof serial, "43%06d00000311", n);
                const std::vector<std::string> lines =
                    way == Way::kBox
                        ? std::vector<std::string>{std::string("ZOLI:REG Pelmora,stb,") + serial + ",STB-1.0"}
                        : Kt310Lines(way == Way::kInTurn ? "54" : "55", n);
                const double seconds =
                    CloseAndComeBack(way == Way::kBox ? stb : kt310, lines, way, refused, why);
                std::lock_guard<std::mutex> hold(lock);
                timed.Add(seconds);
                refusals += refused;
                if (seconds < 0) ++failures[why];
            });
        }
        for (std::thread& t : threads) t.join();
        std::string why;
        for (const auto& [reason, n] : failures)
            why += (why.empty() ? "" : ", ") + std::to_string(n) + " " + reason;
        json += std::string(json.empty() ? "" : ",") + "\"" + name +
                "\":{\"devices\":" + std::to_string(count) + "," + timed.Json("registration_after_close") +
                ",\"refusals\":" + std::to_string(refusals) + ",\"failures\":\"" + why + "\"}";
    }
    std::printf("{%s}\n", json.c_str());
    return 0;
}

int Late(int argc, char** argv) {
    const auto o = Options(argc, argv);
    const auto stb = static_cast<std::uint16_t>(Number(o, "--stb", 0));
    const auto kt310 = static_cast<std::uint16_t>(Number(o, "--kt310", 0));
    const int pid = static_cast<int>(Number(o, "--pid", 0));
    const int rounds = static_cast<int>(Number(o, "--rounds", 12));
    const long flood = static_cast<long>(Number(o, "--flood", 25000));
    if (stb == 0 || kt310 == 0 || pid == 0 || o.count("--lock") == 0) return 2;
    const std::string lockCommand = o.at("--lock");
    fleet::RaiseOwnFileLimit();
    fleet::WorkerSpec spec;
    spec.role = fleet::Role::kSilent;
    spec.port = stb;
    spec.sources =
        fleet::Sources(fleet::kFloodSources, static_cast<int>(Number(o, "--flood-addresses", 250)));
    spec.count = static_cast<std::size_t>(flood);
    fleet::Workers floods;
    floods.Spawn(spec, fleet::PerProcess());
    const fleet::Grown grown = fleet::AddGrown([&] {
        std::vector<std::string> a;
        for (std::size_t k = 0; k < floods.size(); ++k)
            floods.Send(k, "grow " + std::to_string(floods.CountOf(k)) + " 60");
        for (std::size_t k = 0; k < floods.size(); ++k) a.push_back(floods.Receive(k));
        return a;
    }());
    std::fprintf(stderr, "flood_load: box-port flood at %ld\n", grown.held);
    Timed registration;
    long served = 0, closedAfter = 0, notRegistered = 0;
    for (int r = 0; r < rounds; ++r) {
        FILE* held = ::popen(lockCommand.c_str(), "r");
        if (held == nullptr) return 1;
        char line[64] = {};
        while (std::fgets(line, sizeof line, held) != nullptr && std::strncmp(line, "locked", 6) != 0) {
        }
        int fd = -1;
        const double seconds = Register(kt310, Kt310Lines("55", r), 10, &fd);
        registration.Add(seconds);
        if (fd < 0) {
            ++notRegistered;
        } else {
            // Served after its "#111": the date, answered by its own connection.
            const auto deadline = After(5);
            std::string answer;
            bool dated = bench::SendAll(fd, "ZOLI:DATE?\r\n");
            while (dated && answer.size() < 12) {
                std::string more;
                dated = ReadLine(fd, deadline, more);
                answer += more;
            }
            dated&& answer.compare(0, 3, "#17") == 0 ? ++served : ++closedAfter;
            ::close(fd);
        }
        ::pclose(held);
    }
    floods.All("quit");
    std::printf(
        "{\"rounds\":%d,\"flood\":%ld,\"flood_held\":%ld,%s,\"served_after\":%ld,\"closed_after\":%ld,"
        "\"not_registered\":%ld}\n",
        rounds, flood, grown.held, registration.Json("registration").c_str(), served, closedAfter,
        notRegistered);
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
    const int result = mode == "devices"     ? Devices(argc, argv)
                       : mode == "capacity"  ? Capacity(argc, argv)
                       : mode == "reconnect" ? Reconnect(argc, argv)
                       : mode == "late"      ? Late(argc, argv)
                       : mode == "web"       ? Web(argc, argv)
                                             : 2;
    if (result == 2) std::fprintf(stderr, "usage: see the head of flood_load.cpp\n");
    return result;
}
