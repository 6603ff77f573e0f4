// Holds as many set-top-box connections as the machine allows on the service's own listener,
// sessions and tables, and reports the count, the memory per connection and the time to accept
// the first 10,000; then fills the KT310 table and checks that one more is refused.
//
//   connections_bench [set-top-box connections to try, default 15000]
//
// The clients run in a child process on loopback, so that the service side keeps its descriptors.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "connections/connection_tables.h"
#include "connections/device_sessions.h"
#include "connections/listeners.h"
#include "connections/net_endpoint.h"
#include "connections/netport/registry.h"
#include "core/config.h"
#include "core/main_thread.h"
#include "platform/environment.h"
#include "platform/socket.h"
#include "platform/thread_queue.h"
#include "platform/thread_start.h"
#include "protocol/command_interpreter.h"

namespace {

using Clock = std::chrono::steady_clock;

long ResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string key;
    long value = 0;
    while (status >> key) {
        if (key == "VmRSS:") {
            status >> value;
            return value;
        }
        status.ignore(1 << 10, '\n');
    }
    return -1;
}

template <class Table>
int CountUsed(const Table& table, int highest) {
    int count = 0;
    for (int n = 1; n <= highest; ++n) count += table.IsTaken(n, std::memory_order_relaxed);
    return count;
}

std::uint16_t Listen(bool (CNetWork_KP::*listen)()) {
    auto* listener = new CNetWork_KP();
    listener->m_port = 0;
    if (!(listener->*listen)()) return 0;
    return platform::GetLocalPort(listener->m_socket);
}

// The child: opens `count` connections, reports how many it made and how many the server closed,
// and holds them until its parent closes the pipe.
[[noreturn]] void RunClients(std::uint16_t port, int count, int report, int hold) {
    platform::RaiseOpenFileLimit();
    std::vector<int> sockets;
    for (int i = 0; i < count; ++i) {
        int fd = platform::ConnectWithTimeout("127.0.0.1", port, 5000);
        if (fd < 0) break;
        sockets.push_back(fd);
    }
    // A refused connection is closed by the server once its accept thread reaches it.
    int refused = 0;
    for (int round = 0; round < 10 && refused == 0; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        for (int fd : sockets) {
            platform::SocketEventResult event = platform::WaitSocketEvent(fd, false, 0);
            refused += event.event == platform::SocketEvent::kClose;
        }
    }
    const std::string line = std::to_string(sockets.size()) + " " + std::to_string(refused) + "\n";
    if (write(report, line.data(), line.size()) < 0) std::_Exit(1);
    char byte;
    while (read(hold, &byte, 1) > 0) {
    }
    std::_Exit(0);
}

struct Run {
    int connected = 0;
    int refused = 0;
    pid_t child = -1;
    int hold = -1;
};

Run StartClients(std::uint16_t port, int count) {
    int report[2], hold[2];
    if (pipe(report) != 0 || pipe(hold) != 0) std::exit(1);
    Run run;
    run.child = fork();
    if (run.child == 0) {
        close(report[0]);
        close(hold[1]);
        RunClients(port, count, report[1], hold[0]);
    }
    close(report[1]);
    close(hold[0]);
    run.hold = hold[1];
    char text[64] = {};
    if (read(report[0], text, sizeof text - 1) > 0) std::sscanf(text, "%d %d", &run.connected, &run.refused);
    close(report[0]);
    return run;
}

void StopClients(Run& run) {
    close(run.hold);
    waitpid(run.child, nullptr, 0);
}

template <class Table>
bool WaitUntil(const Table& table, int highest, int wanted, int seconds) {
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        if (CountUsed(table, highest) >= wanted) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int stbTarget = argc > 1 ? std::atoi(argv[1]) : 15000;
    char dir[] = "/tmp/zolbench.XXXXXX";
    if (mkdtemp(dir) == nullptr) return 1;
    // The service's environment, with the log in a directory of its own.
    platform::Environment environment;
    environment.programDirectory = std::string(dir) + "/";
    platform::InstallEnvironment(std::move(environment));
    const long fileLimit = platform::RaiseOpenFileLimit();
    platform::EnsureThreadQueue();
    g_mainThreadId = platform::CurrentThreadId();
    SetSessionTextHandlerFactory(&NewCommandInterpreter);
    InitServerParameters();

    const std::uint16_t stbPort = Listen(&CNetWork_KP::ListenStbDevices);
    const std::uint16_t kt310Port = Listen(&CNetWork_KP::ListenKT310Devices);
    if (stbPort == 0 || kt310Port == 0) return 1;
    std::printf("open-file limit %ld, connection thread stack %zu KiB\n", fileLimit,
                platform::kConnectionThreadStackBytes / 1024);

    const long rssBefore = ResidentKiB();
    // Numbers are handed out from 1 upwards: the scan stops past the clients.
    const int scanned = stbTarget + 16 < kStbCount ? stbTarget + 16 : kStbCount;
    const int first = stbTarget < 10000 ? stbTarget : 10000;
    const auto start = Clock::now();
    Clock::time_point firstAccepted = start;
    std::thread watcher([&] {
        WaitUntil(g_stbConnections, scanned, first, 120);
        firstAccepted = Clock::now();
    });
    Run stb = StartClients(stbPort, stbTarget);
    watcher.join();
    const double firstSeconds = std::chrono::duration<double>(firstAccepted - start).count();
    WaitUntil(g_stbConnections, scanned, stb.connected - stb.refused, 60);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const int held = CountUsed(g_stbConnections, scanned);
    const long rssHeld = ResidentKiB();
    std::printf("set-top boxes: %d connections made, %d held by the service, %d closed\n", stb.connected,
                held, stb.refused);
    std::printf("accepting the first %d: %.3f s\n", first, firstSeconds);
    if (held > 0) {
        std::printf("resident memory: %ld KiB before, %ld KiB held, %.1f KiB per connection\n", rssBefore,
                    rssHeld, static_cast<double>(rssHeld - rssBefore) / held);
    }
    StopClients(stb);
    WaitUntil(g_stbConnections, kStbCount, 0, 0);

    Run kt310 = StartClients(kt310Port, kKt310ConnectionCount + 1);
    WaitUntil(g_kt310Connections, kKt310ConnectionCount, kKt310ConnectionCount, 60);
    std::printf("KT310: %d connections made, %d held (table of %d), %d refused\n", kt310.connected,
                CountUsed(g_kt310Connections, kKt310ConnectionCount), kKt310ConnectionCount, kt310.refused);
    StopClients(kt310);
    std::fflush(stdout);
    // The sessions and listeners live until the process ends, as in the service.
    std::_Exit(0);
}
