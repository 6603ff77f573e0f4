// Registered set-top boxes held at once, and the floor beside them:
//
//   hold_load hold --port P --pid PID [--boxes N] [--addresses A] [--steps S] [--inflight I]
//                  [--idle-seconds S] [--active-seconds S] [--active-share F] [--channels C]
//                  [--stall-seconds S]
//       N boxes (serials 41xxxxxx00000311) from A source addresses (127.0.0.2 and up) connect to
//       127.0.0.1:P and register ("ZOLI:REG Pelmora,stb,SERIAL,STB-1.0"), I at a time, in S
//       steps; after each step one JSON line with the figures of the process PID (threads,
//       VmRSS, Private_Dirty and Anonymous of smaps_rollup), the kernel's (Slab, SUnreclaim, TCP
//       sockets and pages) and this load's own. Then PID's CPU over the idle seconds with every
//       box silent, then over the active seconds while a random share F of the boxes each send,
//       at a random moment, an alarm block of C channels and then a command
//       ("ZOLI:CLAS 311,Set-top box,stb"), each after the answer to the one before: their answer
//       times. It stops adding boxes when the machine's free process ids or memory run short
//       (a service with a thread per connection takes a process id for each) or when no box has
//       registered for the stall seconds, and says which. The boxes are split over worker
//       processes (workers.h) of one epoll thread each, as many as one process's descriptor
//       limit requires; the load's memory is theirs and its own.
//   hold_load floor --port P [--connections N]
//       the floor: a minimal epoll server on 127.0.0.1:P that holds every connection and answers
//       "#111" to each line and each definite-length block, in as many processes as N
//       connections need (SO_REUSEPORT). Prints "ready" once they listen.
#include <sys/prctl.h>

#include <csignal>
#include <map>
#include <thread>

#include "workers.h"

namespace {

using fleet::Clock;

using fleet::Number;
using fleet::Options;

std::string Figures(int pid, const fleet::ProcessFigures& base, const fleet::KernelFigures& kernelBase,
                    long held, long long loadRssKb) {
    const fleet::ProcessFigures p = fleet::Tree(pid);
    const fleet::KernelFigures k = fleet::Kernel();
    char text[1024];
    std::snprintf(
        text, sizeof text,
        "\"held\":%ld,\"threads\":%lld,\"rss_kb\":%lld,\"rss_growth_kb\":%lld,\"private_dirty_kb\":%lld,"
        "\"private_dirty_growth_kb\":%lld,\"anon_kb\":%lld,\"anon_growth_kb\":%lld,"
        "\"slab_growth_kb\":%lld,\"sunreclaim_growth_kb\":%lld,\"slab_objects_growth_kb\":%lld,"
        "\"kernel_stack_growth_kb\":%lld,\"page_tables_growth_kb\":%lld,\"tcp_inuse\":%lld,"
        "\"tcp_mem_pages\":%lld,\"mem_available_kb\":%lld,\"load_rss_kb\":%lld",
        held, p.threads, p.rssKb, p.rssKb - base.rssKb, p.privateDirtyKb,
        p.privateDirtyKb - base.privateDirtyKb, p.anonymousKb, p.anonymousKb - base.anonymousKb,
        k.slabKb - kernelBase.slabKb, k.unreclaimableKb - kernelBase.unreclaimableKb,
        k.slabObjectsKb - kernelBase.slabObjectsKb, k.kernelStackKb - kernelBase.kernelStackKb,
        k.pageTablesKb - kernelBase.pageTablesKb, k.tcpInUse, k.tcpMemPages, k.availableKb, loadRssKb);
    return text;
}

int Hold(int argc, char** argv) {
    const auto o = Options(argc, argv);
    const auto port = static_cast<std::uint16_t>(Number(o, "--port", 0));
    const int pid = static_cast<int>(Number(o, "--pid", 0));
    const long boxes = static_cast<long>(Number(o, "--boxes", 250000));
    const int addresses = static_cast<int>(Number(o, "--addresses", 100));
    const int steps = std::max(1, static_cast<int>(Number(o, "--steps", 10)));
    const double idleSeconds = Number(o, "--idle-seconds", 30);
    const double activeSeconds = Number(o, "--active-seconds", 30);
    const double share = Number(o, "--active-share", 0.01);
    const int channels = static_cast<int>(Number(o, "--channels", 16));
    if (port == 0 || pid == 0) return 2;
    fleet::RaiseOwnFileLimit();

    const fleet::ProcessFigures base = fleet::Tree(pid);
    const fleet::KernelFigures kernelBase = fleet::Kernel();
    const auto ownRss = [] { return fleet::KeyedValue("/proc/self/status", "VmRSS"); };
    fleet::Workers workers;
    fleet::WorkerSpec spec;
    spec.port = port;
    spec.sources = fleet::Sources(fleet::kBoxSources, addresses);
    spec.count = static_cast<std::size_t>(boxes);
    spec.inflight = static_cast<int>(Number(o, "--inflight", 1000));
    spec.stallSeconds = Number(o, "--stall-seconds", 20);
    workers.Spawn(spec, fleet::PerProcess());
    const auto loadRss = [&] { return ownRss() + workers.RssKb(); };
    std::printf("{\"base\":{%s,\"workers\":%zu}}\n", Figures(pid, base, kernelBase, 0, loadRss()).c_str(),
                workers.size());
    std::fflush(stdout);

    const auto start = Clock::now();
    fleet::Grown grown;
    for (int s = 1; s <= steps && grown.stopped.empty(); ++s) {
        for (std::size_t k = 0; k < workers.size(); ++k)
            workers.Send(k, "grow " + std::to_string(workers.CountOf(k) * s / steps) + " 100000");
        std::vector<std::string> answers;
        for (std::size_t k = 0; k < workers.size(); ++k) answers.push_back(workers.Receive(k));
        grown = fleet::AddGrown(answers);
        std::printf(
            "{\"step\":{%s,\"seconds\":%.1f,\"failed_attempts\":%ld,\"closed\":%ld,\"stopped\":\"%s\"}}\n",
            Figures(pid, base, kernelBase, grown.held, loadRss()).c_str(), fleet::SecondsSince(start),
            grown.failed, grown.closed, grown.stopped.c_str());
        std::fflush(stdout);
    }
    // What the held boxes cost with nothing going on: the service's CPU, a moment after the last
    // registration (the workers wait for their next command meanwhile).
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long long idle0 = fleet::Tree(pid).cpuTicks;
    const auto idleStart = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(idleSeconds));
    const double idleTaken = fleet::SecondsSince(idleStart);
    const long long idleTicks = fleet::Tree(pid).cpuTicks - idle0;
    const fleet::Grown idle = fleet::AddGrown(workers.All("grow 0 0"));
    const std::string top = Figures(pid, base, kernelBase, idle.held, loadRss());

    // A random share of the held boxes each send a block and a command at a random moment.
    const long long active0 = fleet::Tree(pid).cpuTicks;
    const auto activeStart = Clock::now();
    char command[96];
    std::snprintf(command, sizeof command, "active %.1f %.6f %d", activeSeconds, share, channels);
    for (std::size_t k = 0; k < workers.size(); ++k) workers.Send(k, command);
    std::this_thread::sleep_for(std::chrono::duration<double>(activeSeconds));
    const double activeTaken = fleet::SecondsSince(activeStart);
    const long long activeTicks = fleet::Tree(pid).cpuTicks - active0;
    std::vector<std::string> answers;
    for (std::size_t k = 0; k < workers.size(); ++k) answers.push_back(workers.Receive(k));
    const fleet::Answers a = fleet::AddAnswers(answers);
    workers.All("quit");

    std::printf(
        "{\"end\":{%s,\"boxes\":%ld,\"addresses\":%d,\"workers\":%zu,\"stopped\":\"%s\",\"seconds\":%.1f,"
        "\"failed_attempts\":%ld,\"held_before_idle\":%ld,\"closed_while_idle\":%ld,\"idle_seconds\":%.1f,"
        "\"idle_ticks\":%lld,\"active_seconds\":%.1f,\"active_ticks\":%lld,\"ticks_per_second\":%ld,"
        "\"channels\":%d,\"answered\":%ld,\"refused\":%ld,\"unanswered\":%ld,\"closed_while_active\":%ld,%s,%"
        "s}}\n",
        top.c_str(), boxes, addresses, workers.size(), grown.stopped.c_str(), fleet::SecondsSince(start),
        grown.failed, grown.held, idle.closed - grown.closed, idleTaken, idleTicks, activeTaken, activeTicks,
        ::sysconf(_SC_CLK_TCK), channels, a.answered, a.refused, a.unanswered, a.closed,
        fleet::LatencyJson("block", a.ms[0]).c_str(), fleet::LatencyJson("command", a.ms[1]).c_str());
    std::fflush(stdout);
    return 0;
}

// The floor's view of one connection: where it is in a line or a block.
struct FloorPeer {
    std::uint8_t phase = 0;   // 0 line start, 1 in a line, 2 block digit count, 3 length, 4 payload
    std::uint8_t digits = 0;  // length digits still to come
    std::uint32_t left = 0;   // the length so far, then the payload and line end still to skip
};

// One process of the floor: its own listener on the shared port.
[[noreturn]] void ServeFloor(std::uint16_t port, int ready) {
    const long files = fleet::RaiseOwnFileLimit();
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener, SOMAXCONN) != 0) {
        std::perror("floor");
        ::_exit(1);
    }
    std::vector<FloorPeer> peers(static_cast<std::size_t>(files));
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = listener;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &e);
    (void)!::write(ready, "r", 1);
    ::close(ready);
    std::vector<epoll_event> events(4096);
    for (;;) {
        const int n = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), -1);
        for (int k = 0; k < n; ++k) {
            const int fd = events[k].data.fd;
            if (fd == listener) {
                for (int c; (c = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
                    peers[static_cast<std::size_t>(c)] = FloorPeer{};
                    epoll_event ce{};
                    ce.events = EPOLLIN | EPOLLRDHUP;
                    ce.data.fd = c;
                    ::epoll_ctl(epoll, EPOLL_CTL_ADD, c, &ce);
                }
                continue;
            }
            char buffer[16384];
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) {
                if (got < 0 && errno == EAGAIN) continue;
                ::close(fd);
                continue;
            }
            FloorPeer& p = peers[static_cast<std::size_t>(fd)];
            int answers = 0;
            for (ssize_t i = 0; i < got; ++i) {
                const char c = buffer[i];
                switch (p.phase) {
                    case 0:
                        p.phase = c == '#' ? 2 : c == '\n' ? 0 : 1;
                        answers += c == '\n';
                        break;
                    case 1:
                        if (c == '\n') {
                            p.phase = 0;
                            ++answers;
                        }
                        break;
                    case 2:
                        p.digits = static_cast<std::uint8_t>(c - '0');
                        p.left = 0;
                        p.phase = 3;
                        break;
                    case 3:
                        p.left = p.left * 10 + static_cast<std::uint32_t>(c - '0');
                        if (--p.digits == 0) {
                            p.left += 2;
                            p.phase = 4;
                        }
                        break;
                    default: {
                        const std::uint32_t skip =
                            std::min<std::uint32_t>(p.left, static_cast<std::uint32_t>(got - i));
                        p.left -= skip;
                        i += skip - 1;
                        if (p.left == 0) {
                            p.phase = 0;
                            ++answers;
                        }
                    }
                }
            }
            for (; answers > 0; --answers) ::send(fd, "#111\r\n", 6, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
    }
}

// As many processes as one's descriptors require for `--connections`, each with a listener on the
// port (SO_REUSEPORT spreads the connections); "ready" once all listen.
int Floor(int argc, char** argv) {
    const auto o = Options(argc, argv);
    const auto port = static_cast<std::uint16_t>(Number(o, "--port", 0));
    const auto connections = static_cast<std::size_t>(Number(o, "--connections", 20000));
    const std::size_t per = fleet::PerProcess();
    // SO_REUSEPORT spreads by hash: room for a fifth more than an even share.
    const std::size_t processes = std::max<std::size_t>(1, (connections * 6 / 5 + per - 1) / per);
    int ready[2];
    if (::pipe(ready) != 0) return 1;
    for (std::size_t k = 0; k < processes; ++k) {
        if (::fork() == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::close(ready[0]);
            ServeFloor(port, ready[1]);
        }
    }
    ::close(ready[1]);
    char c;
    for (std::size_t k = 0; k < processes; ++k) {
        if (::read(ready[0], &c, 1) != 1) return 1;
    }
    std::printf("ready %zu\n", processes);
    std::fflush(stdout);
    // The workers end with this process's group.
    for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    const std::string mode = argc > 1 ? argv[1] : "";
    const int result = mode == "hold" ? Hold(argc, argv) : mode == "floor" ? Floor(argc, argv) : 2;
    if (result == 2) std::fprintf(stderr, "usage: see the head of hold_load.cpp\n");
    return result;
}
