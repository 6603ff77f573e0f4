// A fleet split over worker processes: one process may open only as many descriptors as its hard
// limit, so a million connections take several processes of one epoll thread each. The parent
// sends each worker a command line and reads one answer line:
//   grow N SECONDS       open until N are held (or SECONDS pass): "held failed closed stopped";
//                        then boxes open no more until the next grow
//   once N SECONDS       boxes: N register at once, each once (one refused does not try again),
//                        until every one is held or refused (or SECONDS pass); the same answer
//   active SECONDS SHARE CHANNELS
//                        a random SHARE of the held boxes each send, at a random moment, an
//                        alarm block of CHANNELS and then a command, each after the answer to
//                        the one before (then at most 60 s for the answers owed)
//   probe SECONDS MS     every MS a random held box sends a command
//                        both: "answered refused unanswered closed | block ms ... | command ms ..."
//   quit
// Between commands a worker keeps serving its connections (silent ones reopened as they close).
#pragma once

#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <random>

#include "../stb_alarm_block.h"
#include "fleet_loop.h"

namespace fleet {

struct WorkerSpec {
    Role role = Role::kBox;
    std::uint16_t port = 0;
    std::vector<std::uint32_t> sources;
    std::size_t first = 0;
    std::size_t count = 0;
    int inflight = 1000;
    double stallSeconds = 20;
};

inline std::string Latencies(const std::vector<double>& ms) {
    std::string out;
    char text[32];
    for (double v : ms) {
        std::snprintf(text, sizeof text, " %.2f", v);
        out += text;
    }
    return out;
}

// Sends `requests(i)` from random held boxes: each of `share` of them at a random moment of
// `seconds` (share > 0), or one every `everyMs` (share 0); then waits up to 60 s for the answers.
template <class Requests>
std::string Traffic(Loop& loop, Fleet& f, double seconds, double share, double everyMs, Requests requests) {
    std::mt19937_64 random(static_cast<std::uint64_t>(::getpid()));
    std::vector<double> at;
    std::vector<std::size_t> who;
    if (share > 0) {
        std::vector<std::pair<double, std::size_t>> plan;
        for (std::size_t i = 0; i < f.capacity(); ++i) {
            if (f.IsHeld(i) && std::uniform_real_distribution<double>(0, 1)(random) < share)
                plan.emplace_back(std::uniform_real_distribution<double>(0, seconds)(random), i);
        }
        std::sort(plan.begin(), plan.end());
        for (auto& [t, i] : plan) {
            at.push_back(t);
            who.push_back(i);
        }
    } else {
        std::vector<std::size_t> held;
        for (std::size_t i = 0; i < f.capacity(); ++i) {
            if (f.IsHeld(i)) held.push_back(i);
        }
        for (double t = 0; t < seconds && !held.empty(); t += everyMs / 1000) {
            at.push_back(t);
            who.push_back(held[std::uniform_int_distribution<std::size_t>(0, held.size() - 1)(random)]);
        }
    }
    const long answered = f.answered, refused = f.refused, unanswered = f.unanswered, closed = f.closed;
    for (auto& l : f.latencyMs) l.clear();
    long asked = 0, parts = 0;
    const auto start = Clock::now();
    std::size_t next = 0;
    while (SecondsSince(start) < seconds) {
        for (const double now = SecondsSince(start); next < at.size() && at[next] <= now; ++next) {
            std::vector<Fleet::Request> r = requests(f, who[next], next);
            const auto size = static_cast<long>(r.size());
            if (f.Ask(who[next], std::move(r))) {
                ++asked;
                parts += size;
            }
        }
        loop.Poll(5);
    }
    loop.RunUntil(
        [&] { return f.answered + f.refused + f.unanswered - answered - refused - unanswered >= parts; }, 60);
    const long ok = f.answered - answered, no = f.refused - refused;
    char head[160];
    std::snprintf(head, sizeof head, "%ld %ld %ld %ld", ok, no, parts - ok - no, f.closed - closed);
    return head + (" |" + Latencies(f.latencyMs[0])) + " |" + Latencies(f.latencyMs[1]);
}

inline void Serve(const WorkerSpec& spec, int in, int out) {
    Guard guard;
    Loop loop(&guard);
    Fleet f(spec.role, spec.port, spec.sources, spec.count, spec.first);
    f.Inflight(spec.inflight);
    loop.Add(f);
    std::string pending;
    auto reply = [&](const std::string& line) {
        const std::string bytes = line + "\n";
        (void)!::write(out, bytes.data(), bytes.size());
    };
    for (;;) {
        loop.Poll(10);
        pollfd p{in, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) continue;
        char buffer[256];
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n <= 0) return;
        pending.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            std::istringstream command(pending.substr(0, end));
            pending.erase(0, end + 1);
            std::string verb;
            command >> verb;
            if (verb == "once") {
                long target = 0;
                double seconds = 0;
                command >> target >> seconds;
                f.RetryRefused(false);
                f.Want(static_cast<std::size_t>(target));
                const auto start = Clock::now();
                do {
                    loop.Poll(10);
                } while (!f.Settled() && SecondsSince(start) < seconds);
                f.Freeze();
                char text[160];
                std::snprintf(text, sizeof text, "%ld %ld %ld %s", f.held, f.failed, f.closed,
                              f.Settled() ? "-" : "not all answered in time");
                reply(text);
            } else if (verb == "grow") {
                long target = 0;
                double seconds = 0;
                command >> target >> seconds;
                f.Want(static_cast<std::size_t>(target));
                const auto start = Clock::now();
                const char* stopped = nullptr;
                long last = f.held;
                auto progress = Clock::now();
                while (f.held < target && SecondsSince(start) < seconds) {
                    loop.Poll(10);
                    if (f.held != last) {
                        last = f.held;
                        progress = Clock::now();
                    }
                    const double still = SecondsSince(progress);
                    if (f.stoppedBy != nullptr && still > 5) stopped = f.stoppedBy;
                    if (still > spec.stallSeconds) stopped = "none held for the stall seconds";
                    if (stopped != nullptr) break;
                }
                f.Freeze();
                char text[160];
                std::snprintf(text, sizeof text, "%ld %ld %ld %s", f.held, f.failed, f.closed,
                              stopped == nullptr ? "-" : stopped);
                reply(text);
            } else if (verb == "active") {
                double seconds = 0, share = 0;
                int channels = 16;
                command >> seconds >> share >> channels;
                reply(Traffic(loop, f, seconds, share, 0, [&](Fleet& fl, std::size_t i, std::size_t k) {
                    return std::vector<Fleet::Request>{
                        {bench::AlarmBlock(fl.Serial(i), static_cast<int>(k), channels), 0},
                        {"ZOLI:CLAS 311,Set-top box,stb\r\n", 1}};
                }));
            } else if (verb == "probe") {
                double seconds = 0, everyMs = 100;
                command >> seconds >> everyMs;
                reply(Traffic(loop, f, seconds, 0, everyMs, [](Fleet&, std::size_t, std::size_t) {
                    return std::vector<Fleet::Request>{{"ZOLI:CLAS 311,Set-top box,stb\r\n", 1}};
                }));
            } else {
                return;
            }
        }
    }
}

// The parent's side of its workers.
class Workers {
public:
    ~Workers() {
        for (Worker& w : workers_) {
            if (w.to >= 0) ::close(w.to);
            if (w.from != nullptr) std::fclose(w.from);
            ::waitpid(w.pid, nullptr, 0);
        }
    }
    // Splits `spec.count` connections over processes of at most `perProcess` each.
    void Spawn(WorkerSpec spec, std::size_t perProcess) {
        const std::size_t total = spec.count, first = spec.first;
        const std::size_t processes = std::max<std::size_t>(1, (total + perProcess - 1) / perProcess);
        // `inflight` is the whole fleet's.
        spec.inflight = std::max(50, spec.inflight / static_cast<int>(processes));
        for (std::size_t k = 0; k < processes; ++k) {
            spec.first = first + total * k / processes;
            spec.count = first + total * (k + 1) / processes - spec.first;
            int down[2], up[2];
            if (::pipe2(down, O_CLOEXEC) != 0 || ::pipe2(up, O_CLOEXEC) != 0) std::exit(1);
            std::fflush(stdout);
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                ::close(down[1]);
                ::close(up[0]);
                for (Worker& w : workers_) {
                    ::close(w.to);
                    ::close(::fileno(w.from));
                }
                Serve(spec, down[0], up[1]);
                ::_exit(0);
            }
            ::close(down[0]);
            ::close(up[1]);
            workers_.push_back(Worker{pid, down[1], ::fdopen(up[0], "r"), spec.count});
        }
    }
    std::size_t size() const { return workers_.size(); }
    std::size_t CountOf(std::size_t k) const { return workers_[k].count; }
    pid_t PidOf(std::size_t k) const { return workers_[k].pid; }
    void Send(std::size_t k, const std::string& line) {
        const std::string bytes = line + "\n";
        (void)!::write(workers_[k].to, bytes.data(), bytes.size());
    }
    std::string Receive(std::size_t k) {
        std::string line;
        for (int c; (c = std::fgetc(workers_[k].from)) != EOF && c != '\n';) line += static_cast<char>(c);
        return line;
    }
    // The same command to every worker, and their answers.
    std::vector<std::string> All(const std::string& line) {
        for (std::size_t k = 0; k < workers_.size(); ++k) Send(k, line);
        std::vector<std::string> answers;
        for (std::size_t k = 0; k < workers_.size(); ++k) answers.push_back(Receive(k));
        return answers;
    }
    // The workers' resident memory together.
    long long RssKb() const {
        long long sum = 0;
        for (const Worker& w : workers_)
            sum += KeyedValue("/proc/" + std::to_string(w.pid) + "/status", "VmRSS");
        return sum;
    }

private:
    struct Worker {
        pid_t pid;
        int to;
        FILE* from;
        std::size_t count;
    };
    std::vector<Worker> workers_;
};

// "held failed closed stopped" answers added up; the first reason any gave.
struct Grown {
    long held = 0, failed = 0, closed = 0;
    std::string stopped;
};
inline Grown AddGrown(const std::vector<std::string>& answers) {
    Grown g;
    for (const std::string& a : answers) {
        std::istringstream in(a);
        long h = 0, f = 0, c = 0;
        in >> h >> f >> c;
        std::string reason;
        std::getline(in, reason);
        if (!reason.empty() && reason[0] == ' ') reason.erase(0, 1);
        g.held += h;
        g.failed += f;
        g.closed += c;
        if (g.stopped.empty() && reason != "-") g.stopped = reason;
    }
    return g;
}

// Traffic answers added up.
struct Answers {
    long answered = 0, refused = 0, unanswered = 0, closed = 0;
    std::vector<double> ms[2];
};
inline Answers AddAnswers(const std::vector<std::string>& answers) {
    Answers r;
    for (const std::string& a : answers) {
        std::istringstream in(a);
        long x[4] = {};
        in >> x[0] >> x[1] >> x[2] >> x[3];
        r.answered += x[0];
        r.refused += x[1];
        r.unanswered += x[2];
        r.closed += x[3];
        int part = -1;
        for (std::string word; in >> word;) {
            if (word == "|") {
                ++part;
            } else if (part >= 0 && part < 2) {
                r.ms[part].push_back(std::atof(word.c_str()));
            }
        }
    }
    return r;
}

// Connections one worker may hold: its hard descriptor limit less a few for itself.
inline std::size_t PerProcess() {
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    return files.rlim_max > 400 ? static_cast<std::size_t>(std::min<rlim_t>(files.rlim_max, 1 << 22)) - 200
                                : 200;
}

// A process's figures with those of its children (the floor's workers).
inline ProcessFigures Tree(int pid) {
    ProcessFigures sum = Process(pid);
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    for (int child; children >> child;) {
        const ProcessFigures c = Process(child);
        sum.threads += c.threads;
        sum.rssKb += c.rssKb;
        sum.privateDirtyKb += c.privateDirtyKb;
        sum.anonymousKb += c.anonymousKb;
        sum.cpuTicks += c.cpuTicks;
    }
    return sum;
}

}  // namespace fleet
