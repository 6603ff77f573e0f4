// Autotest project downloads per second, two ways, with the same concurrency:
//
//   downloads_load devices PORT SECONDS CLIENTS WORKORDER PROJECT
//       CLIENTS fake KT310 analyzers on 127.0.0.1:PORT (the service's PortKT310). Each one
//       connects, classifies itself, registers its own serial number and checks its own user
//       (user<i>, password "pw"), then asks for the project over and over for SECONDS, reading
//       each answer block whole.
//   downloads_load once PORT WORKORDER PROJECT
//       one analyzer signs in as user0, prints "ready", waits for a line on stdin, downloads the
//       project once and prints its payload length.
//   downloads_load direct ENV SECONDS CLIENTS FILE
//       CLIENTS threads with one MariaDB connection each (libmariadb) send the statements of FILE
//       (one per line: what the service sent for one download, from MariaDB's general log) over
//       and over for SECONDS, reading every result set whole. ENV is the env file of
//       testing/mariadb.
//
// Each run prints one JSON line: downloads, failures, seconds, the rate and the latency of one
// download (p50, p99 in ms).
#include <arpa/inet.h>
#include <mysql.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../load_support.h"

namespace {

using namespace bench_load;

std::string ProjectLine(int i, const std::string& workOrder, const std::string& project) {
    return "ZOLInstrument:PROJect:DATA? user" + std::to_string(i) + "," + workOrder + "," + project;
}

int Devices(int argc, char** argv) {
    if (argc < 7) return 2;
    const int port = std::atoi(argv[2]);
    const double seconds = std::atof(argv[3]);
    const int clients = std::atoi(argv[4]);
    const std::string workOrder = argv[5];
    const std::string project = argv[6];
    struct State {
        Device d;
        std::string line;
        std::string payload;
    };
    double elapsed = 0;
    const Result r = Run(
        clients, seconds,
        [&](int c) -> void* {
            auto* s = new State;
            s->line = ProjectLine(c, workOrder, project);
            if (SignIn(s->d, port, c)) return s;
            delete s;
            return nullptr;
        },
        [&](void* p) {
            auto* s = static_cast<State*>(p);
            return s->d.Write(s->line) && s->d.Block(s->payload) && s->payload.size() > 1;
        },
        [](void* p) { delete static_cast<State*>(p); }, elapsed);
    Print("service", "downloads", r, elapsed);
    return r.failed == 0 ? 0 : 1;
}

int Once(int argc, char** argv) {
    if (argc < 5) return 2;
    Device d;
    if (!SignIn(d, std::atoi(argv[2]), 0)) return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    std::string go;
    std::getline(std::cin, go);
    std::string payload;
    if (!d.Write(ProjectLine(0, argv[3], argv[4])) || !d.Block(payload) || payload.size() <= 1) return 1;
    std::printf("%zu\n", payload.size());
    return 0;
}

int DirectRun(int argc, char** argv) { return DirectReplay(argc, argv, "downloads"); }

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "devices") return Devices(argc, argv);
    if (mode == "once") return Once(argc, argv);
    if (mode == "direct") return DirectRun(argc, argv);
    std::fprintf(stderr, "usage: downloads_load devices|once|direct ...\n");
    return 2;
}
